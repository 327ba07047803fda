// HttpClient over one libcurl easy handle. The handle is reused for every
// request, so libcurl keeps the connection to ChromeDriver alive.
//
// libcurl is opened on first use, not by the loader: it and the thirty
// libraries it pulls in take about 12 ms to map before main would run,
// while ChromeDriver, spawned first, now starts beside them.

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "sys/http.h"
#include "sys/signals.h"

namespace quillomat::sys {
namespace {

struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  std::string error;  // why it could not be loaded
};

template <class F>
void resolve(void* lib, const char* name, F& fn, std::string& error) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (!fn && error.empty()) error = std::string("libcurl has no ") + name;
}

CurlApi load_curl() {
  CurlApi api;
  // The library's ABI name: the one a build against these headers runs with.
  void* lib = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    api.error = "cannot load libcurl.so.4: " + std::string(why ? why : "unknown error");
    return api;
  }
  resolve(lib, "curl_global_init", api.global_init, api.error);
  resolve(lib, "curl_easy_init", api.easy_init, api.error);
  resolve(lib, "curl_easy_cleanup", api.easy_cleanup, api.error);
  resolve(lib, "curl_easy_reset", api.easy_reset, api.error);
  resolve(lib, "curl_easy_setopt", api.easy_setopt, api.error);
  resolve(lib, "curl_easy_perform", api.easy_perform, api.error);
  resolve(lib, "curl_easy_getinfo", api.easy_getinfo, api.error);
  resolve(lib, "curl_easy_strerror", api.easy_strerror, api.error);
  resolve(lib, "curl_slist_append", api.slist_append, api.error);
  resolve(lib, "curl_slist_free_all", api.slist_free_all, api.error);
  if (api.error.empty()) api.global_init(CURL_GLOBAL_DEFAULT);
  // Never closed: the process keeps it to its end.
  return api;
}

// Loaded once, by the first client; throws while it cannot be.
const CurlApi& curl() {
  static const CurlApi api = load_curl();
  if (!api.error.empty()) throw HttpError(HttpError::Kind::Other, "cannot create an HTTP client (" + api.error + ")");
  return api;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpError::Kind::Tls;
    default:
      return HttpError::Kind::Other;
  }
}

// Loopback URLs never go through a proxy from the environment.
bool is_loopback_url(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return false;
  std::string_view rest(url);
  rest.remove_prefix(scheme_end + 3);
  auto at = rest.find('@');
  auto slash = rest.find_first_of("/?#");
  if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) rest.remove_prefix(at + 1);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.size() >= host.size() && iequals(rest.substr(0, host.size()), host) &&
        (rest.size() == host.size() || std::strchr(":/?#", rest[host.size()]) != nullptr))
      return true;
  }
  return false;
}

struct Exchange {
  HttpResponse response;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->response.body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after a 1xx or a redirect): start over.
    ex->response.headers.clear();
    return line.size();
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string name = trim(line.substr(0, colon));
  std::string value = trim(line.substr(colon + 1));
  if (iequals(name, "Content-Length")) {
    try {
      unsigned long long n = std::stoull(value);
      if (n <= (1ull << 30)) ex->response.body.reserve(static_cast<size_t>(n));
    } catch (...) {
    }
  }
  ex->response.headers.emplace_back(std::move(name), std::move(value));
  return line.size();
}

// A stop request ends a transfer within libcurl's progress interval instead
// of at its timeout.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return interrupted() ? 1 : 0; }

class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient() : api_(curl()) {
    curl_ = api_.easy_init();
    if (!curl_) throw HttpError(HttpError::Kind::Other, "cannot create an HTTP client (curl_easy_init failed)");
  }
  ~CurlHttpClient() override { api_.easy_cleanup(curl_); }
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  HttpResponse send(const HttpRequest& request) override {
    // Reset drops the options of the previous request but keeps the live
    // connections of the handle.
    api_.easy_reset(curl_);
    throw_if_interrupted();
    Exchange ex;
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';

    struct SlistGuard {
      const CurlApi& api;
      curl_slist* list = nullptr;
      ~SlistGuard() { api.slist_free_all(list); }
    } headers{api_};
    for (const auto& [name, value] : request.headers) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers.list = api_.slist_append(headers.list, line.c_str());
    }
    // No "Expect: 100-continue": it costs a second on large POSTs.
    headers.list = api_.slist_append(headers.list, "Expect:");

    api_.easy_setopt(curl_, CURLOPT_URL, request.url.c_str());
    api_.easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf);
    api_.easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    api_.easy_setopt(curl_, CURLOPT_HTTPHEADER, headers.list);
    api_.easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &on_body);
    api_.easy_setopt(curl_, CURLOPT_WRITEDATA, &ex);
    api_.easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &on_header);
    api_.easy_setopt(curl_, CURLOPT_HEADERDATA, &ex);
    api_.easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &on_progress);
    api_.easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    api_.easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, request.connect_timeout.count())));
    // CURLOPT_TIMEOUT_MS bounds the whole transfer, connecting included; the
    // request's timeout is meant once connected, so the connect bound is
    // added to it.
    api_.easy_setopt(curl_, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, request.timeout.count() + request.connect_timeout.count())));
    api_.easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    api_.easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) {
      // CAINFO replaces the default bundle file, while the built-in CA
      // directory (CAPATH, Debian: /etc/ssl/certs) stays in use, so with
      // OpenSSL the system's CAs remain trusted next to the extra one. A
      // libcurl built without a CA directory trusts only ca_file then (the
      // private-mirror case).
      api_.easy_setopt(curl_, CURLOPT_CAINFO, request.ca_file.c_str());
    }
    if (is_loopback_url(request.url)) api_.easy_setopt(curl_, CURLOPT_NOPROXY, "*");

    if (request.method == "GET") {
      api_.easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      api_.easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method != "POST") api_.easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (request.method == "POST" || !request.body.empty()) {
        api_.easy_setopt(curl_, CURLOPT_POST, 1L);
        api_.easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        api_.easy_setopt(curl_, CURLOPT_POSTFIELDS, request.body.data());
      }
    }

    CURLcode rc = api_.easy_perform(curl_);
    // The handle must not keep pointers into this frame.
    api_.easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
    api_.easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw_if_interrupted();
    if (rc != CURLE_OK) {
      std::string what = request.method + " " + request.url + " failed: " + api_.easy_strerror(rc);
      std::string detail = trim(errbuf);
      if (!detail.empty()) what += " (" + detail + ")";
      throw HttpError(kind_of(rc), what);
    }
    api_.easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &ex.response.status);
    return std::move(ex.response);
  }

 private:
  const CurlApi& api_;
  CURL* curl_ = nullptr;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client() { return std::make_unique<CurlHttpClient>(); }

}  // namespace quillomat::sys
