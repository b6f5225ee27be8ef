#include "pellium/app/instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pellium::app {

namespace {

QString env(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

// One open descriptor, closed when it goes.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr qint64 SHOW_BYTES = sizeof SHOW - 1;

}  // namespace

bool private_folder(const QString& path, uid_t uid) {
  const QByteArray p = QFile::encodeName(path);
  const bool made = ::mkdir(p.constData(), 0700) == 0;
  if (!made && errno != EEXIST) return false;
  // Looked at through a descriptor that follows no link, so that what is
  // checked is what is used.
  const Fd dir(::open(p.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return false;
  // A folder made now takes 0700 whatever the process's mask took from it.
  if (made && ::fchmod(dir.fd, 0700) != 0) return false;
  struct stat st {};
  return ::fstat(dir.fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) == 0700;
}

std::optional<QString> instance_name() {
  QString user = env("USERNAME");
  if (!qEnvironmentVariableIsSet("USERNAME")) user = env("USER");
  if (!qEnvironmentVariableIsSet("USERNAME") && !qEnvironmentVariableIsSet("USER")) user = QStringLiteral("user");
  const QString name = QStringLiteral("Pellium.Ring.Zuve.v3.2.0.") + user;
  const QString runtime = env("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) return runtime + QLatin1Char('/') + name;
  // The shared temporary folder is anyone's: a name there could be bound
  // first by another user, who would then hear of every start and keep the
  // window from opening. A folder of the user's own takes its place.
  const uid_t uid = ::geteuid();
  const QString folder = QDir::tempPath() + QStringLiteral("/orvane-") + QString::number(uid);
  if (!private_folder(folder, uid)) {
    qWarning("Orvane: %s is not a folder of this user's own (mode 0700); this copy neither hands over to a "
             "running one nor can be found by later ones",
             qUtf8Printable(folder));
    return std::nullopt;
  }
  return folder + QLatin1Char('/') + name;
}

std::optional<uid_t> peer_uid(qintptr fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return std::nullopt;
  return cred.uid;
}

bool hand_over(const QString& name) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(CONNECT_WAIT_MS)) return false;
  if (peer_uid(socket.socketDescriptor()) != ::geteuid()) {
    qWarning("Orvane: a program of another user listens at %s; it is not told of this start", qUtf8Printable(name));
    socket.abort();
    return false;
  }
  socket.write(SHOW, SHOW_BYTES);
  socket.flush();
  socket.waitForBytesWritten(WRITE_WAIT_MS);
  socket.disconnectFromServer();
  return true;
}

InstanceServer::InstanceServer(QObject* parent) : QLocalServer(parent) {
  setSocketOptions(QLocalServer::UserAccessOption);
}

bool InstanceServer::start(const QString& name) { return listen(name); }

std::size_t InstanceServer::open_connections() {
  std::erase_if(open_, [](const QPointer<QLocalSocket>& c) { return !c || c->state() == QLocalSocket::UnconnectedState; });
  return open_.size();
}

void InstanceServer::incomingConnection(quintptr descriptor) {
  const int fd = static_cast<int>(descriptor);
  try {
    if (peer_uid(fd) != ::geteuid()) {
      ::close(fd);  // another user's: not obeyed, not read
      return;
    }
    take(fd);
    if (on_call) on_call();
  } catch (...) {
    // A launch that could not be obeyed costs this copy nothing.
  }
}

void InstanceServer::take(int fd) {
  while (open_connections() >= OPEN_MAX) {
    if (QLocalSocket* oldest = open_.front()) oldest->abort();
    open_.pop_front();
  }
  auto* c = new QLocalSocket(this);
  if (!c->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadOnly)) {
    delete c;
    ::close(fd);
    return;
  }
  // Qt takes in no more than this from the socket, whatever the peer sends.
  c->setReadBufferSize(MESSAGE_MAX);
  open_.emplace_back(c);
  auto got = std::make_shared<qint64>(0);
  QObject::connect(c, &QLocalSocket::readyRead, c, [c, got] {
    char buf[MESSAGE_MAX];
    const qint64 n = c->read(buf, sizeof buf);
    if (n > 0) *got += n;
    if (n < 0 || *got >= SHOW_BYTES) c->abort();
  });
  QObject::connect(c, &QLocalSocket::disconnected, c, &QObject::deleteLater);
  QTimer::singleShot(MESSAGE_WAIT_MS, c, [c] { c->abort(); });
}

std::unique_ptr<InstanceServer> listen_instance(const QString& name) {
  auto server = std::make_unique<InstanceServer>();
  // Only a socket nobody listens on is removed: a refused connection.
  QLocalSocket probe;
  probe.connectToServer(name);
  const bool answered = probe.waitForConnected(CONNECT_WAIT_MS);
  if (answered) {
    // A live copy that was slow to answer keeps its name: listening with
    // access options would rename a new socket over its own.
    probe.abort();
    return server;
  }
  if (probe.error() == QLocalSocket::ConnectionRefusedError) QLocalServer::removeServer(name);
  server->start(name);
  return server;
}

}  // namespace pellium::app
