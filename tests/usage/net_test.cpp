// The client against the test's own service on 127.0.0.1 and over a
// scripted transport; the start call, the outbox pass, and the finish at
// the exit limit.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QtGlobal>
#include <fstream>
#include <future>
#include <mutex>

#include "tests/usage/fixture.h"
#include "tests/usage/service.h"

namespace pellium::usage {
namespace {

using testing::Answer;
using testing::Env;
using testing::eventually;
using testing::exists;
using testing::read_all;
using testing::Service;

struct ApiEnv {
  explicit ApiEnv(const std::string& base) { ::setenv("ORVANE_API", base.c_str(), 1); }
  ~ApiEnv() { ::unsetenv("ORVANE_API"); }
};

// What one call of the client gave: "status <n>" or the error's message.
std::string outcome(const AccountProvider& client) {
  try {
    const auto [status, reply] = client._post("/api/app/usage", Json(Json::Object{{"t", "\xc3\xa9"}}));
    return "status " + std::to_string(status);
  } catch (const OfflineError& e) {
    return std::string("offline: ") + e.what();
  } catch (const ProviderError& e) {
    return std::string("provider: ") + e.what();
  }
}

TEST(UsageClient, ErrorMappingOverTheNetworkAndAScriptedTransport) {
  const struct {
    Answer answer;
    const char* expect;
  } cases[] = {
      {{200, R"({"ok": true})"}, "status 200"},
      {{200, "[1, 2]"}, "offline: HTTP 200"},
      {{204, ""}, "offline: HTTP 204: not the account server's answer"},
      {{413, R"({"error": "too large"})"}, "status 413"},
      {{413, "<html>too large</html>", "text/html"}, "offline: HTTP 413: not the account server's answer"},
      {{500, "{}"}, "offline: HTTP 500"},
      {{503, R"({"error": ""})"}, "offline: HTTP 503"},
      {{503, R"({"error": "maintenance"})"}, "status 503"},
      {{302, ""}, "offline: HTTP 302: not the account server's answer"},
      {{400, "{\"e\": \"\xff\"}"}, "offline: HTTP 400: not the account server's answer"},
  };
  for (const auto& c : cases) {
    Service service([&](const testing::Request&, int) { return c.answer; });
    EXPECT_EQ(outcome(AccountProvider(service.base() + "/", nullptr, 5.0)), c.expect);
    ASSERT_EQ(service.count(), 1u);
    testing::Request r = service.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/app/usage");
    EXPECT_EQ(r.headers["accept"], "application/json");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers["user-agent"], "Orvane-app");
    // Nothing else leaves the computer (no language, no encodings): only
    // the three and the two that HTTP/1.1 itself needs to carry a body.
    std::vector<std::string> names = r.names;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Content-Length", "Content-Type", "Host", "User-Agent"}));
    EXPECT_EQ(r.headers["host"], service.base().substr(7));
    EXPECT_EQ(r.body, R"({"t": "\u00e9"})");

    Opener opener = [&](const std::string& url, const std::string& body, const Headers& headers) {
      EXPECT_EQ(url, "http://127.0.0.1:9/api/app/usage");
      EXPECT_EQ(body, R"({"t": "\u00e9"})");
      EXPECT_EQ(headers, request_headers());
      return std::pair<int, std::string>(c.answer.status, c.answer.body);
    };
    EXPECT_EQ(outcome(AccountProvider("http://127.0.0.1:9", opener)), c.expect) << "scripted";
  }
  // Below HTTP: an answer too late, a dropped connection, nobody listening.
  Service slow([](const testing::Request&, int) { return Answer{200, R"({"ok": true})", "application/json", 3000}; });
  EXPECT_EQ(outcome(AccountProvider(slow.base(), nullptr, 0.3)).rfind("offline: ", 0), 0u);
  Service dropped([](const testing::Request&, int) { Answer a; a.drop = true; return a; });
  EXPECT_EQ(outcome(AccountProvider(dropped.base(), nullptr, 5.0)).rfind("offline: ", 0), 0u);
  // No base address: nothing is sent.
  EXPECT_EQ(outcome(AccountProvider(std::nullopt, nullptr, 1.0)).rfind("provider: ", 0), 0u);
  EXPECT_EQ(AccountProvider("https://x.test//").base, "https://x.test");
  EXPECT_EQ(outcome(AccountProvider("http://10.0.0.1")).rfind("provider: ", 0), 0u);
}

// An answer past the size limit is not read on (and is no answer); a body
// that trickles in ends at the request's deadline.
TEST(UsageClient, AnswersHaveASizeLimitAndRequestsADeadline) {
  const std::string pad = R"({"ok": true, "pad": ")";
  const struct {
    Answer answer;
    const char* expect;
  } cases[] = {
      {{200, pad + std::string(5 << 20, 'x') + "\"}"}, "offline: HTTP 200: the answer is larger than 1 MB"},
      {{200, pad + std::string((1 << 20) + 1 - pad.size() - 2, 'x') + "\"}"},
       "offline: HTTP 200: the answer is larger than 1 MB"},
      {{200, pad + std::string((1 << 20) - pad.size() - 2, 'x') + "\"}"}, "status 200"},
  };
  for (const auto& c : cases) {
    Service service([&](const testing::Request&, int) { return c.answer; });
    EXPECT_EQ(outcome(AccountProvider(service.base(), nullptr, 5.0)), c.expect) << c.answer.body.size();
  }
  Answer trickling{200, R"({"ok": true, "pad": ")" + std::string(60, 'x') + "\"}"};
  trickling.trickle_ms = 50;  // each byte well within the time-out, the whole far past the deadline
  Service service([&](const testing::Request&, int) { return trickling; });
  const double began = monotonic_seconds();
  EXPECT_EQ(outcome(AccountProvider(service.base(), nullptr, 2.0, 0.6)), "offline: the request took longer than 0.6 s");
  const double took = monotonic_seconds() - began;
  EXPECT_GE(took, 0.6);
  EXPECT_LT(took, 2.0);
}

// The answer however HTTP/1.1 frames it: by chunks, by the connection's
// end, after an interim answer; a frame that does not hold is no answer.
TEST(UsageClient, AnswersFramedEveryWayHttpAllows) {
  const std::string ok = "\r\nContent-Type: application/json\r\n";
  const struct {
    std::string raw;
    const char* expect;
  } cases[] = {
      {"HTTP/1.1 200 OK" + ok + "Transfer-Encoding: chunked\r\n\r\n5;x=y\r\n{\"ok\"\r\n7\r\n: true}\r\n0\r\nT: 1\r\n\r\n",
       "status 200"},
      {"HTTP/1.1 200 OK" + ok + "\r\n{\"ok\": true}", "status 200"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 413 Too Large" + ok + "Content-Length: 2\r\n\r\n{}", "status 413"},
      {"HTTP/1.1 200 OK" + ok + "Content-Length: 20\r\n\r\n{\"ok\": true}", "offline: the service closed the "
                                                                                 "connection before its answer was whole"},
      {"HTTP/1.1 500 Oops" + ok + "Content-Length: 20\r\n\r\n{}", "offline: HTTP 500"},
      {"HTTP/1.1 200 OK" + ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "offline: HTTP 200: Illegal or missing hexadecimal sequence in chunked-encoding"},
      {"HTTP/1.1 200 OK" + ok + "Transfer-Encoding: chunked\r\n\r\n200000\r\n" + std::string((1 << 20) + 1, 'x'),
       "offline: HTTP 200: the answer is larger than 1 MB"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "offline: the answer is not HTTP"},
      // Lengths that do not fit in 64 bits, or are not there, and a status of
      // four digits: none of them may pass for a whole answer.
      {"HTTP/1.1 200 OK" + ok + "Content-Length: 18446744073709551616\r\n\r\n{\"ok\": true}",
       "offline: HTTP 200: the answer is larger than 1 MB"},
      {"HTTP/1.1 200 OK" + ok + "Content-Length: \r\n\r\n{\"ok\": true}", "offline: HTTP 200: Invalid Content-Length: value"},
      {"HTTP/1.1 200 OK" + ok + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n\r\n{\"ok\": true}",
       "offline: HTTP 200: Too long hexadecimal number in chunked-encoding"},
      {"HTTP/1.1 2000 OK" + ok + "Content-Length: 12\r\n\r\n{\"ok\": true}", "offline: the answer is not HTTP"},
      // Two lengths: the same one twice is one length; two that differ leave
      // the answer's end unknown, whichever comes last.
      {"HTTP/1.1 200 OK" + ok + "Content-Length: 12\r\nContent-Length: 012\r\n\r\n{\"ok\": true}", "status 200"},
      {"HTTP/1.1 200 OK" + ok + "Content-Length: 12, 12\r\n\r\n{\"ok\": true}", "status 200"},
      {"HTTP/1.1 200 OK" + ok + "Content-Length: 2\r\nContent-Length: 12\r\n\r\n{\"ok\": true}",
       "offline: HTTP 200: the answer gives two different lengths"},
      {"HTTP/1.1 200 OK" + ok + "Content-Length: 12\r\ncontent-length: 2\r\n\r\n{}",
       "offline: HTTP 200: the answer gives two different lengths"},
      {"HTTP/1.1 200 OK" + ok + "Content-Length: 2, 12\r\n\r\n{\"ok\": true}",
       "offline: HTTP 200: the answer gives two different lengths"},
      // An interim answer's length is its own.
      {"HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK" + ok +
           "Content-Length: 12\r\n\r\n{\"ok\": true}",
       "status 200"},
  };
  for (const auto& c : cases) {
    Answer a;
    a.raw = c.raw;
    Service service([&](const testing::Request&, int) { return a; });
    EXPECT_EQ(outcome(AccountProvider(service.base(), nullptr, 5.0)), c.expect) << c.raw;
  }
  // https to a service that speaks no TLS: the handshake is never answered.
  Service plain([](const testing::Request&, int) { return Answer{}; });
  EXPECT_EQ(outcome(AccountProvider("https" + plain.base().substr(4), nullptr, 0.3)).rfind("offline: ", 0), 0u);
}

TEST(UsageClient, OrvaneApiOnlyWhenLocal) {
  const struct {
    const char* env;
    const char* base;
  } cases[] = {{"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
               {"http://LOCALHOST:8080", "http://LOCALHOST:8080"},
               {"http://[::1]:8080", "http://[::1]:8080"},
               {"https://example.test", ""},
               {"http://127.0.0.2", ""},
               {"http://me@localhost", ""}};
  for (const auto& c : cases) {
    ApiEnv api(c.env);
    EXPECT_EQ(AccountProvider().base, c.base) << c.env;
  }
}

// Writes an outbox report queued at `mtime`.
void queue(Env& env, const std::string& name, const std::string& text, double mtime) {
  std::filesystem::create_directories(env.file("outbox"));
  const std::string p = env.file("outbox/" + name);
  testing::write_all(p, text);
  _set_mtime(p, mtime);
}

std::string report_text(const std::string& sid) { return R"({"schema": 1, "session_id": ")" + sid + R"("})"; }

TEST(UsageNetwork, StartCallThenTheOutboxOldestFirst) {
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  Service service([&](const testing::Request& r, int) {
    if (r.path == START_PATH)
      return Answer{200, R"({"ok": 1, "location": {"ip": "1.2.3.4", "country": "NL", "city": ")" +
                             std::string(150, 'c') + "\"}}"};
    if (r.body.find(b) != std::string::npos) return Answer{413, R"({"error": "too large"})"};
    return Answer{};
  });
  ApiEnv api(service.base());
  Env env;
  const double now = std::floor(testing::wall_now());
  *env.wall = now;
  queue(env, b + ".json", report_text(b), now - 200);
  queue(env, c + ".json", report_text(c), now - 100);
  queue(env, a + ".json", report_text(a), now - 300);
  queue(env, "array.json", "[1]", now - 50);
  queue(env, "upper.json", report_text("ABCDEF0123456789ABCDEF0123456789"), now - 40);
  queue(env, "left.json.tmp", report_text(a), now - 30);
  queue(env, "caps.JSON", report_text(a), now - 30);
  auto t = env.started(true);
  // "upper" is the last of the pass, after the three sent ones.
  ASSERT_TRUE(eventually([&] { return service.count() == 4 && !exists(env.file("outbox/upper.json")); }, 20.0));
  const auto req = service.requests();
  EXPECT_EQ(req[0].path, START_PATH);
  EXPECT_EQ(req[0].body, R"({"schema": 1, "install_id": ")" + t->install_id + R"(", "session_id": ")" + t->session_id +
                             R"(", "version": "3.2.0", "started_at": ")" + _iso(now) + "\"}");
  EXPECT_EQ(req[1].body, report_text(a)) << "a resend is the file's own bytes";
  EXPECT_EQ(req[2].body, report_text(b));
  EXPECT_EQ(req[3].body, report_text(c));
  for (const auto& n : {a, b, c, std::string("array"), std::string("upper")})
    EXPECT_FALSE(exists(env.file("outbox/" + n + ".json"))) << n;
  EXPECT_TRUE(exists(env.file("outbox/left.json.tmp")));
  EXPECT_TRUE(exists(env.file("outbox/caps.JSON")));
  std::lock_guard<std::recursive_mutex> lk(t->_lock);
  EXPECT_EQ(t->_loc, Json(Json::Object{{"ip", "1.2.3.4"}, {"country", "NL"}, {"region", nullptr},
                                       {"city", std::string(100, 'c')}, {"at", nullptr}}));
}

// The most memory the process has held so far, in bytes.
std::uint64_t peak_bytes() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<std::uint64_t>(u.ru_maxrss) * 1024;
}

// Counts the log's lines that hold `what` while it lives.
class LogCount {
 public:
  explicit LogCount(std::string what) : old_(qInstallMessageHandler(&LogCount::handle)) {
    std::lock_guard<std::mutex> g(mu());
    what_() = std::move(what);
    count_() = 0;
  }
  ~LogCount() { qInstallMessageHandler(old_); }
  int count() const {
    std::lock_guard<std::mutex> g(mu());
    return count_();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::string& what_() {
    static std::string w;
    return w;
  }
  static int& count_() {
    static int n = 0;
    return n;
  }
  static void handle(QtMsgType, const QMessageLogContext&, const QString& text) {
    std::lock_guard<std::mutex> g(mu());
    if (text.toStdString().find(what_()) != std::string::npos) ++count_();
  }
  QtMessageHandler old_;
};

// Every usage file the program reads, each made a pipe, a link to
// /dev/zero and a 3 GB file (sparse: it costs no disk): the start still
// ends at once, the sending thread still sends what else is queued, memory
// stays bounded, the log says what was not read, and the thing itself is
// left where it is (but where the start replaces or deletes the name as it
// would any file there, which never opens it).
TEST(UsageNetwork, WhatIsNoUsageFileLeavesTheStartAndTheSendingFree) {
  namespace fs = std::filesystem;
  const std::string left(32, 'e'), queued(32, 'f');
  const std::string report = R"({"schema": 1, "session_id": ")" + left + R"(", "ended_at": null, "end": "running"})";
  const auto leftover = [&](Env& env) { testing::write_all(env.file("usage.json"), report); };
  const auto nothing = [](Env&) {};
  constexpr auto KEPT = fs::file_type::unknown;  // as it was made
  struct Place {
    std::string name;  // in the profile folder
    std::function<void(Env&)> beside;  // what else lies there
    fs::file_type after;
  } places[] = {
      {"install.json", nothing, KEPT},
      {"usage.json", nothing, fs::file_type::regular},  // this session's report takes the name
      {"usage-" + left + ".json", nothing, KEPT},
      {"usage.json.sent", leftover, KEPT},
      {"usage.json.off", leftover, fs::file_type::not_found},  // a start that sends deletes it
      {"outbox/" + std::string(32, 'd') + ".json", nothing, KEPT},
  };
  struct Kind {
    const char* what;
    std::function<void(const std::string&)> make;
    fs::file_type type;
  } kinds[] = {
      {"a pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, fs::file_type::symlink},
      {"3 GB", [](const std::string& p) { std::ofstream(p).close(); fs::resize_file(p, std::uint64_t{3} << 30); },
       fs::file_type::regular},
  };
  struct stat zero {};
  ASSERT_EQ(::stat("/dev/zero", &zero), 0);
  Service service([&](const testing::Request&, int) { return Answer{}; });
  ApiEnv api(service.base());
  for (const auto& place : places) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(place.name + " as " + kind.what);
      auto env = std::make_shared<Env>();
      // A link in the outbox is as old as /dev/zero: the session's clock is
      // a day later, within the outbox's days.
      const double now = kind.type == fs::file_type::symlink ? static_cast<double>(zero.st_mtime) + 86400.0
                                                             : std::floor(testing::wall_now());
      *env->wall = now;
      fs::create_directories(env->file("outbox"));
      place.beside(*env);
      const std::string path = env->file(place.name);
      kind.make(path);
      if (kind.type != fs::file_type::symlink) _set_mtime(path, now - 20);
      // Queued after it, so sent after it: the sending thread got past it.
      queue(*env, queued + ".json", report_text(queued), now - 10);
      const std::size_t sent_before = service.count();
      LogCount said("so it was not read");
      const std::uint64_t before = peak_bytes();
      auto done = std::make_shared<std::promise<std::shared_ptr<Tracker>>>();
      auto got = done->get_future();
      std::thread([env, done] { done->set_value(env->started(true)); }).detach();
      if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the start did not end";
        // A reader blocked on the pipe gets its end; the rest is left.
        if (kind.type == fs::file_type::fifo) ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
        continue;
      }
      const auto t = got.get();
      EXPECT_TRUE(eventually([&] { return service.count() >= sent_before + 2; }, 10.0))
          << "the start call and the queued report were sent";
      EXPECT_TRUE(eventually([&] { return !exists(env->file("outbox/" + queued + ".json")); }, 10.0));
      EXPECT_LT(peak_bytes(), before + (64u << 20)) << "memory grew by " << (peak_bytes() - before) / 1048576
                                                   << " MB";
      EXPECT_TRUE(_hex32(t->install_id));
      if (place.after == KEPT) {
        EXPECT_GE(said.count(), 1) << "the log says what was not read";
        EXPECT_EQ(fs::symlink_status(path).type(), kind.type) << "left where it is";
        if (kind.type == fs::file_type::regular) {
          EXPECT_EQ(fs::file_size(path), std::uint64_t{3} << 30);
        }
      } else {
        EXPECT_EQ(fs::symlink_status(path).type(), place.after);
      }
      t->finish();
    }
  }
}

TEST(UsageNetwork, AnOfflineAnswerEndsThePass) {
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  Service service([&](const testing::Request& r, int) {
    if (r.path == START_PATH) return Answer{500, "{}"};
    if (r.body.find(b) != std::string::npos) return Answer{503, R"({"error": "busy"})"};
    return Answer{};
  });
  ApiEnv api(service.base());
  Env env;
  const double now = std::floor(testing::wall_now());
  *env.wall = now;
  queue(env, a + ".json", report_text(a), now - 300);
  queue(env, b + ".json", report_text(b), now - 200);
  queue(env, c + ".json", R"({"session_id": ")" + c + R"(", "songs": [{"title": "x"}]})", now - 100);
  auto t = env.started(true);
  ASSERT_TRUE(eventually([&] { return service.count() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a real socket: nothing more may come
  EXPECT_EQ(service.count(), 3u);
  EXPECT_FALSE(exists(env.file("outbox/" + a + ".json")));
  EXPECT_TRUE(exists(env.file("outbox/" + b + ".json")));
  EXPECT_TRUE(exists(env.file("outbox/" + c + ".json")));
  std::lock_guard<std::recursive_mutex> lk(t->_lock);
  EXPECT_TRUE(t->_loc.is_null());
}

TEST(UsageNetwork, AnAnswerTooLargeIsAFailedSendAndTheReportStays) {
  const std::string a(32, 'a');
  Service service([&](const testing::Request& r, int) {
    if (r.path == START_PATH) return Answer{};
    return Answer{200, R"({"ok": true, "pad": ")" + std::string(5 << 20, 'x') + "\"}"};
  });
  ApiEnv api(service.base());
  Env env;
  const double now = std::floor(testing::wall_now());
  *env.wall = now;
  queue(env, a + ".json", report_text(a), now - 300);
  auto t = env.started(true);
  ASSERT_TRUE(eventually([&] { return service.count() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(exists(env.file("outbox/" + a + ".json")));
}

TEST(UsageNetwork, SendingOffMakesNoRequestButPrunes) {
  Service service([](const testing::Request&, int) { return Answer{}; });
  ApiEnv api(service.base());
  Env env;
  const double now = std::floor(testing::wall_now());
  *env.wall = now;
  for (int i = 0; i < 31; ++i) {
    char sid[40];
    std::snprintf(sid, sizeof sid, "%032x", 1000 + i);
    queue(env, std::string(sid) + ".json", report_text(sid), now - 1000 + i);
  }
  queue(env, std::string(32, 'e') + ".json", report_text(std::string(32, 'e')), now - 31 * 86400.0);
  auto t = env.started(false);
  ASSERT_TRUE(eventually([&] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(env.file("outbox"))) n += e.path().extension() == ".json";
    return n == 30;
  }));
  char oldest[40];
  std::snprintf(oldest, sizeof oldest, "%032x", 1000);
  EXPECT_FALSE(exists(env.file("outbox/" + std::string(oldest) + ".json")));
  EXPECT_FALSE(exists(env.file("outbox/" + std::string(32, 'e') + ".json")));
  EXPECT_EQ(t->finish(), "off");
  EXPECT_EQ(service.count(), 0u);
}

TEST(UsageNetwork, FinishWaitsNoLongerThanTheExitLimitAndTheNextLaunchResends) {
  std::atomic<bool> slow{true};
  Service service([&](const testing::Request& r, int) {
    if (r.path == START_PATH) return Answer{200, R"({"ok": true})"};
    return Answer{200, R"({"ok": true})", "application/json", slow ? 5000 : 0};
  });
  ApiEnv api(service.base());
  Env env;
  TrackerArgs args = env.args(true);
  args.hooks.mono = monotonic_seconds;
  auto t = env.make_with(std::move(args));
  t->start();
  ASSERT_TRUE(eventually([&] { return service.count() == 1; }));
  const double began = monotonic_seconds();
  EXPECT_EQ(t->finish(), "outbox");
  const double took = monotonic_seconds() - began;
  EXPECT_GE(took, 3.0);
  EXPECT_LT(took, 4.0);
  const std::string copy = env.file("outbox/" + t->session_id + ".json");
  ASSERT_TRUE(exists(copy));
  EXPECT_FALSE(exists(env.file("usage.json")));
  const std::string bytes = read_all(copy);
  ASSERT_TRUE(eventually([&] { return service.count() == 2; }));
  EXPECT_EQ(service.requests()[1].body, bytes);

  slow = false;
  auto next = env.started(true);
  ASSERT_TRUE(eventually([&] { return !exists(copy); }));
  const auto req = service.requests();
  ASSERT_EQ(req.size(), 4u);
  EXPECT_EQ(req[3].body, bytes);
}

TEST(UsageNetwork, RefusedAtExitLeavesNoFile) {
  Service service([](const testing::Request& r, int) {
    return r.path == START_PATH ? Answer{} : Answer{413, R"({"error": "too large"})"};
  });
  ApiEnv api(service.base());
  Env env;
  auto t = env.started(true);
  EXPECT_EQ(t->finish(), "refused");
  EXPECT_FALSE(exists(env.file("outbox/" + t->session_id + ".json")));
  EXPECT_FALSE(exists(env.file("usage.json")));
}

}  // namespace
}  // namespace pellium::usage
