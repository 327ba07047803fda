#include "webdriver/errors.h"

#include <iterator>
#include <string_view>

#include "sys/http.h"

namespace quillomat::webdriver {
namespace {

struct CodeName {
  WdCode code;
  const char* name;
};

// The one table of W3C error strings (the W3C WebDriver standard, "Errors").
constexpr CodeName kCodes[] = {
    {WdCode::DetachedShadowRoot, "detached shadow root"},
    {WdCode::ElementClickIntercepted, "element click intercepted"},
    {WdCode::ElementNotInteractable, "element not interactable"},
    {WdCode::InsecureCertificate, "insecure certificate"},
    {WdCode::InvalidArgument, "invalid argument"},
    {WdCode::InvalidCookieDomain, "invalid cookie domain"},
    {WdCode::InvalidElementState, "invalid element state"},
    {WdCode::InvalidSelector, "invalid selector"},
    {WdCode::InvalidSessionId, "invalid session id"},
    {WdCode::JavascriptError, "javascript error"},
    {WdCode::MoveTargetOutOfBounds, "move target out of bounds"},
    {WdCode::NoSuchAlert, "no such alert"},
    {WdCode::NoSuchCookie, "no such cookie"},
    {WdCode::NoSuchElement, "no such element"},
    {WdCode::NoSuchFrame, "no such frame"},
    {WdCode::NoSuchShadowRoot, "no such shadow root"},
    {WdCode::NoSuchWindow, "no such window"},
    {WdCode::ScriptTimeout, "script timeout"},
    {WdCode::SessionNotCreated, "session not created"},
    {WdCode::StaleElementReference, "stale element reference"},
    {WdCode::Timeout, "timeout"},
    {WdCode::UnableToCaptureScreen, "unable to capture screen"},
    {WdCode::UnableToSetCookie, "unable to set cookie"},
    {WdCode::UnexpectedAlertOpen, "unexpected alert open"},
    {WdCode::UnknownCommand, "unknown command"},
    {WdCode::UnknownError, "unknown error"},
    {WdCode::UnknownMethod, "unknown method"},
    {WdCode::UnsupportedOperation, "unsupported operation"},
};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The message without a stack trace that some clients and drivers append
// ("...\nStacktrace:\n#0 0x..."); ChromeDriver's W3C answers carry it in a
// field of its own, which the decoder does not keep.
std::string strip_stacktrace(const std::string& message) {
  std::string_view m(message);
  auto pos = m.find("Stacktrace:");
  if (pos != std::string_view::npos) m = m.substr(0, pos);
  return std::string(trim(m));
}

// One line for a progress message: "{error}: {message}" with the message's
// lines joined, ChromeDriver's "(Session info: chrome=...)" lines left out.
std::string summary(const std::string& error, const std::string& message) {
  std::string joined;
  std::string_view rest(message);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || starts_with(line, "(Session info:")) continue;
    if (!joined.empty()) joined += "; ";
    joined.append(line);
  }
  if (joined.empty()) return error.empty() ? std::string("unknown error") : error;
  if (error.empty() || starts_with(joined, error)) return joined;
  return error + ": " + joined;
}

}  // namespace

WdCode wd_code_from_string(const std::string& error) {
  for (const auto& entry : kCodes)
    if (error == entry.name) return entry.code;
  return WdCode::Unrecognized;
}

const char* wd_code_name(WdCode code) {
  for (const auto& entry : kCodes)
    if (entry.code == code) return entry.name;
  return "unrecognized error";
}

WebDriverError::WebDriverError(WdCode code, std::string error, std::string message, long http_status)
    : Error(summary(error, strip_stacktrace(message))),
      code_(code),
      error_(std::move(error)),
      message_(strip_stacktrace(message)),
      http_status_(http_status) {}

LostContact lost_contact(const std::exception& e) {
  if (auto* http = dynamic_cast<const sys::HttpError*>(&e)) {
    return http->kind() == sys::HttpError::Kind::Timeout ? LostContact::BrowserFrozen : LostContact::DriverGone;
  }
  auto* wd = dynamic_cast<const WebDriverError*>(&e);
  if (!wd) return LostContact::No;
  if (wd->code() == WdCode::InvalidSessionId || wd->code() == WdCode::NoSuchWindow) return LostContact::BrowserGone;
  // The tab's renderer died (crashed, or killed for its memory): the
  // browser lives on, the page is gone.
  for (const char* sign : {"tab crashed", "page crash"}) {
    if (wd->message().find(sign) != std::string::npos) return LostContact::PageCrashed;
  }
  // ChromeDriver reports a vanished browser as "unknown error" with one of
  // these in its message.
  for (const char* sign : {"disconnected", "chrome not reachable", "session deleted", "not connected to DevTools",
                           "target window already closed", "browser has closed"}) {
    if (wd->message().find(sign) != std::string::npos) return LostContact::BrowserGone;
  }
  return LostContact::No;
}

}  // namespace quillomat::webdriver
