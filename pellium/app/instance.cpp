#include "pellium/app/instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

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
// Milliseconds the server waits before it looks again at callers it had no
// descriptor for.
constexpr int RETRY_MS = 100;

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

InstanceServer::InstanceServer(QObject* parent) : QObject(parent) {}

InstanceServer::~InstanceServer() { close(); }

bool InstanceServer::start(const QString& name) {
  close();
  const QByteArray path = QFile::encodeName(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  Fd reserve(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (sock.fd < 0 || reserve.fd < 0) return false;
  // bind makes the socket and fails when anything is at the name already.
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  // Only this user may connect; nobody can before the listen.
  if (::chmod(path.constData(), 0700) != 0 || ::listen(sock.fd, SOMAXCONN) != 0) {
    ::unlink(path.constData());
    return false;
  }
  listener_ = std::exchange(sock.fd, -1);
  reserve_ = std::exchange(reserve.fd, -1);
  path_ = name;
  notifier_ = new QSocketNotifier(listener_, QSocketNotifier::Read, this);
  QObject::connect(notifier_, &QSocketNotifier::activated, this, [this] {
    try {
      accept_waiting();
    } catch (...) {
      // A caller that could not be taken costs this copy nothing.
    }
  });
  return true;
}

void InstanceServer::close() {
  while (drop_oldest()) {
  }
  if (listener_ < 0) return;
  delete std::exchange(notifier_, nullptr);
  ::close(std::exchange(listener_, -1));
  if (reserve_ >= 0) ::close(std::exchange(reserve_, -1));
  QFile::remove(path_);
  path_.clear();
}

void InstanceServer::accept_waiting() {
  // At most a backlog's worth per wake-up, so that a flood cannot hold the
  // event loop.
  for (int n = 0; n < SOMAXCONN && listener_ >= 0; ++n) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      incoming(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EMFILE && errno != ENFILE) return;  // none waiting (EAGAIN), or nothing to do now
    // No descriptor left: the oldest connection held gives its own, else
    // the reserve lets the caller be taken and closed. Either way the
    // caller leaves the queue, which would otherwise wake the loop for ever.
    if (drop_oldest()) continue;
    if (reserve_ < 0) reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (reserve_ < 0) {
      // Not even that: the callers wait in the queue a moment.
      notifier_->setEnabled(false);
      QTimer::singleShot(RETRY_MS, notifier_, [n = notifier_] { n->setEnabled(true); });
      return;
    }
    ::close(std::exchange(reserve_, -1));
    const int refused = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (refused >= 0) ::close(refused);
    reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
}

bool InstanceServer::drop_oldest() {
  if (open_.empty()) return false;
  let_go(open_.front().notifier);
  return true;
}

std::size_t InstanceServer::open_connections() { return open_.size(); }

void InstanceServer::incoming(int fd) {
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
  while (open_connections() >= OPEN_MAX) drop_oldest();
  QSocketNotifier* n = nullptr;
  try {
    n = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    open_.push_back(Connection{fd, n, 0});
  } catch (...) {
    delete n;
    ::close(fd);
    throw;
  }
  QObject::connect(n, &QSocketNotifier::activated, this, [this, n] {
    try {
      read_from(n);
    } catch (...) {
      // What one caller sent costs this copy nothing.
    }
  });
  // The timer goes with the notifier, so it never acts for a later caller.
  QTimer::singleShot(MESSAGE_WAIT_MS, n, [this, n] { let_go(n); });
}

void InstanceServer::read_from(QSocketNotifier* n) {
  auto it = std::find_if(open_.begin(), open_.end(), [n](const Connection& c) { return c.notifier == n; });
  if (it == open_.end()) return;
  // No more than MESSAGE_MAX bytes are taken in at a time, whatever the
  // caller sends, and the message's own four end the connection.
  char buf[MESSAGE_MAX];
  const ssize_t got = ::read(it->fd, buf, sizeof buf);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (got > 0) it->got += got;
  if (got <= 0 || it->got >= SHOW_BYTES) let_go(n);
}

void InstanceServer::let_go(QSocketNotifier* n) {
  auto it = std::find_if(open_.begin(), open_.end(), [n](const Connection& c) { return c.notifier == n; });
  if (it == open_.end()) return;
  n->setEnabled(false);
  ::close(it->fd);
  open_.erase(it);
  // Later, not now: this may run inside the notifier's own signal.
  n->deleteLater();
}

std::unique_ptr<InstanceServer> listen_instance(const QString& name) {
  auto server = std::make_unique<InstanceServer>();
  // Only a socket nobody listens on is removed: a refused connection.
  QLocalSocket probe;
  probe.connectToServer(name);
  const bool answered = probe.waitForConnected(CONNECT_WAIT_MS);
  if (answered) {
    // A live copy that was slow to answer keeps its name.
    probe.abort();
    return server;
  }
  if (probe.error() == QLocalSocket::ConnectionRefusedError) QFile::remove(name);
  server->start(name);
  return server;
}

}  // namespace pellium::app
