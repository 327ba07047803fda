#include "webclient/link_phone.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/output.h"
#include "sys/fs.h"
#include "webclient/element_helpers.h"
#include "webclient/locators.h"
#include "webclient/page_scripts.h"
#include "webdriver/wait.h"

namespace quillomat::webclient {

using webdriver::Element;
using webdriver::Session;
using ojson = nlohmann::ordered_json;

namespace {

// How long each element of the flow may take to show: the page is loaded,
// so these are moments, not a start-up.
constexpr double kStepSeconds = 20.0;
// How long the page may take to show a code once the number is entered.
constexpr double kCodeWaitSeconds = 30.0;
// How often the code is read again while waiting for the link.
constexpr std::chrono::milliseconds kRereadInterval{500};
// The page's words an ending quotes, at most.
constexpr std::size_t kWordsLimit = 300;

// The bidi algorithm lays out a right-to-left page so that a reader who
// starts at its right edge meets the characters in the order of the
// document: the code's text is read as the document holds it. Sorting the
// characters by their position on the screen would swap the code's halves
// on such a page.
constexpr const char* kReadLinkPage = R"JS(
const [codeX, expiryX, refusedX, exclusion, doneX, inputX] = arguments;
const shownFirst = (xpath) =>
  matches(xpath).find((n) => n.nodeType === Node.ELEMENT_NODE && displayed(n)) || null;
const textOf = (el) => el.innerText || el.textContent || '';
// A page may draw the code one character a box: every shown match counts,
// in the document's order, but one inside another match is that one's.
const codeShown = matches(codeX).filter((n) => n.nodeType === Node.ELEMENT_NODE && displayed(n));
const codeEls = codeShown.filter((el) => !codeShown.some((o) => o !== el && o.contains(el)));
const expiry = shownFirst(expiryX);
const refused = noticeRead(refusedX, exclusion);
const inputs = matches(inputX);
const linked = matches(doneX).some(
  (n) => n.nodeType === Node.ELEMENT_NODE && displayed(n) && !inputs.includes(n));
return {
  code: codeEls.length ? codeEls.map((el) => visible(textOf(el))).join('') : null,
  codeShown: codeEls.length,
  expiry: expiry ? norm(textOf(expiry)) : null,
  refused: refused && !refused.error ? norm(textOf(refused)) : null,
  linked: linked,
};
)JS";

struct LinkRead {
  std::string code;  // the code's text as shown; empty: none shown
  int code_elements = 0;  // the shown matches it was read from
  std::string expiry;
  std::string refused;  // the words of the notice refusing the number
  bool linked = false;
};

std::string text_field(const webdriver::json& answer, const char* name) {
  const auto it = answer.find(name);
  return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

LinkRead read_link_page(Session& driver) {
  static const std::string script = page_script(kReadLinkPage);
  const webdriver::json answer = driver.execute_script(
      script, webdriver::json::array({xpath(Locator::PairingCode), xpath(Locator::PairingCodeExpiry),
                                      xpath(Locator::LinkPhoneRefused), locator_value(Locator::NoticeExclusion),
                                      xpath(Locator::LoginDone), xpath(Locator::LinkPhoneInput)}));
  if (!answer.is_object()) throw webdriver::ProtocolError("unexpected answer of the pairing code read: " + answer.dump());
  LinkRead r{text_field(answer, "code"), 0, text_field(answer, "expiry"), text_field(answer, "refused"),
             answer.value("linked", false)};
  if (const auto n = answer.find("codeShown"); n != answer.end() && n->is_number()) {
    r.code_elements = static_cast<int>(n->get<double>());
  }
  return r;
}

// What the page says, for an ending that has no notice to quote.
std::string page_words(Session& driver) {
  try {
    static const std::string script =
        page_script("return norm(document.body ? (document.body.innerText || '') : '');");
    const webdriver::json words = driver.execute_script(script, webdriver::json::array());
    if (!words.is_string()) return {};
    std::string text = words.get<std::string>();
    if (text.size() > kWordsLimit) {
      // Cut at a character's start.
      std::size_t cut = kWordsLimit;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text = text.substr(0, cut) + "...";
    }
    return text;
  } catch (const std::exception&) {
    return {};
  }
}

// A wait for one of the flow's elements that runs out names the element.
template <class Act>
auto needing(Locator locator, Act&& act) {
  try {
    return act();
  } catch (const LocatorMissing&) {
    throw;
  } catch (const webdriver::WaitTimeout&) {
    throw LocatorMissing(locator, missing_text(locator, kStepSeconds));
  }
}

// The code file is good only while a run keeps it in step with the page:
// however the wait ends, it goes.
class CodeFileRemover {
 public:
  explicit CodeFileRemover(std::filesystem::path path) : path_(std::move(path)) {}
  ~CodeFileRemover() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  CodeFileRemover(const CodeFileRemover&) = delete;
  CodeFileRemover& operator=(const CodeFileRemover&) = delete;

 private:
  std::filesystem::path path_;
};

// One report per code shown: the host shows the code anew each time.
void report_code(const JobContext& job, const std::string& code, const std::string& expiry, int renewal) {
  const std::string& path = job.id.PAIRING_CODE_PATH;
  sys::write_file_private(sys::u8path(path), code + "\n");
  progress().line("Pairing code: " + code);
  ojson event = {{"code", code},
                 {"shown", status::utc_timestamp(std::chrono::system_clock::now())},
                 {"path", path},
                 {"renewal", renewal}};
  if (!expiry.empty()) {
    event["lasts"] = expiry;
    if (const auto seconds = code_lifetime_seconds(expiry)) event["lasts_s"] = *seconds;
  }
  job.st.emit(status::Event::PairingCode, event);
}

// A run that ends without the link leaves the page as a run finds it: on
// the QR code, not halfway through the number's entry, whose box a later
// run could take for the chat list's search box.
void leave_unlinked(JobContext& job) {
  try {
    job.driver.save_screenshot(job.id.ERROR_PATH);
  } catch (const std::exception& e) {
    progress().line("Screenshot failed: " + describe(e));
  }
  try {
    job.driver.navigate(WEB_CLIENT_URL);
  } catch (const std::exception&) {
    // The next run navigates anyway.
  }
}

status::Ending unlinked(JobContext& job, status::Outcome outcome, const std::string& error) {
  progress().line("Login Check Timeout/Error: " + error);
  leave_unlinked(job);
  return {outcome, error};
}

}  // namespace

std::optional<std::string> pairing_code_of(std::string_view shown) {
  std::string chars;
  for (char c : shown) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) && b < 0x80) chars += static_cast<char>(std::toupper(b));
  }
  if (chars.size() != 8) return std::nullopt;
  return chars.substr(0, 4) + "-" + chars.substr(4);
}

std::optional<int> code_lifetime_seconds(std::string_view words) {
  std::string lower;
  for (char c : words) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(lower[i])) || (i > 0 && std::isdigit(static_cast<unsigned char>(lower[i - 1])))) {
      continue;
    }
    std::size_t end = i;
    long n = 0;
    while (end < lower.size() && std::isdigit(static_cast<unsigned char>(lower[end])) && n < 100000) {
      n = n * 10 + (lower[end++] - '0');
    }
    while (end < lower.size() && lower[end] == ' ') ++end;
    const std::string_view unit = std::string_view(lower).substr(end);
    const auto word_is = [&](std::string_view w) {
      return unit.starts_with(w) && (unit.size() == w.size() || !std::isalpha(static_cast<unsigned char>(unit[w.size()])));
    };
    for (std::string_view w : {"seconds", "second", "secs", "sec", "s"}) {
      if (word_is(w)) return static_cast<int>(n);
    }
    for (std::string_view w : {"minutes", "minute", "mins", "min", "m"}) {
      if (word_is(w)) return static_cast<int>(n * 60);
    }
  }
  return std::nullopt;
}

std::optional<status::Ending> link_by_phone(JobContext& job, double link_wait_seconds) {
  Session& driver = job.driver;
  needing(Locator::LinkPhoneButton, [&] {
    return safe_element_action(driver, job.pauses, xpath(Locator::LinkPhoneButton), ElementAction::Click, kStepSeconds);
  });
  Element input = needing(Locator::LinkPhoneInput,
                          [&] { return webdriver::wait_visible(driver, xpath(Locator::LinkPhoneInput), kStepSeconds); });
  // The box may come with a country's prefix in it; the number is given whole.
  using webdriver::Key;
  input.send_keys(webdriver::Actions().key_down(Key::Control).type("a").key_up(Key::Control).press(Key::Backspace));
  input.send_keys("+" + job.job.link_phone);
  needing(Locator::LinkPhoneNext, [&] {
    return safe_element_action(driver, job.pauses, xpath(Locator::LinkPhoneNext), ElementAction::Click, kStepSeconds);
  });

  LinkRead first;
  LinkRead last;
  try {
    first = webdriver::wait_until(kCodeWaitSeconds, "a pairing code", [&]() -> std::optional<LinkRead> {
      LinkRead r = read_link_page(driver);
      if (!r.refused.empty() || pairing_code_of(r.code)) return r;
      last = r;
      return std::nullopt;
    });
  } catch (const webdriver::WaitTimeout&) {
    const std::string words = page_words(driver);
    // What the locator found, when it found something that is no code.
    std::string found;
    if (last.code_elements > 0) {
      std::string text = last.code.size() > 60 ? last.code.substr(0, 60) + "..." : last.code;
      found = " (" + std::string(locator_name(Locator::PairingCode)) + " matched " +
              std::to_string(last.code_elements) + " shown element" + (last.code_elements == 1 ? "" : "s") +
              ", reading \"" + text + "\", which is no code of 8 letters and digits)";
    }
    status::Ending ending = unlinked(job, status::Outcome::NoPairingCode,
                                     missing_text(Locator::PairingCode, kCodeWaitSeconds) + found +
                                         "; the page shows: " + (words.empty() ? std::string("nothing") : words));
    ending.locator = locator_name(Locator::PairingCode);
    return ending;
  }
  if (!first.refused.empty()) {
    return unlinked(job, status::Outcome::PhoneRefused,
                    "the page refused the number +" + job.job.link_phone + ": " + first.refused);
  }

  std::filesystem::create_directories(sys::u8path(job.storage_dir));
  const CodeFileRemover remover(sys::u8path(job.id.PAIRING_CODE_PATH));
  std::string shown = *pairing_code_of(first.code);
  report_code(job, shown, first.expiry, 0);
  progress().line("Waiting for login...");
  int renewals = 0;
  auto next_read = std::chrono::steady_clock::now() + kRereadInterval;
  try {
    webdriver::wait_until(link_wait_seconds, "the pairing code to be entered", [&]() -> std::optional<bool> {
      if (std::chrono::steady_clock::now() < next_read) return std::nullopt;
      const LinkRead r = read_link_page(driver);
      next_read = std::chrono::steady_clock::now() + kRereadInterval;
      if (r.linked) return true;
      if (const auto code = pairing_code_of(r.code); code && *code != shown) {
        shown = *code;
        report_code(job, shown, r.expiry, ++renewals);
      }
      return std::nullopt;
    });
  } catch (const webdriver::WaitTimeout& e) {
    job.st.emit(status::Event::Login, {{"state", "timed_out"}});
    return unlinked(job, status::Outcome::LoginRequired, describe(e));
  }
  return std::nullopt;
}

}  // namespace quillomat::webclient
