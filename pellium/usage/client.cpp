/*
 * Turns a path and a JSON body into one POST, and its outcome into a status with a JSON object or
 * into an exception. The constructor picks the base address; _post checks it, serialises the body
 * and passes the text to _post_text, which builds the address, sends through the given opener or
 * http_post, and parses the reply. An unusable address raises ProviderError, a failed http_post or
 * an unusable reply its subclass OfflineError.
 */
#include "pellium/usage/client.h"

#include <QUrl>
#include <cstdlib>

#include "pellium/usage/http.h"

#ifndef PELLIUM_USAGE_API
#define PELLIUM_USAGE_API ""
#endif

namespace pellium::usage {

namespace {

struct Split {
  std::string scheme, host;
  bool user = false;
};

// Splits as RFC 3986 does; nothing for a malformed address.
std::optional<Split> split(const std::string& url) {
  const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  if (!u.isValid()) return std::nullopt;
  Split s;
  s.scheme = u.scheme().toLower().toStdString();
  s.host = u.host().toLower().toStdString();
  // Any "@" in the raw authority is a user part, even an empty one.
  const auto at = url.find("://");
  if (at != std::string::npos) {
    const std::string rest = url.substr(at + 3);
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    s.user = authority.find('@') != std::string::npos;
  } else {
    s.user = !u.userInfo().isEmpty();
  }
  return s;
}

std::string status_message(int status) { return "HTTP " + std::to_string(status); }

}  // namespace

bool _is_local(const std::optional<std::string>& url) {
  if (!url || url->empty()) return false;
  const auto s = split(*url);
  if (!s) return false;
  return s->scheme == "http" && !s->user && (s->host == "127.0.0.1" || s->host == "localhost" || s->host == "::1");
}

std::string build_base() { return PELLIUM_USAGE_API; }

const Headers& request_headers() {
  static const Headers h{{"Accept", "application/json"}, {"Content-Type", "application/json"}, {"User-Agent", "Orvane-app"}};
  return h;
}

AccountProvider::AccountProvider(std::optional<std::string> base_arg, Opener opener, double timeout_s, double deadline_s)
    : timeout(timeout_s), deadline(deadline_s), _opener(std::move(opener)) {
  const char* env = std::getenv("ORVANE_API");
  std::string from_env = env ? env : "";
  // The variable counts when it names this computer; otherwise the choice falls through to
  // build_base. An explicit base_arg is not filtered here and meets its test in _url.
  if (!_is_local(from_env)) from_env.clear();
  if (base_arg && !base_arg->empty())
    base = *base_arg;
  else if (!from_env.empty())
    base = from_env;
  else
    base = build_base();
  while (!base.empty() && base.back() == '/') base.pop_back();
}

std::string AccountProvider::_url(const std::string& path) const {
  const auto s = split(base);
  const bool secure = s && s->scheme == "https" && !s->host.empty() && !s->user;
  if (!secure && !_is_local(base)) throw ProviderError("this build has no server to send usage reports to");
  return base + path;
}

std::pair<int, Json> AccountProvider::_post(const std::string& path, const Json& body) const {
  _url(path);  // no base address: raise before the body is written
  return _post_text(path, dump_json(body, compact_style()));
}

std::pair<int, Json> AccountProvider::_post_text(const std::string& path, const std::string& body) const {
  const std::string url = _url(path);
  int status = 0;
  std::string raw;
  if (_opener) {
    // An exception from the opener reaches the caller as it is; the translation to OfflineError
    // below covers http_post.
    std::tie(status, raw) = _opener(url, body, request_headers());
  } else {
    try {
      HttpAnswer answer = http_post(url, body, request_headers(), HttpLimits{timeout, deadline, MAX_ANSWER_BYTES});
      status = answer.status;
      raw = std::move(answer.body);
    } catch (const HttpFailure& e) {
      throw OfflineError(e.what());
    }
  }
  Json reply;
  try {
    reply = parse_json(raw);
  } catch (const JsonError&) {
    throw OfflineError(status_message(status) + ": not the account server's answer");
  }
  if (!reply.is_object()) throw OfflineError(status_message(status));
  // A server failure that gives a reason is still an answer: 503 with a truthy "error" is
  // returned, 503 with {} raises. A 4xx object is returned without this test.
  if (status >= 500) {
    const Json* err = reply.find("error");
    if (!err || !err->truthy()) throw OfflineError(status_message(status));
  }
  return {status, std::move(reply)};
}

}  // namespace pellium::usage
