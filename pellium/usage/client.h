#pragma once
// The small JSON client of the maker's web service: one POST of one JSON
// object, answered by a status and a JSON object. A service that cannot be
// reached, or answers with something that is not a JSON object, or more
// than 1 MB, or not within the request's deadline, or fails without saying
// why, comes out as OfflineError. One client per request, used on the
// calling (background) thread; it keeps nothing, writes nothing and never
// retries or follows a redirect.

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pellium/base/json.h"
#include "pellium/usage/http.h"

namespace pellium::usage {

class ProviderError : public std::runtime_error {
 public:
  explicit ProviderError(const std::string& message, std::string code = {}, Json data = Json::object())
      : std::runtime_error(message), code(std::move(code)), data(data.is_object() ? std::move(data) : Json::object()) {}
  std::string code;
  Json data;
};

class OfflineError : public ProviderError {
 public:
  using ProviderError::ProviderError;
};

using Headers = std::vector<std::pair<std::string, std::string>>;
// A transport in place of the network: (address, body bytes, headers) to
// (status, raw reply bytes).
using Opener = std::function<std::pair<int, std::string>(const std::string& url, const std::string& body,
                                                         const Headers& headers)>;

// Plain http to this computer itself: 127.0.0.1, localhost or ::1, no user
// part in the authority.
bool _is_local(const std::optional<std::string>& url);

// The build's base address (the CMake cache variable PELLIUM_USAGE_API).
std::string build_base();

class AccountProvider {
 public:
  AccountProvider(std::optional<std::string> base = std::nullopt, Opener opener = nullptr, double timeout = 10.0,
                  double deadline = REQUEST_DEADLINE);

  std::string base;
  double timeout;   // seconds to connect, and for each wait on the answer
  double deadline;  // seconds for the whole request
  Opener _opener;

  // base + path; ProviderError when there is no https or local base.
  std::string _url(const std::string& path) const;
  // (status, reply object).
  std::pair<int, Json> _post(const std::string& path, const Json& body) const;
  // The same with the body's wire text already made.
  std::pair<int, Json> _post_text(const std::string& path, const std::string& body) const;
};

// The exact request headers.
const Headers& request_headers();

}  // namespace pellium::usage
