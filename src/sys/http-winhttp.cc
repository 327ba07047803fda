// HttpClient over WinHTTP. One session handle per client: WinHTTP pools the
// connections of a session, so ChromeDriver's stays alive between requests.
// The session is asynchronous and each step's completion is awaited here in
// short slices: a stop request, or the end of the exchange's time, abandons
// a request even where WinHTTP's own timeouts are not honoured (Wine's waits
// for a response's headers without any bound).

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "sys/http.h"
#include "sys/signals.h"
#include "sys/utf16-win32.h"

namespace quillomat::sys {
namespace {

using Clock = std::chrono::steady_clock;
using win32::narrow;
using win32::widen;

// How often a wait for WinHTTP looks for a stop request.
constexpr long long kPollMs = 50;

class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET h = nullptr) : h_(h) {}
  ~InternetHandle() {
    if (h_) WinHttpCloseHandle(h_);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

HttpError::Kind kind_of(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return HttpError::Kind::Connect;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // what Wine's WinHTTP reports for a receive timeout
      return HttpError::Kind::Timeout;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return HttpError::Kind::Tls;
    default:
      return HttpError::Kind::Other;
  }
}

bool is_loopback_host(const std::wstring& host) {
  std::wstring h = host;
  std::transform(h.begin(), h.end(), h.begin(), [](wchar_t c) { return static_cast<wchar_t>(towlower(c)); });
  return h == L"127.0.0.1" || h == L"localhost" || h == L"[::1]" || h == L"::1";
}

DWORD clamp_ms(long long ms) { return static_cast<DWORD>(std::clamp<long long>(ms, 1, 0x7FFFFFFF)); }

struct Url {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
};

Url crack(const HttpRequest& request) {
  const std::wstring wurl = widen(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts)) {
    throw HttpError(HttpError::Kind::Other, request.method + " " + request.url + " failed: not a usable URL (" +
                                                win32::module_error_text(L"winhttp.dll", GetLastError()) + ")");
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    throw HttpError(HttpError::Kind::Other, request.method + " " + request.url + " failed: only http and https");
  }
  Url url;
  url.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  url.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  url.port = parts.nPort;
  url.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) url.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (url.path.empty()) url.path = L"/";
  return url;
}

// "HTTP/1.1 200 OK\r\nName: value\r\n..." after the status line.
Headers parse_headers(const std::wstring& raw) {
  Headers headers;
  const std::string text = narrow(raw);
  size_t start = text.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    size_t end = text.find("\r\n", start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    start = end;
  }
  return headers;
}

// What one request shares with WinHTTP's callbacks. An abandoned step may
// still complete, and write here, after send() has returned, so WinHTTP owns
// this from the moment it is the request handle's context until it reports
// the handle closing; the buffers WinHTTP is given live here for that reason.
struct Exchange {
  HANDLE done = nullptr;  // auto-reset: the step last started has completed
  DWORD status = 0;       // the WINHTTP_CALLBACK_STATUS_* that completed it
  DWORD error = 0;        // with ..._REQUEST_ERROR
  DWORD bytes = 0;        // with ..._READ_COMPLETE; 0 at the end of the body
  std::wstring headers;
  std::string body;
  std::array<char, 65536> buf{};

  Exchange() : done(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~Exchange() {
    if (done) CloseHandle(done);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* ex = reinterpret_cast<Exchange*>(context);
  if (!ex) return;  // the session's and the connections' own notices
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete ex;  // the last notice WinHTTP sends for a handle
      return;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      ex->bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      ex->error = info ? static_cast<DWORD>(static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError)
                       : static_cast<DWORD>(ERROR_WINHTTP_INTERNAL_ERROR);
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    default:
      return;
  }
  ex->status = status;
  SetEvent(ex->done);
}

constexpr DWORD kNotices = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES;

// A request handle with its exchange attached. Closing the handle cancels a
// step still running; WinHTTP then frees the exchange.
class RequestHandle {
 public:
  RequestHandle(HINTERNET h, std::unique_ptr<Exchange> ex) : h_(h) {
    Exchange* raw = ex.get();
    // Child handles inherit the session's callback; set here as well, the
    // exchange does not hang on that rule.
    if (WinHttpSetStatusCallback(h_, on_status, kNotices, 0) == WINHTTP_INVALID_STATUS_CALLBACK ||
        !WinHttpSetOption(h_, WINHTTP_OPTION_CONTEXT_VALUE, &raw, sizeof raw)) {
      error_ = GetLastError();
      WinHttpCloseHandle(h_);
      h_ = nullptr;
      return;  // ex is still ours and goes with this frame
    }
    ex_ = ex.release();
  }
  ~RequestHandle() {
    if (h_) WinHttpCloseHandle(h_);  // ex_ is not ours to touch after this
  }
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;
  explicit operator bool() const { return h_ != nullptr; }
  HINTERNET get() const { return h_; }
  Exchange& exchange() const { return *ex_; }
  // Why the exchange could not be attached.
  DWORD error() const { return error_; }

 private:
  HINTERNET h_;
  Exchange* ex_ = nullptr;
  DWORD error_ = 0;
};

class WinHttpClient : public HttpClient {
 public:
  WinHttpClient() {
    session_ = std::make_unique<InternetHandle>(WinHttpOpen(L"quillomat", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                                            WINHTTP_FLAG_ASYNC));
    if (!*session_ ||
        WinHttpSetStatusCallback(session_->get(), on_status, kNotices, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      throw HttpError(HttpError::Kind::Other,
                      "cannot create an HTTP client: " + win32::module_error_text(L"winhttp.dll", GetLastError()));
    }
  }

  HttpResponse send(const HttpRequest& request) override {
    throw_if_interrupted();
    const std::string what = request.method + " " + request.url + " failed: ";
    auto error = [&](DWORD code) {
      return HttpError(kind_of(code), what + win32::module_error_text(L"winhttp.dll", code));
    };
    if (!request.ca_file.empty()) {
      // WinHTTP trusts the system's certificate store only; an extra bundle
      // would need a verification of our own, which is not there yet.
      throw HttpError(HttpError::Kind::Tls, what + "an extra CA file (" + request.ca_file +
                                                ") is not supported by the Windows HTTP client");
    }
    const Url url = crack(request);
    // Like the libcurl client: the whole exchange may take the connect bound
    // plus the timeout, and no single wait for data more than the timeout.
    const auto deadline = Clock::now() + request.connect_timeout + request.timeout;
    auto wait_bound = [&] { return std::min(deadline, Clock::now() + request.timeout); };

    InternetHandle connection(WinHttpConnect(session_->get(), url.host.c_str(), url.port, 0));
    if (!connection) throw error(GetLastError());
    auto ex = std::make_unique<Exchange>();
    if (!ex->done) throw error(GetLastError());
    const std::wstring method = widen(request.method);
    HINTERNET h = WinHttpOpenRequest(connection.get(), method.c_str(), url.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, url.secure ? WINHTTP_FLAG_SECURE : 0);
    if (!h) throw error(GetLastError());
    RequestHandle req(h, std::move(ex));
    if (!req) throw error(req.error());
    Exchange& x = req.exchange();

    // Waits for the step just started. On a stop request or at `until` the
    // step is left to the handle's closing.
    auto await = [&](Clock::time_point until) {
      for (;;) {
        throw_if_interrupted();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) throw HttpError(HttpError::Kind::Timeout, what + "timed out");
        const DWORD r = WaitForSingleObject(x.done, static_cast<DWORD>(std::min(left, kPollMs)));
        if (r == WAIT_OBJECT_0) break;
        if (r != WAIT_TIMEOUT) throw error(GetLastError());
      }
      if (x.status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) throw error(x.error);
    };

    // Name resolution and connecting share the connect bound; sending and
    // each wait for data get what is left of the whole exchange.
    const int connect_ms = static_cast<int>(clamp_ms(request.connect_timeout.count()));
    const int wait_ms = static_cast<int>(clamp_ms(request.timeout.count()));
    if (!WinHttpSetTimeouts(req.get(), connect_ms, connect_ms, wait_ms, wait_ms)) throw error(GetLastError());
    // Like the libcurl client: a redirect is a response, not followed.
    DWORD redirect = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, &redirect, sizeof redirect);
    if (is_loopback_host(url.host)) {
      WINHTTP_PROXY_INFO direct{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
      WinHttpSetOption(req.get(), WINHTTP_OPTION_PROXY, &direct, sizeof direct);
    }

    for (const auto& [name, value] : request.headers) x.headers += widen(name) + L": " + widen(value) + L"\r\n";
    const bool has_body = !request.body.empty() || request.method == "POST";
    if (request.body.size() > 0xFFFFFFFFull)
      throw HttpError(HttpError::Kind::Other, what + "request body too large");
    x.body = request.body;
    const DWORD body_size = static_cast<DWORD>(x.body.size());
    if (!WinHttpSendRequest(req.get(), x.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : x.headers.c_str(),
                            x.headers.empty() ? 0 : static_cast<DWORD>(-1L),
                            has_body ? x.body.data() : WINHTTP_NO_REQUEST_DATA, has_body ? body_size : 0,
                            has_body ? body_size : 0, reinterpret_cast<DWORD_PTR>(&x)))
      throw error(GetLastError());
    await(deadline);

    auto limit_wait = [&] {
      const auto until = wait_bound();
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) throw HttpError(HttpError::Kind::Timeout, what + "timed out");
      DWORD ms = clamp_ms(left);
      WinHttpSetOption(req.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
      WinHttpSetOption(req.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
      return until;
    };
    {
      const auto until = limit_wait();
      if (!WinHttpReceiveResponse(req.get(), nullptr)) throw error(GetLastError());
      await(until);
    }

    HttpResponse response;
    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (!WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX))
      throw error(GetLastError());
    response.status = static_cast<long>(status);

    DWORD raw_size = 0;
    WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &raw_size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && raw_size > 0) {
      std::wstring raw(raw_size / sizeof(wchar_t) + 1, L'\0');
      if (WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                              &raw_size, WINHTTP_NO_HEADER_INDEX)) {
        raw.resize(raw_size / sizeof(wchar_t));
        response.headers = parse_headers(raw);
      }
    }

    if (request.method != "HEAD") {
      for (;;) {
        const auto until = limit_wait();
        if (!WinHttpReadData(req.get(), x.buf.data(), static_cast<DWORD>(x.buf.size()), nullptr))
          throw error(GetLastError());
        await(until);
        if (x.bytes == 0) break;
        response.body.append(x.buf.data(), x.bytes);
      }
    }
    return response;
  }

 private:
  std::unique_ptr<InternetHandle> session_;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client() { return std::make_unique<WinHttpClient>(); }

}  // namespace quillomat::sys
