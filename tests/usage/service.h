#pragma once
// A web service of the test's own on 127.0.0.1: a QTcpServer (a QSslServer
// when given a certificate) on a thread of its own that records each request
// (method, path, headers, body) and answers as the test scripts it: a status
// and body, late, not at all, or for ever.

#include <QByteArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QTimer>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pellium::usage::testing {

struct Request {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<std::string> names;              // every header's name as sent, in order
};

struct Answer {
  int status = 200;
  std::string body = R"({"ok": true})";
  std::string type = "application/json";
  int delay_ms = 0;
  bool drop = false;  // close the connection without an answer
  int trickle_ms = 0;  // when not 0: the body one byte at a time, this far apart
  std::string raw{};   // when not empty: the whole answer as it stands (status line, headers, body)
  std::string endless{};  // when not empty: after `raw`, this text again and again for as long as the client reads
};

class Service : public QThread {
 public:
  // `script` picks the answer of each request (its path and number, from 0).
  // With `tls`, the service speaks https with that configuration's certificate.
  explicit Service(std::function<Answer(const Request&, int n)> script,
                   std::optional<QSslConfiguration> tls = std::nullopt)
      : script_(std::move(script)), tls_(std::move(tls)) {
    start();
    port_ = ready_.get_future().get();
  }
  ~Service() override {
    quit();
    wait();
  }
  std::string base() const { return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_); }
  quint16 port() const { return port_; }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_.size();
  }

 protected:
  void run() override {
    std::unique_ptr<QTcpServer> made;
    if (tls_) {
      auto ssl = std::make_unique<QSslServer>();
      ssl->setSslConfiguration(*tls_);
      made = std::move(ssl);
    } else {
      made = std::make_unique<QTcpServer>();
    }
    QTcpServer& server = *made;
    server.listen(QHostAddress::LocalHost, 0);
    // Only once a connection is ready for HTTP: for https, after its handshake.
    QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, &server, [&] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        auto buf = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buf] { on_data(s, *buf); });
      }
    });
    ready_.set_value(server.serverPort());
    exec();
  }

 private:
  void on_data(QTcpSocket* s, QByteArray& buf) {
    buf += s->readAll();
    const int end = buf.indexOf("\r\n\r\n");
    if (end < 0) return;
    Request r;
    const QList<QByteArray> lines = buf.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    r.method = first.value(0).toStdString();
    r.path = first.value(1).toStdString();
    for (int i = 1; i < lines.size(); ++i) {
      const int c = lines[i].indexOf(':');
      if (c <= 0) continue;
      r.names.push_back(lines[i].left(c).trimmed().toStdString());
      r.headers[lines[i].left(c).trimmed().toLower().toStdString()] = lines[i].mid(c + 1).trimmed().toStdString();
    }
    const std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    if (static_cast<std::size_t>(buf.size() - end - 4) < length) return;
    r.body = buf.mid(end + 4, static_cast<int>(length)).toStdString();
    buf.clear();
    int n = 0;
    {
      std::lock_guard<std::mutex> g(mu_);
      n = static_cast<int>(requests_.size());
      requests_.push_back(r);
    }
    const Answer a = script_(r, n);
    if (a.drop) {
      s->abort();
      return;
    }
    QPointer<QTcpSocket> keep(s);
    if (!a.raw.empty() || !a.endless.empty()) {
      s->write(QByteArray::fromStdString(a.raw));
      if (a.endless.empty()) {
        s->disconnectFromHost();
        return;
      }
      auto block = std::make_shared<QByteArray>();
      while (block->size() < 64 * 1024) *block += QByteArray::fromStdString(a.endless);
      // Kept a few blocks ahead of the client, however fast it reads.
      auto top_up = [keep, block] {
        while (keep && keep->state() == QAbstractSocket::ConnectedState && keep->bytesToWrite() < 4 * block->size())
          keep->write(*block);
      };
      QObject::connect(s, &QTcpSocket::bytesWritten, s, top_up);
      top_up();
      return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(a.status) + " Answer\r\n";
    if (a.status == 302) out += "Location: http://127.0.0.1:1/elsewhere\r\n";
    out += "Content-Type: " + QByteArray::fromStdString(a.type) + "\r\n";
    out += "Content-Length: " + QByteArray::number(static_cast<int>(a.body.size())) + "\r\nConnection: close\r\n\r\n";
    if (a.trickle_ms > 0) {
      s->write(out);
      trickle(keep, std::make_shared<std::string>(a.body), 0, a.trickle_ms);
      return;
    }
    out += QByteArray::fromStdString(a.body);
    QTimer::singleShot(a.delay_ms, s, [keep, out] {
      if (!keep) return;
      keep->write(out);
      keep->disconnectFromHost();
    });
  }

  static void trickle(QPointer<QTcpSocket> s, std::shared_ptr<std::string> body, std::size_t at, int ms) {
    QTimer::singleShot(ms, s, [s, body, at, ms] {
      if (!s || s->state() != QAbstractSocket::ConnectedState) return;
      if (at == body->size()) {
        s->disconnectFromHost();
        return;
      }
      s->write(body->data() + at, 1);
      trickle(s, body, at + 1, ms);
    });
  }

  std::function<Answer(const Request&, int)> script_;
  std::optional<QSslConfiguration> tls_;
  std::promise<quint16> ready_;
  quint16 port_ = 0;
  std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace pellium::usage::testing
