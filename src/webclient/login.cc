#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/output.h"
#include "core/status.h"
#include "webdriver/errors.h"
#include "webdriver/page_reads.h"
#include "webdriver/wait.h"
#include "sys/fs.h"
#include "webclient/element_helpers.h"
#include "webclient/elsewhere.h"
#include "webclient/link_phone.h"
#include "webclient/locators.h"
#include "webclient/page_scripts.h"
#include "webclient/pauses.h"
#include "webclient/phases.h"
#include "webclient/qr_image.h"

namespace quillomat::webclient {

using webdriver::Element;
using webdriver::Session;

namespace {

constexpr double kScanWaitSeconds = 120.0;
// How often the canvas is compared while waiting for the scan; each
// comparison costs a screenshot round trip.
constexpr std::chrono::milliseconds kQrRecheckInterval{1000};

// One event per export: the host shows the picture anew each time.
void export_qr(status::Run& st, const std::string& png, const std::string& qr_path, int renewal) {
  export_qr_image(png, qr_path);
  st.emit(status::Event::Qr, {{"path", qr_path}, {"renewal", renewal}});
}

void emit_login(status::Run& st, const char* state) { st.emit(status::Event::Login, {{"state", state}}); }

// The scan wait ran out: the host must show the code and run again.
class ScanTimeout : public webdriver::WaitTimeout {
 public:
  using WaitTimeout::WaitTimeout;
};

// Keeps the exported picture in step with the canvas while the user has not
// scanned: the client renews the code, and a stale picture cannot be used.
class QrWatcher {
 public:
  QrWatcher(status::Run& st, Session& driver, Element canvas, std::string png, std::string qr_path)
      : st_(st),
        driver_(driver), canvas_(std::move(canvas)), png_(std::move(png)), qr_path_(std::move(qr_path)),
        next_check_(std::chrono::steady_clock::now() + kQrRecheckInterval) {}

  void poll() {
    auto now = std::chrono::steady_clock::now();
    if (now < next_check_) return;
    std::optional<std::string> png = current_png();
    next_check_ = std::chrono::steady_clock::now() + kQrRecheckInterval;
    if (!png || *png == png_) return;
    export_qr(st_, *png, qr_path_, ++renewals_);
    png_ = std::move(*png);
  }

 private:
  // The canvas as it is now, or nothing while the page has none (it may be
  // re-rendering, or the scan has just gone through).
  std::optional<std::string> current_png() {
    try {
      return canvas_.screenshot_png();
    } catch (const std::exception&) {
    }
    try {
      canvas_ = driver_.find_element(xpath(Locator::Canvas));
      return canvas_.screenshot_png();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  status::Run& st_;
  Session& driver_;
  Element canvas_;
  std::string png_;
  std::string qr_path_;
  std::chrono::steady_clock::time_point next_check_;
  int renewals_ = 0;
};

// The exported code is good only while a run keeps it in step with the page:
// however the wait for the scan ends, the image goes, so a host never shows
// a code that has expired or has been used.
class QrImageRemover {
 public:
  explicit QrImageRemover(std::filesystem::path path) : path_(std::move(path)) {}
  ~QrImageRemover() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  QrImageRemover(const QrImageRemover&) = delete;
  QrImageRemover& operator=(const QrImageRemover&) = delete;

 private:
  std::filesystem::path path_;
};

void wait_for_scan(Session& driver, QrWatcher& watcher) {
  try {
    webdriver::wait_until(kScanWaitSeconds, "the QR code to be scanned", [&]() -> std::optional<bool> {
      try {
        driver.find_element(xpath(Locator::LoginDone));
        return true;
      } catch (const webdriver::WebDriverError& e) {
        if (e.code() != webdriver::WdCode::NoSuchElement) throw;
      }
      watcher.poll();
      return std::nullopt;
    });
  } catch (const webdriver::WaitTimeout& e) {
    throw ScanTimeout(e.what());
  }
}

std::optional<status::Ending> invalid_number(Session& driver, const SessionIdentity& id) {
  return check_invalid_number(driver, xpath(Locator::Invalid), id.ERROR_PATH);
}

struct LoginRead {
  webdriver::ElementState first;
  NoticeRead notice;
  NoticeRead elsewhere;  // the client is open in another window
  NoticeRead restriction;
};

// The first match of the state locator with its tag, and the checks for
// the notices, in one read of the page.
std::optional<LoginRead> read_login_state(Session& driver) {
  static const std::string script = page_script(R"JS(
const state = matchState(arguments[0]);
if (state === null) return null;
return [state, state[0] ? noticeRead(arguments[1], arguments[3]) : null,
        state[0] ? noticeRead(arguments[2], arguments[3]) : null,
        state[0] ? noticeRead(arguments[4], arguments[3]) : null];
)JS");
  const std::string state = xpath(Locator::Combined);
  const webdriver::json answer = driver.execute_script(
      script, webdriver::json::array({state, xpath(Locator::Invalid), xpath(Locator::OpenElsewhere),
                                      locator_value(Locator::NoticeExclusion), xpath(Locator::Restriction)}));
  if (answer.is_null()) return std::nullopt;
  if (!answer.is_array() || answer.size() != 4) {
    throw webdriver::ProtocolError("unexpected answer of the login state read: " + answer.dump());
  }
  auto first = webdriver::match_state_from(driver, answer[0], state);
  if (!first) return std::nullopt;
  return LoginRead{*first, notice_read_from(driver, answer[1]), notice_read_from(driver, answer[2]),
                   notice_read_from(driver, answer[3])};
}

// A logged-in page always shows the chat list's search box; a page that
// shows no login state at all lacks that first.
LoginRead wait_for_login_state(Session& driver) {
  try {
    return webdriver::wait_until(LOGIN_STATE_WAIT_SECONDS, "a login state", [&] { return read_login_state(driver); });
  } catch (const webdriver::WaitTimeout&) {
    throw LocatorMissing(Locator::Search, missing_text(Locator::Search, LOGIN_STATE_WAIT_SECONDS,
                                                       {Locator::Msg, Locator::Canvas, Locator::Invalid}));
  }
}

Flow check_login(JobContext& job) {
  Session& driver = job.driver;
  const SessionIdentity& id = job.id;
  LoginRead first = wait_for_login_state(driver);
  Element state = first.first.element;
  std::string tag = first.first.tag;
  if (auto restricted = handle_restriction(driver, first.restriction, id.ERROR_PATH)) return Flow::end(*restricted);
  if (auto invalid = handle_notice(driver, first.notice, id.ERROR_PATH)) return Flow::end(*invalid);
  if (first.elsewhere.notice) return meets_open_elsewhere(job);

  if (tag == "canvas") {
    progress().line("Canvas detected. Waiting for it to settle...");
    job.pauses.take(driver, Pause::CanvasSettle, {});
    try {
      state = driver.find_element(xpath(Locator::Combined));
    } catch (const webdriver::WebDriverError& e) {
      if (e.code() != webdriver::WdCode::NoSuchElement) throw;
      throw LocatorMissing(Locator::Search, missing_text(Locator::Search) + " once the canvas had settled, nor for " +
                                                "msg_xpath, canvas_xpath or invalid_xpath");
    }
    tag = state.tag_name();
    if (auto invalid = invalid_number(driver, id)) return Flow::end(*invalid);
  }

  if (tag == "canvas" && job.job.kind == Job::Kind::LinkByCode) {
    if (auto unlinked = link_by_phone(job, kScanWaitSeconds)) return Flow::end(*unlinked);
    emit_login(job.st, "linked");
    progress().line("Login successful.");
    if (auto invalid = invalid_number(driver, id)) return Flow::end(*invalid);
  } else if (tag == "canvas") {
    progress().line("QR Scan Required. Please scan the QR code in the browser.");
    std::filesystem::create_directories(sys::u8path(job.storage_dir));
    const QrImageRemover remover(sys::u8path(id.QR_PATH));
    std::string png = state.screenshot_png();
    export_qr(job.st, png, id.QR_PATH, 0);
    progress().line("Waiting for login...");
    QrWatcher watcher(job.st, driver, state, std::move(png), id.QR_PATH);
    wait_for_scan(driver, watcher);
    emit_login(job.st, "scanned");
    if (auto invalid = invalid_number(driver, id)) return Flow::end(*invalid);
    progress().line("Login successful.");
  } else {
    // The first read checked for the notice a moment ago, and nothing has
    // been done to the page since.
    emit_login(job.st, "logged_in");
  }

  sys::write_file_served(sys::u8path(id.LOGIN_SUCCESS_PATH), "success");
  if (job.job.logs_in_only()) {
    progress().line("Session initialized successfully.");
    return Flow::end({status::Outcome::Initialized});
  }
  return Flow::next_step();
}

}  // namespace

Flow run_login_check(JobContext& job) {
  progress().line("Checking login status...");
  status::Ending failed;
  try {
    return check_login(job);
  } catch (const std::exception& e) {
    progress().line("Login Check Timeout/Error: " + describe(e));
    if (dynamic_cast<const ScanTimeout*>(&e)) {
      emit_login(job.st, "timed_out");
      failed = {status::Outcome::LoginRequired, describe(e)};
    } else {
      failed = {status::failure_outcome(status::SendStage::NotStarted, false, job.job.sends()), describe(e)};
    }
    if (const auto locator = missing_locator(e)) failed.locator = locator_name(*locator);
  }
  try {
    job.driver.save_screenshot(job.id.ERROR_PATH);
  } catch (const std::exception& e) {
    // Left to the run's guard, with the outcome decided above.
    throw status::DecidedFailure(std::move(failed), e.what());
  }
  return Flow::end(std::move(failed));
}

}  // namespace quillomat::webclient
