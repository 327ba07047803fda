#pragma once
// A small HTTP client: WebDriver on loopback and HTTPS downloads. libcurl on
// Linux, WinHTTP on Windows.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sys/error.h"
#include "sys/url_mask.h"

namespace quillomat::sys {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  Headers headers;
  std::chrono::milliseconds connect_timeout{2000};
  // Bound on the whole exchange once connected; the request fails as a
  // transport timeout when it runs out.
  std::chrono::milliseconds timeout{30000};
  // Extra CA bundle (PEM file) trusted besides the system's; verification is
  // never turned off.
  std::string ca_file;
};

struct HttpResponse {
  long status = 0;
  Headers headers;
  std::string body;
};

// A transport failure: nothing, or nothing whole, came back.
class HttpError : public Error {
 public:
  enum class Kind { Connect, Timeout, Tls, Other };
  // An address in the message shows no credentials.
  HttpError(Kind kind, const std::string& what) : Error(mask_url_credentials(what)), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Throws HttpError on transport failures; any HTTP status is a response.
  virtual HttpResponse send(const HttpRequest& request) = 0;
};

// One client keeps its connections alive between requests.
std::unique_ptr<HttpClient> make_http_client();

}  // namespace quillomat::sys
