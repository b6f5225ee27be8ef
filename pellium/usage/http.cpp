#include "pellium/usage/http.h"

#include <QDeadlineTimer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

namespace pellium::usage {

namespace {

// Bytes of the status line and headers of an answer, at most.
constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
// Bytes asked from the socket at a time; Qt buffers no more than this.
constexpr qint64 READ_STEP = 64 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string size_text(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  return std::to_string(bytes) + " bytes";
}

// The answer as it arrives: the head, then a body framed by its length, by
// chunks, or by the end of the connection.
class AnswerReader {
 public:
  explicit AnswerReader(std::size_t max_body) : max_(max_body) {}

  // Takes bytes that arrived; true once the answer is whole.
  bool take(std::string_view bytes) {
    buf_.append(bytes);
    while (step()) {
    }
    return stage_ == Stage::Done;
  }

  // The peer closed the connection: true when that is the answer's end.
  bool closed() {
    if (stage_ == Stage::ToClose) stage_ = Stage::Done;
    return stage_ == Stage::Done;
  }

  int status() const { return status_; }
  std::string& body() { return body_; }

 private:
  enum class Stage { Head, Sized, ChunkSize, ChunkData, ChunkEnd, Trailers, ToClose, Done };

  [[noreturn]] void fail(const std::string& what) const {
    throw HttpFailure(status_ ? "HTTP " + std::to_string(status_) + ": " + what : what);
  }

  [[noreturn]] void too_large() const {
    throw AnswerTooLarge("HTTP " + std::to_string(status_) + ": the answer is larger than " + size_text(max_));
  }

  void grow(std::string_view part) {
    if (body_.size() + part.size() > max_) too_large();
    body_.append(part);
  }

  // A line ending in CR LF at the front of the buffer, without its end; nothing
  // until it is all there.
  std::optional<std::string> line(std::size_t longest) {
    const auto end = buf_.find("\r\n");
    if (end == std::string::npos) {
      if (buf_.size() > longest) fail("the answer is not HTTP");
      return std::nullopt;
    }
    std::string out = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    return out;
  }

  void head(std::string_view text) {
    const auto first_end = text.find("\r\n");
    const std::string_view first = text.substr(0, first_end);
    int status = 0;
    if (!first.starts_with("HTTP/1.") || first.size() < 12 || first[8] != ' ' ||
        std::from_chars(first.data() + 9, first.data() + 12, status).ptr != first.data() + 12 || status < 100)
      fail("the answer is not HTTP");
    status_ = status;
    std::optional<std::size_t> length;
    bool chunked = false;
    for (std::size_t at = first_end; at != std::string_view::npos && at + 2 <= text.size();) {
      const auto next = text.find("\r\n", at + 2);
      const std::string_view field = text.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
      at = next;
      const auto colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name = lower(trim(field.substr(0, colon)));
      const std::string_view value = trim(field.substr(colon + 1));
      if (name == "content-length") {
        std::size_t n = 0;
        if (std::from_chars(value.data(), value.data() + value.size(), n).ptr != value.data() + value.size() ||
            (length && *length != n))
          fail("the answer's length is not a number");
        length = n;
      } else if (name == "transfer-encoding") {
        chunked = lower(value).ends_with("chunked");
      }
    }
    if (status < 200) {
      status_ = 0;  // an interim answer ("100 Continue"): the real one follows
      stage_ = Stage::Head;
    } else if (status == 204 || status == 304) {
      stage_ = Stage::Done;
    } else if (chunked) {
      stage_ = Stage::ChunkSize;
    } else if (length) {
      if (*length > max_) too_large();
      left_ = *length;
      stage_ = left_ ? Stage::Sized : Stage::Done;
    } else {
      stage_ = Stage::ToClose;
    }
  }

  // Moves the answer on with what the buffer holds; false when it needs more.
  bool step() {
    switch (stage_) {
      case Stage::Head: {
        const auto end = buf_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (buf_.size() > MAX_HEAD_BYTES) fail("the answer's head is too long");
          return false;
        }
        const std::string text = buf_.substr(0, end + 2);
        buf_.erase(0, end + 4);
        head(text);
        return true;
      }
      case Stage::Sized:
      case Stage::ChunkData: {
        if (buf_.empty()) return false;
        const std::size_t n = std::min(left_, buf_.size());
        grow(std::string_view(buf_).substr(0, n));
        buf_.erase(0, n);
        left_ -= n;
        if (left_ == 0) stage_ = stage_ == Stage::Sized ? Stage::Done : Stage::ChunkEnd;
        return true;
      }
      case Stage::ChunkSize: {
        const auto l = line(1024);
        if (!l) return false;
        const std::string_view digits = trim(std::string_view(*l).substr(0, l->find(';')));
        std::size_t n = 0;
        if (digits.empty() || std::from_chars(digits.data(), digits.data() + digits.size(), n, 16).ptr !=
                                  digits.data() + digits.size())
          fail("the answer's chunks are damaged");
        if (n > max_) too_large();
        left_ = n;
        stage_ = n ? Stage::ChunkData : Stage::Trailers;
        return true;
      }
      case Stage::ChunkEnd: {
        const auto l = line(2);
        if (!l) return false;
        if (!l->empty()) fail("the answer's chunks are damaged");
        stage_ = Stage::ChunkSize;
        return true;
      }
      case Stage::Trailers: {
        const auto l = line(MAX_HEAD_BYTES);
        if (!l) return false;
        if (l->empty()) stage_ = Stage::Done;
        return true;
      }
      case Stage::ToClose:
        if (buf_.empty()) return false;
        grow(buf_);
        buf_.clear();
        return true;
      case Stage::Done:
        return false;
    }
    return false;
  }

  std::size_t max_;
  Stage stage_ = Stage::Head;
  std::string buf_;
  std::string body_;
  std::size_t left_ = 0;
  int status_ = 0;
};

int to_ms(double seconds) { return static_cast<int>(std::clamp(std::ceil(seconds * 1000.0), 1.0, 2.0e9)); }

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

}  // namespace

HttpAnswer http_post(const std::string& url, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers, const HttpLimits& limits) {
  const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  const QString scheme = u.scheme().toLower();
  const bool tls = scheme == QLatin1String("https");
  if (!u.isValid() || u.host().isEmpty() || (!tls && scheme != QLatin1String("http")))
    throw HttpFailure("not an http or https address: " + url);
  const QDeadlineTimer whole(to_ms(limits.deadline));
  const std::string late = "the request took longer than " + seconds_text(limits.deadline) + " s";
  // Each wait is the time-out, or what is left of the whole when that is less.
  auto wait_ms = [&] {
    if (whole.hasExpired()) throw HttpFailure(late);
    return static_cast<int>(std::min<qint64>(to_ms(limits.timeout), std::max<qint64>(1, whole.remainingTime())));
  };

  std::unique_ptr<QTcpSocket> socket;
  auto failed = [&](const std::string& what = {}) {
    if (whole.hasExpired()) return HttpFailure(late);
    return HttpFailure(what.empty() ? socket->errorString().toStdString() : what);
  };
  const QString host = u.host();
  const quint16 port = static_cast<quint16>(u.port(tls ? 443 : 80));
  if (tls) {
    if (!QSslSocket::supportsSsl()) throw HttpFailure("this computer has no TLS for https");
    auto ssl = std::make_unique<QSslSocket>();
    ssl->connectToHostEncrypted(host, port);
    const bool up = ssl->waitForEncrypted(wait_ms());
    socket = std::move(ssl);
    if (!up) throw failed();
  } else {
    socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(host, port);
    if (!socket->waitForConnected(wait_ms())) throw failed();
  }
  socket->setReadBufferSize(READ_STEP);

  QByteArray target = u.path(QUrl::FullyEncoded).toLatin1();
  if (target.isEmpty()) target = "/";
  if (u.hasQuery()) target += "?" + u.query(QUrl::FullyEncoded).toLatin1();
  QByteArray host_field = host.contains(QLatin1Char(':')) ? "[" + host.toLatin1() + "]" : host.toLatin1();
  if (u.port() != -1) host_field += ":" + QByteArray::number(u.port());
  QByteArray request = "POST " + target + " HTTP/1.1\r\nHost: " + host_field + "\r\n";
  for (const auto& [name, value] : headers) request += QByteArray::fromStdString(name + ": " + value + "\r\n");
  request += "Content-Length: " + QByteArray::number(static_cast<qulonglong>(body.size())) + "\r\n\r\n";
  request += QByteArray::fromStdString(body);
  if (socket->write(request) != request.size()) throw failed();
  while (socket->bytesToWrite() > 0)
    if (!socket->waitForBytesWritten(wait_ms())) throw failed();

  AnswerReader reader(limits.max_answer);
  try {
    for (;;) {
      if (whole.hasExpired()) throw HttpFailure(late);
      if (socket->bytesAvailable() == 0 && !socket->waitForReadyRead(wait_ms())) {
        if (socket->error() == QAbstractSocket::RemoteHostClosedError && reader.closed()) break;
        throw failed(socket->error() == QAbstractSocket::RemoteHostClosedError ? "the service closed the connection "
                                                                                 "before its answer was whole"
                                                                               : std::string());
      }
      const QByteArray part = socket->read(READ_STEP);
      if (reader.take(std::string_view(part.constData(), static_cast<std::size_t>(part.size())))) break;
    }
  } catch (const AnswerTooLarge&) {
    throw;
  } catch (const HttpFailure&) {
    // An error status whose body cannot be read to its end says only its status.
    const int st = reader.status();
    if (st != 0 && (st < 200 || st > 299)) throw HttpFailure("HTTP " + std::to_string(st));
    throw;
  }
  socket->abort();
  return HttpAnswer{reader.status(), std::move(reader.body())};
}

}  // namespace pellium::usage
