/*
 * Puts test players on a D-Bus bus and starts the daemon that carries such a bus. An MprisPlayer
 * opens its own connection and hands property reads to a handler object living on a separate
 * thread. The test thread and that handler meet only in the Shared block, under its mutex: set()
 * swaps the state in, while each read copies it out, raises the count and wakes waiters. vanish()
 * takes all of this down again in a fixed order, and the destructor relies on it.
 */
#include "tests/nowplaying/mpris_player.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QVariantMap>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>

#include "platform/media/dbus_world.h"

namespace pellium::testing {
namespace {

const QString PATH = QLatin1String(media::MPRIS_PATH);
const QString ROOT_IFACE = QLatin1String(media::MPRIS_ROOT_IFACE);
const QString PLAYER_IFACE = QLatin1String(media::MPRIS_PLAYER_IFACE);
const QString PROPS_IFACE = QLatin1String(media::PROPERTIES_IFACE);

QString q(const std::string& s) { return QString::fromStdString(s); }

// An empty result becomes an InvalidArgs error reply in handleMessage. A missing desktop entry is
// therefore an error to the reader, while a missing title only leaves its key out of an otherwise
// good Metadata map.
std::optional<QVariant> property_value(const PlayerState& st, const QString& iface, const QString& name) {
  if (iface == ROOT_IFACE && name == QLatin1String("DesktopEntry") && st.desktop_entry) return q(*st.desktop_entry);
  if (iface == ROOT_IFACE && name == QLatin1String("Identity")) return QStringLiteral("Test player");
  if (iface == PLAYER_IFACE && name == QLatin1String("PlaybackStatus")) return q(st.status);
  if (iface == PLAYER_IFACE && name == QLatin1String("Metadata")) {
    QVariantMap meta;
    meta.insert(QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath("/org/pellium/track/1")));
    if (st.title) meta.insert(QStringLiteral("xesam:title"), q(*st.title));
    // {"Ben"} goes out as the plain string "Ben" here and as a one-element list below. With no
    // artists neither branch runs and the key is absent.
    if (st.artist_as_text && !st.artists.empty()) {
      meta.insert(QStringLiteral("xesam:artist"), q(st.artists.front()));
    } else if (!st.artists.empty()) {
      QStringList artists;
      for (const auto& a : st.artists) artists << q(a);
      meta.insert(QStringLiteral("xesam:artist"), artists);
    }
    return meta;
  }
  return std::nullopt;
}

}  // namespace

// Answers org.freedesktop.DBus.Properties.Get on the player's thread.
class VirtualPlayer : public QDBusVirtualObject {
 public:
  explicit VirtualPlayer(std::shared_ptr<MprisPlayer::Shared> shared) : shared_(std::move(shared)) {}

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& msg, const QDBusConnection& connection) override {
    // Returning false leaves the message unhandled, so GetAll or a Get with the wrong number of
    // arguments gets no property from here.
    if (msg.interface() != PROPS_IFACE || msg.member() != QLatin1String("Get") || msg.arguments().size() != 2)
      return false;
    QString iface = msg.arguments().at(0).toString();
    QString name = msg.arguments().at(1).toString();
    PlayerState st;
    {
      // The state is copied under the lock, so one answer never mixes two states and a set() need
      // not wait for the reply to be built. The count rises before the answer is sent, which lets
      // wait_reads() notice a question whose reply is still held back.
      std::lock_guard lock(shared_->mu);
      st = shared_->state;
      ++shared_->reads;
      shared_->changed.notify_all();
    }
    std::optional<QVariant> value = property_value(st, iface, name);
    QDBusMessage reply = value ? msg.createReply(QVariant::fromValue(QDBusVariant(*value)))
                               : msg.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                                      QStringLiteral("no such property: ") + name);
    // The timer may fire after this call has returned, so the lambda needs a connection of its own
    // instead of the reference.
    QDBusConnection conn = connection;
    if (st.delay_s > 0.0) {
      // A timer, not a sleep, keeps the event loop free to receive and count further reads
      // meanwhile. A delay of 0.5 s becomes 500 ms, fixed when the question arrives: a later set()
      // does not hurry this reply. With this object as context, deleting it drops the pending
      // replies.
      QTimer::singleShot(static_cast<int>(std::lround(st.delay_s * 1000.0)), this, [conn, reply] { conn.send(reply); });
    } else {
      conn.send(reply);
    }
    return true;
  }

 private:
  std::shared_ptr<MprisPlayer::Shared> shared_;
};

namespace {

// Runs the player's event loop and deletes the player on its own thread when
// the loop ends, together with the replies it still holds back.
class PlayerThread : public QThread {
 public:
  VirtualPlayer* object = nullptr;
  void run() override {
    exec();
    delete object;
  }
};

}  // namespace

PrivateBus::PrivateBus() {
  daemon_.setProgram(QStringLiteral("dbus-daemon"));
  // Without forking, the daemon stays the direct child of QProcess, so the destructor's kill()
  // reaches it.
  daemon_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
  daemon_.setStandardErrorFile(QProcess::nullDevice());
  // The daemon goes with the test program, however that ends.
  daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  daemon_.start();
  if (!daemon_.waitForStarted(5000)) return;
  // The address arrives as one line on standard output. Waiting goes in slices of 100 ms for about
  // 5 s at most; without a full line by then address_ stays empty.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!daemon_.canReadLine() && std::chrono::steady_clock::now() < end) daemon_.waitForReadyRead(100);
  if (daemon_.canReadLine()) address_ = daemon_.readLine().trimmed().toStdString();
}

PrivateBus::~PrivateBus() {
  if (daemon_.state() != QProcess::NotRunning) {
    daemon_.kill();
    daemon_.waitForFinished(5000);
  }
}

MprisPlayer::MprisPlayer(const std::string& address, const std::string& suffix, PlayerState state)
    : service_(media::MPRIS_PREFIX + suffix), shared_(std::make_shared<Shared>()) {
  shared_->state = std::move(state);
  char name[64];
  // Qt keeps connections in a process-wide table by name; the object's address keeps players that
  // live at the same time apart.
  std::snprintf(name, sizeof name, "pellium-test-player-%p", static_cast<const void*>(this));
  connection_ = name;
  QDBusConnection conn = QDBusConnection::connectToBus(q(address), q(connection_));
  if (!conn.isConnected()) return;
  auto thread = std::make_unique<PlayerThread>();
  // The thread owns this object and deletes it at the end of run(); object_ is only a borrowed
  // pointer.
  object_ = new VirtualPlayer(shared_);
  object_->moveToThread(thread.get());
  thread->object = object_;
  thread->start();
  thread_ = std::move(thread);
  // The object comes before the name, so whoever finds the name on the bus also finds something
  // that answers. If the object cannot be registered, the name is not requested.
  on_bus_ = conn.registerVirtualObject(PATH, object_) && conn.registerService(q(service_));
}

MprisPlayer::~MprisPlayer() { vanish(); }

void MprisPlayer::set(PlayerState state) {
  std::lock_guard lock(shared_->mu);
  shared_->state = std::move(state);
}

int MprisPlayer::reads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->reads;
}

bool MprisPlayer::wait_reads(int n, double timeout_s) const {
  // The count runs from construction, so callers wait for reads() plus the number they need. False
  // means the time ran out first.
  std::unique_lock lock(shared_->mu);
  return shared_->changed.wait_for(lock, std::chrono::duration<double>(timeout_s),
                                   [&] { return shared_->reads >= n; });
}

void MprisPlayer::vanish() {
  // An empty connection name marks a player that has already left, which makes the destructor's
  // call after an explicit vanish() do nothing.
  if (connection_.empty()) return;
  {
    // The inner scope releases this handle before the connection is dropped by name below.
    QDBusConnection conn(q(connection_));
    conn.unregisterService(q(service_));
    conn.unregisterObject(PATH);
  }
  QDBusConnection::disconnectFromBus(q(connection_));
  connection_.clear();
  on_bus_ = false;
  if (thread_) {
    // The loop must end and run() must return before the QThread is destroyed, since destroying a
    // running one aborts the program. The wait also covers the deletion of the handler.
    thread_->quit();
    thread_->wait();
    thread_.reset();
  }
  object_ = nullptr;
}

}  // namespace pellium::testing
