#include "platform/media/dbus_world.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>

#include "pellium/base/clock.h"

namespace pellium::media {
namespace {

const QString PREFIX = QLatin1String(MPRIS_PREFIX);
const QString NO_REPLY = QStringLiteral("org.freedesktop.DBus.Error.NoReply");
constexpr const char* NO_SERVER = "org.freedesktop.DBus.Error.NoServer";
constexpr const char* FAILED = "org.freedesktop.DBus.Error.Failed";

// The bus library's call timer may fire up to 5 % early (a coarse timer):
// a call without reply that waited at least this share of its time ran out
// of it. (A peer that leaves without replying gives the same error at once.)
constexpr double TIMER_SHARE = 0.9;

// One blocking call with the time the deadline leaves.
QDBusMessage call(const QDBusConnection& conn, const QDBusMessage& msg, const Deadline& d) {
  d.check();
  double ms = std::clamp(std::ceil(d.left() * 1000.0), 1.0, static_cast<double>(INT_MAX));
  double started = monotonic_seconds();
  QDBusMessage reply = conn.call(msg, QDBus::Block, static_cast<int>(ms));
  if (reply.type() == QDBusMessage::ErrorMessage) {
    bool waited_out = monotonic_seconds() - started >= TIMER_SHARE * ms / 1000.0;
    if (reply.errorName() == NO_REPLY && (waited_out || d.expired())) d.expire();
    throw MediaError(reply.errorName().toStdString(), reply.errorMessage().toStdString());
  }
  if (reply.type() != QDBusMessage::ReplyMessage)
    throw MediaError(FAILED, "the bus gave no reply to " + msg.member().toStdString());
  return reply;
}

// A value taken out of any number of D-Bus variant wrappings.
QVariant unwrap(QVariant v) {
  while (v.metaType() == QMetaType::fromType<QDBusVariant>()) v = qvariant_cast<QDBusVariant>(v).variant();
  return v;
}

QVariant get_property(const QDBusConnection& conn, const QString& service, const char* iface,
                      const QString& name, const Deadline& d) {
  QDBusMessage msg = QDBusMessage::createMethodCall(service, QLatin1String(MPRIS_PATH), QLatin1String(PROPERTIES_IFACE),
                                                    QStringLiteral("Get"));
  msg << QLatin1String(iface) << name;
  return unwrap(call(conn, msg, d).arguments().value(0));
}

// The texts of a metadata value: one string, or a list of strings (players
// differ on whether "xesam:artist" is a list).
QStringList texts(const QVariant& value) {
  QVariant v = unwrap(value);
  if (v.metaType() == QMetaType::fromType<QString>()) return {v.toString()};
  if (v.metaType() == QMetaType::fromType<QStringList>()) return v.toStringList();
  if (v.metaType() == QMetaType::fromType<QDBusArgument>()) {
    const auto arg = qvariant_cast<QDBusArgument>(v);
    if (arg.currentSignature() == QLatin1String("as")) return qdbus_cast<QStringList>(arg);
  }
  return {};
}

QVariantMap metadata_map(const QVariant& value) {
  QVariant v = unwrap(value);
  if (v.metaType() == QMetaType::fromType<QVariantMap>()) return v.toMap();
  if (v.metaType() == QMetaType::fromType<QDBusArgument>()) {
    const auto arg = qvariant_cast<QDBusArgument>(v);
    if (arg.currentSignature() == QLatin1String("a{sv}")) return qdbus_cast<QVariantMap>(arg);
  }
  return {};
}

PlaybackStatus status_of(const QString& s) {
  if (s == QLatin1String("Playing")) return PlaybackStatus::playing;
  if (s == QLatin1String("Paused")) return PlaybackStatus::paused;
  if (s == QLatin1String("Stopped")) return PlaybackStatus::stopped;
  return PlaybackStatus::closed;
}

class DbusSession : public Session {
 public:
  DbusSession(QDBusConnection conn, QString service) : conn_(std::move(conn)), service_(std::move(service)) {}

  std::string source_app_user_model_id(const Deadline& d) override {
    QString entry;
    try {
      entry = get_property(conn_, service_, MPRIS_ROOT_IFACE, QStringLiteral("DesktopEntry"), d).toString();
    } catch (const MediaError& e) {
      // The desktop entry is optional: a player without one is known by its
      // bus name alone. Running out of time ends the step, though.
      if (e.kind() == TIMEOUT_KIND) throw;
    }
    return (service_.mid(PREFIX.size()) + QLatin1Char(' ') + entry).toStdString();
  }

  PlaybackStatus playback_status(const Deadline& d) override {
    return status_of(get_property(conn_, service_, MPRIS_PLAYER_IFACE, QStringLiteral("PlaybackStatus"), d).toString());
  }

  MediaProperties media_properties(const Deadline& d) override {
    QVariantMap meta = metadata_map(get_property(conn_, service_, MPRIS_PLAYER_IFACE, QStringLiteral("Metadata"), d));
    MediaProperties p;
    p.title = texts(meta.value(QStringLiteral("xesam:title"))).value(0).toStdString();
    QStringList artists;
    for (const QString& a : texts(meta.value(QStringLiteral("xesam:artist"))))
      if (!a.trimmed().isEmpty()) artists << a.trimmed();
    p.artist = artists.join(QStringLiteral(", ")).toStdString();
    return p;
  }

 private:
  QDBusConnection conn_;
  QString service_;
};

class DbusManager : public SessionManager {
 public:
  DbusManager(QDBusConnection conn, QStringList services) : conn_(std::move(conn)), services_(std::move(services)) {}

  std::vector<std::shared_ptr<Session>> sessions(const Deadline& d) override {
    d.check();
    std::vector<std::shared_ptr<Session>> out;
    for (const QString& s : services_) out.push_back(std::make_shared<DbusSession>(conn_, s));
    return out;
  }

  std::shared_ptr<Session> current_session(const Deadline& d) override {
    for (auto& s : sessions(d)) {
      try {
        if (s->playback_status(d) == PlaybackStatus::playing) return s;
      } catch (const MediaError& e) {
        // A player that quit since the listing, or answers nonsense, is not
        // the one playing.
        if (e.kind() == TIMEOUT_KIND) throw;
      }
    }
    return nullptr;
  }

 private:
  QDBusConnection conn_;
  QStringList services_;
};

// An address value as libdbus reads it: bytes outside its plain set escaped.
std::string escape_address_value(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                 c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02x", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> session_bus_address(const char* env_address, const char* runtime_dir) {
  if (env_address && *env_address) return std::string(env_address);
  if (runtime_dir && *runtime_dir) {
    std::string path = std::string(runtime_dir) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + escape_address_value(path);
  }
  return std::nullopt;
}

DbusWorld::DbusWorld(std::optional<std::string> address) : address_(std::move(address)) {}

DbusWorld::~DbusWorld() {
  if (!connection_name_.empty()) QDBusConnection::disconnectFromBus(QString::fromStdString(connection_name_));
}

void DbusWorld::load() {
  if (!connection_name_.empty()) return;
  std::optional<std::string> address =
      address_ ? address_ : session_bus_address(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR"));
  if (!address) throw MediaError(NO_SERVER, "there is no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  // A connection of its own, named after this world, so that the program's
  // other bus users and a second world never share or close it.
  char name[48];
  std::snprintf(name, sizeof name, "pellium-media-%p", static_cast<const void*>(this));
  QDBusConnection conn = QDBusConnection::connectToBus(QString::fromStdString(*address), QString::fromLatin1(name));
  if (!conn.isConnected()) {
    QDBusError e = conn.lastError();
    QDBusConnection::disconnectFromBus(QString::fromLatin1(name));
    std::string kind = e.name().isEmpty() ? std::string(NO_SERVER) : e.name().toStdString();
    std::string message = e.message().isEmpty() ? "cannot connect to the D-Bus session bus at " + *address
                                                : e.message().toStdString();
    throw MediaError(kind, message);
  }
  connection_name_ = name;
}

std::shared_ptr<SessionManager> DbusWorld::request_manager(const Deadline& d) {
  if (connection_name_.empty()) throw MediaError(NO_SERVER, "the media controls were not loaded");
  QDBusConnection conn(QString::fromStdString(connection_name_));
  QDBusMessage msg = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                    QStringLiteral("/org/freedesktop/DBus"),
                                                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames"));
  QStringList names = unwrap(call(conn, msg, d).arguments().value(0)).toStringList();
  QStringList players;
  for (const QString& n : names)
    if (n.startsWith(PREFIX) && n.size() > PREFIX.size()) players << n;
  // Bus-name order, byte by byte (bus names are ASCII).
  std::sort(players.begin(), players.end(), [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
  return std::make_shared<DbusManager>(conn, players);
}

}  // namespace pellium::media
