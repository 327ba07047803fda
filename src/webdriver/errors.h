#pragma once
// Typed WebDriver failures. Transport failures (sys::HttpError) are a kind of
// their own: they say nothing about the page.

#include <string>

#include <exception>

#include "sys/error.h"

namespace quillomat::webdriver {

// The W3C WebDriver error codes (the W3C WebDriver standard, "Errors").
enum class WdCode {
  DetachedShadowRoot,
  ElementClickIntercepted,
  ElementNotInteractable,
  InsecureCertificate,
  InvalidArgument,
  InvalidCookieDomain,
  InvalidElementState,
  InvalidSelector,
  InvalidSessionId,
  JavascriptError,
  MoveTargetOutOfBounds,
  NoSuchAlert,
  NoSuchCookie,
  NoSuchElement,
  NoSuchFrame,
  NoSuchShadowRoot,
  NoSuchWindow,
  ScriptTimeout,
  SessionNotCreated,
  StaleElementReference,
  Timeout,
  UnableToCaptureScreen,
  UnableToSetCookie,
  UnexpectedAlertOpen,
  UnknownCommand,
  UnknownError,
  UnknownMethod,
  UnsupportedOperation,
  Unrecognized,  // an error string outside the table, kept verbatim
};

// The code for a W3C error string ("no such element" -> NoSuchElement).
WdCode wd_code_from_string(const std::string& error);
const char* wd_code_name(WdCode code);

// An error answered by ChromeDriver in the W3C form.
class WebDriverError : public Error {
 public:
  WebDriverError(WdCode code, std::string error, std::string message, long http_status);
  WdCode code() const { return code_; }
  const std::string& error_string() const { return error_; }
  const std::string& message() const { return message_; }
  long http_status() const { return http_status_; }

 private:
  WdCode code_;
  std::string error_;
  std::string message_;
  long http_status_;
};

// A response that is not WebDriver's JSON (an HTML error page, a body
// without "value"): the peer is not behaving as a WebDriver server.
class ProtocolError : public Error {
 public:
  using Error::Error;
};

// A wait of the tool's own ran out (wait helper, readiness loops).
class WaitTimeout : public Error {
 public:
  using Error::Error;
};

inline bool is_stale(const std::exception& e) {
  auto* wd = dynamic_cast<const WebDriverError*>(&e);
  return wd && wd->code() == WdCode::StaleElementReference;
}

// Both the tool's own waits and WebDriver's "timeout" (a page load).
inline bool is_timeout(const std::exception& e) {
  if (dynamic_cast<const WaitTimeout*>(&e)) return true;
  auto* wd = dynamic_cast<const WebDriverError*>(&e);
  return wd && wd->code() == WdCode::Timeout;
}

// Whether a failure leaves the browser beyond asking: the page may or may
// not have done what the failed command asked, and no later command can
// tell. A transport failure is the driver gone, or the browser frozen
// when the command's bound ran out; a tab whose renderer died is the page
// crashed, its browser alive.
enum class LostContact { No, BrowserGone, BrowserFrozen, DriverGone, PageCrashed };
LostContact lost_contact(const std::exception& e);

}  // namespace quillomat::webdriver
