// The window's source list and play-through list: the background poll of
// programs and outputs, the entries, choosing and opening a source, and
// the hand-over of workers' results to the GUI thread.
#include <pthread.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <mutex>

#include "pellium/app/controls.h"
#include "pellium/app/mainwindow.h"
#include "pellium/audio/engine.h"
#include "pellium/nowplaying/nowplaying.h"
#include "pellium/usage/tracker.h"
#include "platform/thread/named_thread.h"

namespace pellium {

// The address workers post to: the window's child object while it lives.
// The child clears it, under the lock, before the window is gone, so a
// worker never posts to an object being destroyed; a call already posted
// is dropped by the toolkit with its receiver.
struct PostBox {
  std::mutex mu;
  QObject* to = nullptr;
};

namespace {

class PostTarget : public QObject {
 public:
  PostTarget(QObject* parent, std::shared_ptr<PostBox> box) : QObject(parent), box_(std::move(box)) {
    std::lock_guard lock(box_->mu);
    box_->to = this;
  }
  ~PostTarget() override {
    std::lock_guard lock(box_->mu);
    box_->to = nullptr;
  }

 private:
  std::shared_ptr<PostBox> box_;
};

std::string kind_of(const Json& list) {
  return list.is_array() && !list.as_array().empty() && list.as_array()[0].is_text() ? list.as_array()[0].as_text()
                                                                                     : std::string();
}

Json first_two(const Json& list) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (std::size_t i = 0; i < list.as_array().size() && i < 2; ++i) out.as_array().push_back(list.as_array()[i]);
  return out;
}

}  // namespace

void post(const std::shared_ptr<PostBox>& box, std::function<void()> fn) {
  std::lock_guard lock(box->mu);
  if (box->to) QMetaObject::invokeMethod(box->to, std::move(fn), Qt::QueuedConnection);
}

// A source list's report name.
std::string report_name(const Json& list) {
  try {
    return usage::source_name(audio::Source::from_json(list));
  } catch (const std::exception&) {
    return list.is_array() && !list.as_array().empty() ? "other" : "";
  }
}

void start_worker(const char* name, std::function<void()> work) {
  std::thread([name, work = std::move(work)] {
    pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
    work();
  }).detach();
}

std::shared_ptr<PostBox> MainWindow::_mailbox() {
  if (!_postbox) {
    _postbox = std::make_shared<PostBox>();
    new PostTarget(this, _postbox);
  }
  return _postbox;
}

void MainWindow::_warn(const QString& text) {
  if (parts.warn)
    parts.warn(this, QStringLiteral("Orvane"), text);
  else
    QMessageBox::warning(this, QStringLiteral("Orvane"), text);
}

void MainWindow::_poll_apps() {
  if (_apps_busy) return;
  _apps_busy = true;
  const Json saved = app::saved_list(s.get("source"));
  // The process walk is a burst of work that must not compete with a
  // play-through stream; the list catches up once play-through stops.
  const bool want_programs = !audio || !audio->pt.get() || !_apps;
  app::PollServices svc = parts.poll_services ? parts.poll_services() : app::real_poll_services();
  auto box = _mailbox();
  try {
    start_worker("pellium-applist", [this, box, saved, want_programs, svc = std::move(svc)] {
      Json result = app::poll_json(app::poll_work(saved, want_programs, svc));
      post(box, [this, result = std::move(result)] { emit _apps_ready(result); });
    });
  } catch (...) {
    _apps_busy = false;
    throw;
  }
}

void MainWindow::_apps_arrived(const Json& result) {
  _apps_busy = false;
  if (_done) return;
  const app::PollResult r = app::poll_from_json(result);
  if (r.programs) _apps = Json::array({result.as_array()[0], result.as_array()[1]});
  // A failed running check brings no device list: the last one stays.
  if (r.outputs) _devs = result.as_array()[2];
  if (!(src_combo && src_combo->view()->isVisible())) _fill_sources();
  if (!(pass_combo && pass_combo->view()->isVisible())) _fill_pass();
}

void MainWindow::_fill_sources() {
  if (!src_combo) return;
  const auto current = audio ? audio->source.load() : std::nullopt;
  const auto entries =
      app::source_entries(app::apps_state(_apps), app::device_list(_devs), app::saved_list(s.get("source")), current);
  if (app::refill_combo(*src_combo, entries)) _select_source_in_combo();
}

void MainWindow::_select_source_in_combo() {
  if (!src_combo) return;
  const auto current = audio ? audio->source.load() : std::nullopt;
  const Json want = current && current->kind == "file" ? current->to_json() : app::saved_list(s.get("source"));
  app::select_by_key(*src_combo, app::selection_key(want));
}

void MainWindow::_source_chosen(int index) {
  if (!src_combo) return;
  const Json src = app::source_json(src_combo->itemData(index));
  const std::string kind = kind_of(src);
  if (kind == "file" || kind.empty()) return;
  _use_source(src);
  _song_buttons();
}

void MainWindow::_use_source(const Json& src) {
  const Json was = app::saved_list(s.get("source"));
  const std::string kind = kind_of(src);
  if (kind == "device" && !(first_two(src) == first_two(was))) {
    // A device of its own (a virtual cable, this program's own) has no
    // speakers: its sound is played on to be heard.
    const std::string id = src.size() >= 2 && src.as_array()[1].is_text() ? src.as_array()[1].as_text() : "";
    bool virt = false;
    const auto devs = app::device_list(_devs);
    const devcap::DeviceEntry* dev = nullptr;
    if (devs)
      for (const auto& d : *devs)
        if (d.id == id) {
          dev = &d;
          break;
        }
    if (dev) {
      virt = devcap::looks_virtual(*dev);
    } else {
      const auto name = devcap::device_name(id);
      virt = devcap::looks_virtual(name ? std::optional<std::string_view>(*name) : std::optional<std::string_view>(""));
    }
    const std::string choice(virt ? audio::PASS_AUTO : audio::PASS_OFF);
    _set("passthrough", choice, true);
    if (audio) audio->passthrough.store(choice);
  }
  _set("source", kind == "app" || kind == "device" ? first_two(src) : src);
  usage->action("source", Json::Object{{"from", report_name(was)}, {"v", report_name(src)}});
  _open_source(src);
  _fill_sources();
}

void MainWindow::_open_source(const Json& source) {
  const std::string kind = kind_of(source);
  if (now) {
    const bool app = kind == "app" && source.size() >= 2 && source.as_array()[1].is_text();
    now->set_exe(app ? std::optional<std::string>(source.as_array()[1].as_text()) : std::nullopt);
  }
  if (pass_row) pass_row->setVisible(kind == "device");
  if (pass_status) pass_status->setVisible(kind == "device");
  if (src_hint) src_hint->setText(QString());
  if (audio) {
    try {
      audio->open(source);
    } catch (const std::exception& e) {
      // A source that cannot even be read is the engine's status to show.
      audio->set_status(std::string("Could not open the saved source: ") + e.what());
    }
  }
  _fill_pass();
}

void MainWindow::_fill_pass() {
  if (!pass_combo) return;
  const Json chosen = s.get("passthrough", Json(std::string(audio::PASS_AUTO)));
  const std::string cur = chosen.is_text() ? chosen.as_text() : std::string(audio::PASS_AUTO);
  app::refill_combo(*pass_combo, app::pass_entries(app::device_list(_devs), app::saved_list(s.get("source")), cur));
  const int i = pass_combo->findData(QString::fromStdString(cur));
  if (i >= 0) pass_combo->setCurrentIndex(i);
}

void MainWindow::_pass_chosen(int index) {
  if (!pass_combo) return;
  const std::string choice = pass_combo->itemData(index).toString().toStdString();
  _set("passthrough", choice);
  if (audio) audio->set_passthrough(choice);
}

}  // namespace pellium
