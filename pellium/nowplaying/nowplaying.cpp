/*
 * Reads the playing song's title from the media controls on a poller thread and hands the latest
 * one to the owner's thread. run() loads the world once, then repeats read_title under a fresh
 * deadline, publishes the result by swapping title_ whole, and waits in pause(). stop() clears
 * alive_ and wakes that wait. The self-check walks the same manager and sessions without a poller
 * and turns failures into text.
 */
#include "pellium/nowplaying/nowplaying.h"

#include <QString>

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "pellium/base/names.h"
#include "platform/media/dbus_world.h"

namespace pellium {
namespace {

std::string trimmed(const std::string& s) { return QString::fromStdString(s).trimmed().toStdString(); }

QString lower(const std::string& s) { return QString::fromStdString(s).toLower(); }

}  // namespace

std::string title_stem(const std::string& exe) {
  return lower(strip_extension(exe)).toStdString();
}

std::string read_title(media::World& world, const std::optional<std::string>& exe, const media::Deadline& d) {
  auto manager = world.request_manager(d);
  std::shared_ptr<media::Session> session;
  if (exe && !exe->empty()) {
    // The chosen program's session counts whatever its state: a paused song
    // keeps its title. The first session in the manager's order wins.
    QString stem = QString::fromStdString(title_stem(*exe));
    for (auto& s : manager->sessions(d)) {
      if (lower(s->source_app_user_model_id(d)).contains(stem)) {
        session = s;
        break;
      }
    }
  } else {
    auto current = manager->current_session(d);
    if (current && static_cast<int>(current->playback_status(d)) == PLAYING) session = current;
  }
  // An empty title is a successful read: run() publishes it and so clears the old song, whereas an
  // exception leaves the old title standing.
  if (!session) return {};
  media::MediaProperties p = session->media_properties(d);
  std::string title = trimmed(p.title);
  std::string artist = trimmed(p.artist);
  // An artist without a title falls through to the empty title, so the artist's name alone is not
  // returned.
  if (!title.empty() && !artist.empty()) return title + " - " + artist;
  return title;
}

SelfCheck selfcheck() {
  media::DbusWorld world;
  return selfcheck(world);
}

SelfCheck selfcheck(media::World& world, double limit_s) {
  try {
    world.load();
    media::Deadline d(limit_s);
    auto manager = world.request_manager(d);
    int count = 0;
    for (auto& s : manager->sessions(d)) {
      // The values are dropped; the calls matter because a session that cannot be read throws and
      // fails the check.
      s->playback_status(d);
      s->media_properties(d);
      ++count;
    }
    d.check();
    return {true, std::to_string(count) + " media session(s)"};
  } catch (const media::MediaError& e) {
    return {false, e.kind() + ": " + e.what()};
  } catch (const std::exception& e) {
    return {false, std::string("Error: ") + e.what()};
  } catch (...) {
    return {false, "Error: unknown failure"};
  }
}

NowPlaying::NowPlaying() : NowPlaying(std::make_shared<media::DbusWorld>()) {}

// Both arguments are checked while the members are initialised, before thread_ exists, so a null
// world or a NaN period throws without a poller having started.
NowPlaying::NowPlaying(std::shared_ptr<media::World> world, double period_s)
    : world_(world ? std::move(world) : throw std::invalid_argument("NowPlaying needs a media world")),
      period_(std::isfinite(period_s) && period_s >= 0.0
                  ? period_s
                  : throw std::invalid_argument("the poll period must be a finite number of seconds >= 0")),
      title_(std::make_shared<const std::string>()),
      thread_(NOWPLAYING_THREAD, [this] { run(); }) {}

NowPlaying::~NowPlaying() {
  // The stop must come first: run() loops while alive_ is set, and the join would not return.
  stop();
  thread_.join();
}

std::string NowPlaying::title() const { return *std::atomic_load(&title_); }

std::optional<std::string> NowPlaying::exe() const {
  auto e = std::atomic_load(&exe_);
  if (!e) return std::nullopt;
  return *e;
}

void NowPlaying::set_exe(std::optional<std::string> exe) {
  // An absent name is stored as a null pointer, which exe() turns back into nullopt.
  std::atomic_store(&exe_, exe ? std::make_shared<const std::string>(std::move(*exe)) : nullptr);
}

std::optional<bool> NowPlaying::available() const {
  int a = available_.load();
  if (a < 0) return std::nullopt;
  return a == 1;
}

void NowPlaying::stop() {
  {
    // Held so that the store cannot fall between pause()'s test of alive_ and its sleep; the
    // wake-up would be lost and the poller would sleep its whole period.
    std::lock_guard lock(pause_mu_);
    alive_.store(false);
  }
  pause_cv_.notify_all();
}

bool NowPlaying::pause() {
  std::unique_lock lock(pause_mu_);
  pause_cv_.wait_for(lock, std::chrono::duration<double>(period_), [this] { return !alive_.load(); });
  return alive_.load();
}

void NowPlaying::run() {
  try {
    world_->load();
  } catch (...) {
    // No media controls: no title, and nothing to report.
    available_.store(0);
    return;
  }
  available_.store(1);
  while (alive_.load()) {
    try {
      media::Deadline d(READ_LIMIT_SECONDS);
      std::string t = read_title(*world_, exe(), d);
      if (!d.expired()) std::atomic_store(&title_, std::make_shared<const std::string>(std::move(t)));
    } catch (...) {
      // A failed or late read keeps the title it had.
    }
    if (!pause()) break;
  }
}

}  // namespace pellium
