#include "pellium/usage/http.h"

#include <curl/curl.h>

#include <QUrl>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pellium/base/clock.h"

namespace pellium::usage {

namespace {

// Bytes of an answer's heads (its interim ones included) and trailers
// together, at most: a peer that sends heads for ever is cut off here.
constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
// Longest quiet spell between two looks at the request, in seconds; the
// transfer itself wakes the loop at once whenever the peer sends.
constexpr double LONGEST_NAP = 1.0;

std::string size_text(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  return std::to_string(bytes) + " bytes";
}

int to_ms(double seconds) { return static_cast<int>(std::clamp(std::ceil(seconds * 1000.0), 1.0, 2.0e9)); }

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// libcurl's process-wide start, made once by whichever thread asks first and
// never undone (it lasts as long as the process).
void start_curl() {
  static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (started != CURLE_OK) throw HttpFailure(std::string("libcurl did not start: ") + curl_easy_strerror(started));
}

struct EasyEnd {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiEnd {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListEnd {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The request's transfer in its multi handle, taken out again before either
// handle ends.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    if (const CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) throw HttpFailure(curl_multi_strerror(mc));
  }
  ~Attached() { curl_multi_remove_handle(multi_, easy_); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

// The answer as libcurl hands it over, held to its limits. libcurl calls
// these on the request's own thread.
struct Reading {
  std::size_t max_body = 0;
  std::string body;
  std::size_t head_bytes = 0;
  std::size_t received = 0;  // bytes of heads and body so far
  bool too_large = false;
  bool head_too_long = false;
  // The length the answer's Content-Length gave, once it gave one; HTTP
  // makes two that differ an error, where libcurl would take the last.
  std::optional<std::string> length;
  bool lengths_differ = false;
};

// A count other than `n` makes libcurl end the transfer.
std::size_t on_body(char* data, std::size_t, std::size_t n, void* to) noexcept {
  auto& r = *static_cast<Reading*>(to);
  r.received += n;
  if (r.body.size() + n > r.max_body) {
    r.too_large = true;
    return 0;
  }
  try {
    r.body.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Each item of a Content-Length value ("12" or the list "12, 12") against
// the length the answer gave before: false when one differs. Items that are
// no number are left to libcurl, which refuses them.
bool same_length(std::string_view value, Reading& r) {
  for (std::size_t at = 0; at <= value.size();) {
    const std::size_t comma = std::min(value.find(',', at), value.size());
    std::string_view item = trimmed(value.substr(at, comma - at));
    at = comma + 1;
    if (item.empty() || !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    while (item.size() > 1 && item.front() == '0') item.remove_prefix(1);
    if (r.length && *r.length != item) return false;
    r.length = std::string(item);
  }
  return true;
}

std::size_t on_head(char* data, std::size_t, std::size_t n, void* to) noexcept {
  auto& r = *static_cast<Reading*>(to);
  r.received += n;
  r.head_bytes += n;
  if (r.head_bytes > MAX_HEAD_BYTES) {
    r.head_too_long = true;
    return 0;
  }
  try {
    const std::string_view line(data, n);
    // A status line begins an answer of its own (after an interim one).
    if (line.starts_with("HTTP/")) r.length.reset();
    constexpr std::string_view NAME = "content-length:";
    if (line.size() > NAME.size() && same_name(line.substr(0, NAME.size()), NAME) &&
        !same_length(line.substr(NAME.size()), r)) {
      r.lengths_differ = true;
      return 0;
    }
  } catch (...) {
    return 0;
  }
  return n;
}

template <typename T>
void set(CURL* easy, CURLoption option, T value) {
  if (const CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK)
    throw HttpFailure(std::string("the request could not be made: ") + curl_easy_strerror(rc));
}

}  // namespace

HttpAnswer http_post(const std::string& url, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers, const HttpLimits& limits) {
  const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  const QString scheme = u.scheme().toLower();
  if (!u.isValid() || u.host().isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
    throw HttpFailure("not an http or https address: " + url);
  start_curl();
  const std::unique_ptr<CURL, EasyEnd> easy(curl_easy_init());
  const std::unique_ptr<CURLM, MultiEnd> multi(curl_multi_init());
  if (!easy || !multi) throw HttpFailure("the request could not be made: out of memory");

  // The caller's headers, each in place of libcurl's own of that name; the
  // ones libcurl would add by itself (Accept, a form's Content-Type, Expect
  // for a large body) are taken out, so that only Host and Content-Length
  // are added.
  std::unique_ptr<curl_slist, ListEnd> fields;
  auto add = [&](const std::string& line) {
    curl_slist* longer = curl_slist_append(fields.get(), line.c_str());
    if (!longer) throw HttpFailure("the request could not be made: out of memory");
    (void)fields.release();
    fields.reset(longer);
  };
  for (const auto& [name, value] : headers) add(value.empty() ? name + ";" : name + ": " + value);
  for (const char* own : {"Accept", "Content-Type", "Expect"})
    if (std::none_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, own); }))
      add(std::string(own) + ":");

  Reading reading;
  reading.max_body = limits.max_answer;
  char error[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  set(e, CURLOPT_URL, url.c_str());
  set(e, CURLOPT_PROTOCOLS_STR, "http,https");
  set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(e, CURLOPT_HTTP09_ALLOWED, 0L);
  set(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Straight to the address's host: no proxy from the environment.
  set(e, CURLOPT_PROXY, "");
  set(e, CURLOPT_POST, 1L);
  set(e, CURLOPT_POSTFIELDS, body.data());
  set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(e, CURLOPT_HTTPHEADER, fields.get());
  set(e, CURLOPT_SSL_VERIFYPEER, 1L);
  set(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The whole request's deadline, the name lookup included (libcurl looks
  // names up on a thread of its own), and the time to connect, the lookup
  // and the handshake included. The deadline has a small margin: libcurl's
  // clock (the kernel's raw monotonic one) and its whole-millisecond timers
  // could otherwise end a request just before the deadline by the caller's
  // clock.
  set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(to_ms(limits.deadline * 1.001) + 1));
  set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(to_ms(limits.timeout)));
  // A lookup still running at the time-out is left to end on its thread
  // rather than waited for.
  set(e, CURLOPT_QUICK_EXIT, 1L);
  // The caller's thread may not be the only one: no signals for time-outs.
  set(e, CURLOPT_NOSIGNAL, 1L);
  // A length past the limit is refused before its body is read.
  set(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_answer));
  set(e, CURLOPT_WRITEFUNCTION, &on_body);
  set(e, CURLOPT_WRITEDATA, static_cast<void*>(&reading));
  set(e, CURLOPT_HEADERFUNCTION, &on_head);
  set(e, CURLOPT_HEADERDATA, static_cast<void*>(&reading));
  set(e, CURLOPT_ERRORBUFFER, error);

  // libcurl keeps the deadline and the time-out to connect; the time-out of
  // each wait once connected is kept here: nothing sent or received for
  // that long ends the request.
  const double began = monotonic_seconds();
  bool quiet = false;
  curl_off_t connected = 0;
  CURLcode rc = CURLE_OK;
  {
    const Attached attached(multi.get(), e);
    std::size_t seen = 0;
    curl_off_t sent_seen = 0;
    double last = began;
    for (;;) {
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK)
        throw HttpFailure(curl_multi_strerror(mc));
      if (running == 0) break;
      const double now = monotonic_seconds();
      curl_off_t sent = 0;
      curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &sent);
      curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &connected);
      if (connected == 0 || reading.received != seen || sent != sent_seen) {
        seen = reading.received;
        sent_seen = sent;
        last = now;
      }
      const double left = limits.timeout - (now - last);
      if (left <= 0) {
        quiet = true;
        break;
      }
      if (const CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, to_ms(std::min(left, LONGEST_NAP)), nullptr);
          mc != CURLM_OK)
        throw HttpFailure(curl_multi_strerror(mc));
    }
    if (!quiet) {
      int queued = 0;
      const CURLMsg* done = curl_multi_info_read(multi.get(), &queued);
      rc = done && done->msg == CURLMSG_DONE ? done->data.result : CURLE_RECV_ERROR;
    }
  }

  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &connected);
  // Only a final answer's status; an interim one ("100 Continue") is none.
  const int status = code >= 200 ? static_cast<int>(code) : 0;
  if (!quiet && rc == CURLE_OK) return HttpAnswer{status, std::move(reading.body)};

  const auto with_status = [&](const std::string& what) {
    return status ? "HTTP " + std::to_string(status) + ": " + what : what;
  };
  if (reading.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    throw AnswerTooLarge(with_status("the answer is larger than " + size_text(limits.max_answer)));
  // An error status whose body cannot be read to its end says only its status.
  if (status != 0 && (status < 200 || status > 299)) throw HttpFailure("HTTP " + std::to_string(status));
  // Once connected only the deadline is left to libcurl; before, both limits
  // ran from the start, so the shorter one is the one that ended it.
  const bool late = quiet ? monotonic_seconds() - began >= limits.deadline
                          : rc == CURLE_OPERATION_TIMEDOUT && (connected != 0 || limits.deadline <= limits.timeout);
  if (late)
    throw HttpFailure("the request took longer than " + seconds_text(limits.deadline) + " s");
  if (quiet) throw HttpFailure(with_status("nothing came from the service for " + seconds_text(limits.timeout) + " s"));
  if (reading.lengths_differ) throw HttpFailure(with_status("the answer gives two different lengths"));
  if (reading.head_too_long) throw HttpFailure(with_status("the answer's head is too long"));
  if (rc == CURLE_PARTIAL_FILE) throw HttpFailure("the service closed the connection before its answer was whole");
  if (status == 0 && (rc == CURLE_WEIRD_SERVER_REPLY || rc == CURLE_UNSUPPORTED_PROTOCOL))
    throw HttpFailure("the answer is not HTTP");
  throw HttpFailure(with_status(error[0] ? error : curl_easy_strerror(rc)));
}

}  // namespace pellium::usage
