#pragma once
// One HTTP/1.1 POST, made with libcurl, over TLS for https (the system's
// certificates, the host name checked), straight to the address's host (no
// proxy), sending exactly the headers it is given and the two that HTTP
// itself needs (Host, Content-Length); nothing about the computer or its user
// (no language, no encodings) goes with it. The answer is read only up to a
// limit, every wait has a time-out and the whole request, the name lookup
// included, a deadline. Redirects are not followed. Blocking, on the calling
// thread, which needs no event loop; any thread may call it, and nothing is
// shared between calls but libcurl's own start, made once.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pellium::usage {

// The request did not give a whole answer: the failure's own text ("HTTP "
// and the status when an error status's body could not be read).
class HttpFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The answer went past HttpLimits::max_answer; reading stopped there.
class AnswerTooLarge : public HttpFailure {
 public:
  using HttpFailure::HttpFailure;
};

// An answer larger than this (1 MB) is no answer the service gives: reading
// stops there rather than holding whatever a peer sends.
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{1} << 20;
// Seconds a whole request may take, however steadily its answer trickles in.
inline constexpr double REQUEST_DEADLINE = 30.0;

struct HttpLimits {
  double timeout = 10.0;                     // seconds: to look up and connect, and for each wait on the answer
  double deadline = REQUEST_DEADLINE;        // seconds for the whole request
  std::size_t max_answer = MAX_ANSWER_BYTES;  // bytes of the answer's body read at most
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Posts `body` to the http or https address `url`.
HttpAnswer http_post(const std::string& url, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers, const HttpLimits& limits);

}  // namespace pellium::usage
