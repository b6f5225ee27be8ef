// The web client against peers that work against it: a name lookup slower
// than the request may take, answers that never end, a certificate that no
// authority vouches for. The peers are the test's own, on 127.0.0.1.
#include <gtest/gtest.h>

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTemporaryDir>
#include <cstdlib>
#include <ctime>

#include "pellium/base/clock.h"
#include "pellium/usage/client.h"
#include "pellium/usage/http.h"
#include "tests/usage/service.h"

namespace pellium::usage {
namespace {

using testing::Answer;
using testing::Service;

// What one request gave: "status <n>" or "failed: " and the failure's text.
std::string attempt(const std::string& url, double timeout, double deadline) {
  try {
    const HttpAnswer a = http_post(url, R"({"t": 1})", request_headers(), HttpLimits{timeout, deadline, MAX_ANSWER_BYTES});
    return "status " + std::to_string(a.status);
  } catch (const HttpFailure& e) {
    return std::string("failed: ") + e.what();
  }
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The host's name is looked up under the same limits as the rest: the time to
// connect and the whole request's deadline each end a lookup that takes
// longer (the test program's lookup takes as long as "lookup-<ms>-<n>.test" says).
TEST(UsageHostilePeer, ASlowNameLookupEndsAtTheRequestsLimits) {
  Service service([](const testing::Request&, int) { return Answer{}; });
  // A name of its own for each request: no lookup's answer is kept for another.
  int made = 0;
  const auto url = [&](int lookup_ms) {
    return "http://lookup-" + std::to_string(lookup_ms) + "-" + std::to_string(++made) + ".test:" +
           std::to_string(service.port()) + "/api/app/usage";
  };
  EXPECT_EQ(attempt(url(100), 5.0, 10.0), "status 200") << "a lookup within the limits";
  const struct {
    double timeout, deadline;
  } cases[] = {{10.0, 1.0}, {1.0, 30.0}};
  for (const auto& c : cases) {
    const double began = monotonic_seconds();
    const std::string got = attempt(url(5000), c.timeout, c.deadline);
    const double took = monotonic_seconds() - began;
    EXPECT_EQ(got.rfind("failed: ", 0), 0u) << got;
    EXPECT_GE(took, 0.95) << c.timeout << " " << c.deadline;
    EXPECT_LT(took, 2.5) << c.timeout << " " << c.deadline;
  }
  EXPECT_EQ(service.count(), 1u);
}

// A peer that sends interim heads, trailers or one-byte chunks for ever is
// refused after a bounded amount of it, and reading it costs little of the
// processor's time: far less than the request's deadline.
TEST(UsageHostilePeer, AnswersThatNeverEndCostLittleProcessorTime) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::string head, endless;
  } cases[] = {
      {"", "HTTP/1.1 100 Continue\r\n\r\n"},
      {chunked + "0\r\n", "T: 1\r\n"},
      {chunked, "1\r\nx\r\n"},
  };
  constexpr double deadline = 4.0;
  for (const auto& c : cases) {
    Answer a;
    a.raw = c.head;
    a.endless = c.endless;
    Service service([&](const testing::Request&, int) { return a; });
    const double cpu = thread_cpu_seconds();
    const std::string got = attempt(service.base() + "/api/app/usage", deadline, deadline);
    const double used = thread_cpu_seconds() - cpu;
    EXPECT_EQ(got.rfind("failed: ", 0), 0u) << got;
    EXPECT_LT(used, deadline / 4) << c.endless;
  }
}

// A self-signed certificate for 127.0.0.1 made for the test; empty when the
// openssl tool fails.
QSslConfiguration self_signed(const QTemporaryDir& dir, QSslCertificate& cert) {
  const QString key = dir.filePath("key.pem"), crt = dir.filePath("cert.pem");
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                          key.toStdString() + "' -out '" + crt.toStdString() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  cert = QSslCertificate::fromPath(crt).value(0);
  QFile k(key);
  if (!k.open(QIODevice::ReadOnly)) return {};
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  conf.setLocalCertificate(cert);
  conf.setPrivateKey(QSslKey(k.readAll(), QSsl::Rsa));
  return conf;
}

TEST(UsageHostilePeer, ACertificateNoAuthorityVouchesForIsRefused) {
  QTemporaryDir dir;
  QSslCertificate cert;
  const QSslConfiguration conf = self_signed(dir, cert);
  ASSERT_FALSE(cert.isNull());
  Service service([](const testing::Request&, int) { return Answer{}; }, conf);

  // The service itself answers a client that trusts its certificate.
  QSslSocket trusting;
  QSslConfiguration mine = trusting.sslConfiguration();
  mine.setCaCertificates({cert});
  trusting.setSslConfiguration(mine);
  trusting.connectToHostEncrypted(QStringLiteral("127.0.0.1"), service.port());
  ASSERT_TRUE(trusting.waitForEncrypted(10000)) << trusting.errorString().toStdString();
  trusting.write("POST /api/app/usage HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
  QByteArray reply;
  while (!reply.contains("\r\n\r\n") && trusting.waitForReadyRead(10000)) reply += trusting.readAll();
  EXPECT_TRUE(reply.startsWith("HTTP/1.1 200 ")) << reply.toStdString();
  trusting.abort();

  const std::string got = attempt(service.base() + "/api/app/usage", 5.0, 10.0);
  EXPECT_EQ(got.rfind("failed: ", 0), 0u) << got;
  EXPECT_EQ(service.count(), 1u) << "no request went past the handshake";
}

}  // namespace
}  // namespace pellium::usage
