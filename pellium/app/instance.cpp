#include "pellium/app/instance.h"

#include <fcntl.h>
#include <sys/resource.h>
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
  const FileDescriptor dir(::open(p.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return false;
  // A folder made now takes 0700 whatever the process's mask took from it.
  if (made && ::fchmod(dir.get(), 0700) != 0) return false;
  struct stat st {};
  return ::fstat(dir.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) == 0700;
}

namespace {

// Whether `path` is a folder (not a link) of `uid` that nobody else may
// write into: a runtime folder is 0700, yet one set by hand may not be.
bool own_folder(const QString& path, uid_t uid) {
  const FileDescriptor dir(
      ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  return dir.get() >= 0 && ::fstat(dir.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
         (st.st_mode & 0022) == 0;
}

// The private place of the name when the usual one is another user's to
// take: "orvane-<uid>" in the user's cache folder (XDG_CACHE_HOME, else
// ~/.cache), which only the user can write into. Nothing when that is not
// so either.
std::optional<QString> fallback_folder(uid_t uid) {
  QString cache = env("XDG_CACHE_HOME");
  if (cache.isEmpty() || !QDir::isAbsolutePath(cache)) {
    const QString home = env("HOME");
    if (home.isEmpty()) return std::nullopt;
    cache = home + QStringLiteral("/.cache");
  }
  if (!QDir().mkpath(cache) || !own_folder(cache, uid)) return std::nullopt;
  const QString folder = cache + QStringLiteral("/orvane-") + QString::number(uid);
  if (!private_folder(folder, uid)) return std::nullopt;
  return folder;
}

}  // namespace

std::optional<QString> instance_name(QString* note) {
  QString user = env("USERNAME");
  if (!qEnvironmentVariableIsSet("USERNAME")) user = env("USER");
  if (!qEnvironmentVariableIsSet("USERNAME") && !qEnvironmentVariableIsSet("USER")) user = QStringLiteral("user");
  const QString name = QStringLiteral("Pellium.Ring.Zuve.v3.2.0.") + user;
  const uid_t uid = ::geteuid();
  // A folder others may write into lets another user bind the name first,
  // who would then hear of every start and keep this copy from being found.
  const QString runtime = env("XDG_RUNTIME_DIR");
  QString usual;
  if (!runtime.isEmpty()) {
    if (own_folder(runtime, uid)) return runtime + QLatin1Char('/') + name;
    usual = runtime;
  } else {
    // The shared temporary folder is anyone's: a folder of the user's own
    // takes its place there.
    usual = QDir::tempPath() + QStringLiteral("/orvane-") + QString::number(uid);
    if (private_folder(usual, uid)) return usual + QLatin1Char('/') + name;
  }
  const std::optional<QString> fallback = fallback_folder(uid);
  const QString said =
      fallback ? QStringLiteral("%1 is not a folder of this user's alone: another user could take the place where "
                                "Orvane looks for a copy already running, so it looks in %2 instead.")
                     .arg(usual, *fallback)
               : QStringLiteral("%1 is not a folder of this user's alone, and neither is the cache folder: another "
                                "start of Orvane will not find this copy and opens one of its own.")
                     .arg(usual);
  qWarning("Orvane: %s", qUtf8Printable(said));
  if (note) *note = said;
  if (!fallback) return std::nullopt;
  return *fallback + QLatin1Char('/') + name;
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
  FileDescriptor sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  FileDescriptor reserve(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (sock.get() < 0 || reserve.get() < 0) return false;
  // bind makes the socket and fails when anything is at the name already.
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  // Only this user may connect; nobody can before the listen.
  if (::chmod(path.constData(), 0700) != 0 || ::listen(sock.get(), SOMAXCONN) != 0) {
    ::unlink(path.constData());
    return false;
  }
  listener_ = std::move(sock);
  reserve_ = std::move(reserve);
  path_ = name;
  notifier_ = new QSocketNotifier(listener_.get(), QSocketNotifier::Read, this);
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
  if (listener_.get() < 0) return;
  delete std::exchange(notifier_, nullptr);
  listener_ = FileDescriptor();
  reserve_ = FileDescriptor();
  QFile::remove(path_);
  path_.clear();
}

void InstanceServer::accept_waiting() {
  // At most a backlog's worth per wake-up, so that a flood cannot hold the
  // event loop.
  for (int n = 0; n < SOMAXCONN && listener_.get() >= 0; ++n) {
    FileDescriptor fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd.get() >= 0) {
      incoming(std::move(fd));
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EMFILE && errno != ENFILE) return;  // none waiting (EAGAIN), or nothing to do now
    // No descriptor left: the oldest connection held gives its own, else
    // the reserve lets the caller be taken and closed. Either way the
    // caller leaves the queue, which would otherwise wake the loop for ever.
    if (drop_oldest()) continue;
    if (reserve_.get() < 0) reserve_ = FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (reserve_.get() < 0) {
      // Not even that: the callers wait in the queue a moment.
      notifier_->setEnabled(false);
      QTimer::singleShot(RETRY_MS, notifier_, [n = notifier_] { n->setEnabled(true); });
      return;
    }
    reserve_ = FileDescriptor();
    { const FileDescriptor refused(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }  // taken and closed
    reserve_ = FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
}

bool InstanceServer::drop_oldest() {
  if (open_.empty()) return false;
  let_go(open_.front().notifier);
  return true;
}

std::size_t InstanceServer::open_connections() { return open_.size(); }

std::size_t connections_max() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return OPEN_MAX;
  return std::clamp<std::size_t>(static_cast<std::size_t>(lim.rlim_cur / DESCRIPTORS_PER_CONNECTION), 1, OPEN_MAX);
}

void InstanceServer::incoming(FileDescriptor fd) {
  try {
    if (peer_uid(fd.get()) != ::geteuid()) return;  // another user's: not obeyed, not read, closed
    take(std::move(fd));
    if (on_call) on_call();
  } catch (...) {
    // A launch that could not be obeyed costs this copy nothing.
  }
}

void InstanceServer::take(FileDescriptor fd) {
  // Read now, as the limit may change while the program runs.
  const std::size_t most = connections_max();
  while (open_connections() >= most) drop_oldest();
  auto* n = new QSocketNotifier(fd.get(), QSocketNotifier::Read, this);
  try {
    open_.push_back(Connection{std::move(fd), n, 0});
  } catch (...) {
    delete n;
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
  const ssize_t got = ::read(it->fd.get(), buf, sizeof buf);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (got > 0) it->got += got;
  if (got <= 0 || it->got >= SHOW_BYTES) let_go(n);
}

void InstanceServer::let_go(QSocketNotifier* n) {
  auto it = std::find_if(open_.begin(), open_.end(), [n](const Connection& c) { return c.notifier == n; });
  if (it == open_.end()) return;
  n->setEnabled(false);
  open_.erase(it);  // which closes it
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
