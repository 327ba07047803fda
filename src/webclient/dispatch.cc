#include <chrono>
#include <filesystem>
#include <optional>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "core/json_input.h"
#include "core/output.h"
#include "core/status.h"
#include "core/unicode.h"
#include "webdriver/errors.h"
#include "webdriver/page_reads.h"
#include "webdriver/wait.h"
#include "sys/fs.h"
#include "sys/http.h"
#include "sys/readable_file.h"
#include "sys/signals.h"
#include "webclient/element_helpers.h"
#include "webclient/elsewhere.h"
#include "webclient/file_paste.h"
#include "webclient/locators.h"
#include "webclient/mime.h"
#include "webclient/page_scripts.h"
#include "webclient/pauses.h"
#include "webclient/phases.h"
#include "webclient/send_record.h"
#include "webclient/send_status.h"

namespace quillomat::webclient {

using webdriver::Element;
using webdriver::json;
using webdriver::Key;
using webdriver::Session;

namespace {

constexpr double kComposerWaitSeconds = 25.0;
constexpr double kPreviewWaitSeconds = 15.0;
constexpr double kCaptionBoxSeconds = 3.0;
constexpr double kSendButtonSeconds = 5.0;
constexpr int kDisappearChecks = 10;

class DispatchError : public Error {
 public:
  using Error::Error;
};

void paste_text(Session& driver, const std::string& text, const Element& target) {
  run_checked_script(driver, JS_PASTE_TEXT, json::array({text, target.to_json(), false, locator_value(Locator::Content)}));
}

// The paste, unless the box holds something (then false, and nothing was
// pasted): the usual empty box costs one script instead of a check and a
// paste.
bool paste_text_into_empty(Session& driver, const std::string& text, const Element& box) {
  const json result =
      driver.execute_script(JS_PASTE_TEXT, json::array({text, box.to_json(), true, locator_value(Locator::Content)}));
  if (result.is_object() && result.value("holds", false)) return false;
  require_script_success(result);
  return true;
}

int count_outgoing(Session& driver) {
  try {
    return static_cast<int>(webdriver::count_matches(driver, xpath(Locator::Outgoing)));
  } catch (const std::exception&) {
    return 0;
  }
}

// `box` is the element or an XPath that finds it.
std::optional<bool> holds_content(Session& driver, const json& box) {
  const json result = driver.execute_script(JS_HOLDS_CONTENT, json::array({box, locator_value(Locator::Content)}));
  if (result.is_boolean()) return result.get<bool>();
  if (result.is_null()) return std::nullopt;
  require_script_success(result);
  throw PageScriptError("unexpected answer of the content check: " + result.dump());
}

// The client keeps an unsent draft with its chat: a run killed between its
// paste and its Enter, or text a person typed, would go out glued to this
// paste. Select-all and Backspace are what the editor itself understands;
// a box that holds nothing is not sent them.
void empty_box(Session& driver, Element& box, const std::string& what) {
  if (!holds_content(driver, box.to_json()).value_or(true)) return;
  box.send_keys(webdriver::Actions().key_down(Key::Control).type("a").key_up(Key::Control).press(Key::Backspace));
  if (holds_content(driver, box.to_json()).value_or(false)) {
    throw DispatchError("the " + what + " could not be emptied of what it holds");
  }
}

// A paste that the page ignored leaves the composer empty; Enter would then
// send nothing while the run reported a sent text. The same read counts the
// chat's outgoing messages, the last count before the Enter: a chat whose
// earlier messages show late has shown more of them by now.
// The message's place among the chat's outgoing messages of its text, from
// the page's answer of sameText; none for a blank text or another answer.
SentPlace place_from(const json& same) {
  SentPlace place;
  if (!same.is_array() || same.size() != 2 || !same[0].is_number() || !same[1].is_string()) return place;
  // The page's count: one out of range is no place at all.
  const auto count = core::json_whole_number(same[0], 0, std::numeric_limits<int>::max());
  if (!count) return place;
  place.same_before = static_cast<int>(*count);
  // Its digest is the journal's to take, for a keyed send only.
  place.shown_text = same[1].get<std::string>();
  return place;
}

// What shows of a message in its bubble: its text (a file's caption), else
// the file's name.
std::string shown_as(const Job& job) {
  if (!job.text.empty() || job.kind != Job::Kind::SendFile) return job.text;
  return sys::path_text(sys::u8path(job.file).filename());
}

int require_composer_content(Session& driver, const std::string& text, SentPlace& place) {
  static const std::string script = page_script(R"JS(
try {
  // Looked up anew: the client may have re-rendered it.
  const box = first(arguments[0]);
  if (!box) return null;
  return [holdsContent(box, arguments[2]), countMatches(arguments[1]), sameText(arguments[3], arguments[4])];
} catch (e) {
  return errorText(e);
}
)JS");
  const json result = driver.execute_script(
      script, json::array({xpath(Locator::Msg), xpath(Locator::Outgoing), locator_value(Locator::Content),
                           xpath(Locator::OutgoingBubble), text}));
  if (result.is_null()) throw DispatchError("the composer is gone after the paste");
  if (!result.is_array() || result.size() != 3 || !result[0].is_boolean() ||
      !core::json_whole_number(result[1], std::numeric_limits<int>::min(), std::numeric_limits<int>::max())) {
    require_script_success(result);
    throw PageScriptError("unexpected answer of the content check: " + result.dump());
  }
  if (!result[0].get<bool>()) throw DispatchError("the composer did not take the pasted text");
  place = place_from(result[2]);
  return static_cast<int>(*core::json_whole_number(result[1], std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

status::Ending send_text(JobContext& job, Element& msg_box) {
  Session& driver = job.driver;
  SendRecord& record = *job.record;
  try {
    record.pending();
    progress().flushed("Pasting text message via ClipboardEvent...");
    PauseFor box;
    box.element = msg_box;
    try {
      msg_box.click();
      job.pauses.take(driver, Pause::ComposerClick, box);
    } catch (const std::exception&) {
    }
    if (!paste_text_into_empty(driver, job.job.text, msg_box)) {
      empty_box(driver, msg_box, "composer");
      paste_text(driver, job.job.text, msg_box);
    }
    job.pauses.take(driver, Pause::TextPaste, box);
    SentPlace place;
    job.outgoing_before = require_composer_content(driver, job.job.text, place);
    record.place(place);
    // A stop request waits until the Enter and its marker agree.
    const sys::InterruptShield shield;
    record.in_flight();
    driver.perform(webdriver::Actions().press(Key::Enter));
    if (job.sent_out) job.sent_out();
    record.dispatched();
    progress().line("Text Sent.");
    record.mark();
    return record.sent();
  } catch (const std::exception& e) {
    progress().line("Text Error: " + describe(e));
    return record.failed(e);
  }
}

void caption_fallback(Session& driver, Pauses& pauses, const std::string& message, const std::exception& e) {
  progress().flushed("Caption Box Error: " + describe(e) + ". Global caption fallback...");
  try {
    Element focused = driver.active_element();
    paste_text(driver, message, focused);
    pauses.take(driver, Pause::CaptionFallback, {});
  } catch (const std::exception& fallback) {
    progress().flushed("Global caption fallback failed: " + describe(fallback));
  }
}

void paste_caption(Session& driver, Pauses& pauses, const std::string& message) {
  std::optional<Element> caption_box;
  try {
    caption_box = safe_element_action(driver, pauses, xpath(Locator::Caption), ElementAction::Click, kCaptionBoxSeconds);
    progress().flushed("Pasting caption via ClipboardEvent...");
  } catch (const std::exception& e) {
    caption_fallback(driver, pauses, message, e);
    return;
  }
  bool pasted = false;
  try {
    pasted = paste_text_into_empty(driver, message, *caption_box);
  } catch (const std::exception& e) {
    caption_fallback(driver, pauses, message, e);
    return;
  }
  if (!pasted) {
    // Outside the fallback's reach: it would paste behind what the box
    // holds, so a box that cannot be emptied ends the file send.
    empty_box(driver, *caption_box, "caption box");
    try {
      paste_text(driver, message, *caption_box);
    } catch (const std::exception& e) {
      caption_fallback(driver, pauses, message, e);
      return;
    }
  }
  PauseFor box;
  box.element = *caption_box;
  pauses.take(driver, Pause::CaptionPaste, box);
}

void click_send(Session& driver, Pauses& pauses) {
  bool dispatched = false;
  try {
    safe_element_action(driver, pauses, xpath(Locator::Send), ElementAction::Click, kSendButtonSeconds);
    dispatched = true;
  } catch (const std::exception& e) {
    progress().line("Send button click failed: " + describe(e) + ". Trying fallback...");
  }
  if (dispatched) return;
  try {
    std::vector<Element> buttons = driver.find_elements(xpath(Locator::Send));
    if (!buttons.empty()) buttons.front().send_key(Key::Enter);
  } catch (const std::exception& e) {
    progress().line("Fallback send failed: " + describe(e));
  }
}

// The preview closes once the client has taken the file.
bool send_button_disappeared(Session& driver, Pauses& pauses) {
  for (int check = 0; check < kDisappearChecks; ++check) {
    pauses.take(driver, Pause::SendButtonCheck, {});
    if (driver.find_elements(xpath(Locator::Send)).empty()) return true;
  }
  return false;
}

void write_page_dump(const SessionIdentity& id, const std::string& source) {
  try {
    sys::write_file_atomic(sys::u8path(id.ERROR_DOM_PATH), source);
  } catch (const std::exception&) {
  }
}

void write_error_artefacts(Session& driver, const SessionIdentity& id) {
  try {
    driver.save_screenshot(id.ERROR_PATH);
  } catch (const std::exception&) {
  }
  std::string source;
  try {
    source = driver.page_source();
  } catch (const std::exception&) {
  }
  write_page_dump(id, source);
}

status::Ending send_file(JobContext& job, Element& msg_box) {
  Session& driver = job.driver;
  SendRecord& record = *job.record;
  const Job& message = job.job;
  const std::filesystem::path path = std::filesystem::absolute(sys::u8path(message.file));
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // Without a line the host would wait for a send that cannot come.
    const std::string error = message.file + " does not exist";
    progress().line("File Error: " + error);
    return {status::Outcome::NotSent, error};
  }

  try {
    const std::string name = sys::path_text(path.filename());
    const std::string content_type = guess_content_type(name);
    // Read before anything is pasted: an unreadable file, a directory or an
    // endless device ends here, and a pipe is copied (the browser reads a
    // path, and a pipe can be read only once).
    job.sent_file =
        sys::open_readable_file(path, std::filesystem::absolute(sys::u8path(job.storage_dir)), STREAM_FILE_LIMITS);

    record.pending();
    progress().line("Pasting file via ClipboardEvent...");
    try {
      msg_box.click();
      PauseFor box;
      box.element = msg_box;
      job.pauses.take(driver, Pause::FileComposerClick, box);
    } catch (const std::exception&) {
    }
    // The client carries the composer's text into the file's caption.
    empty_box(driver, msg_box, "composer");
    paste_file(driver, job.sent_file.path(), name, content_type, msg_box);

    progress().line("Waiting for preview...");
    try {
      webdriver::wait_present(driver, xpath(Locator::Send), kPreviewWaitSeconds);
    } catch (const webdriver::WaitTimeout&) {
      throw LocatorMissing(Locator::Send, missing_text(Locator::Send, kPreviewWaitSeconds));
    }

    if (!message.text.empty()) {
      paste_caption(driver, job.pauses, message.text);
    } else {
      // Without a caption of its own the file would carry whatever the box
      // holds.
      std::vector<Element> caption_boxes = driver.find_elements(xpath(Locator::Caption));
      if (!caption_boxes.empty()) empty_box(driver, caption_boxes.front(), "caption box");
    }

    // From the click on, a stop request waits until the marker is written.
    const sys::InterruptShield shield;
    progress().line("Dispatching...");
    record.in_flight();
    click_send(driver, job.pauses);
    if (job.sent_out) job.sent_out();

    progress().line("Waiting for send button to disappear...");
    const bool disappeared = send_button_disappeared(driver, job.pauses);
    record.dispatched();
    if (disappeared) {
      progress().line("File Dispatched and Sent.");
    } else {
      progress().line("Send button did not disappear, but proceeding.");
    }
    record.mark();
    return record.sent();
  } catch (const std::exception& e) {
    progress().line("File Error: " + describe(e));
    status::Ending ending = record.failed(e);
    // A browser that is gone or frozen yields no artefacts, only two more
    // command timeouts; the emptied dump keeps an older one from standing
    // for this failure.
    if (webdriver::lost_contact(e) == webdriver::LostContact::No) {
      write_error_artefacts(driver, job.id);
    } else {
      write_page_dump(job.id, "");
    }
    return ending;
  }
}

// What the page shows as the dispatch begins, read at one instant: in one
// script what would otherwise take four commands.
struct DispatchRead {
  NoticeRead notice;
  NoticeRead elsewhere;  // the client is open in another window
  NoticeRead restriction;
  std::optional<webdriver::ElementState> composer;
  int outgoing = 0;  // messages sent in the chat so far
  SentPlace place;   // of the message to send, among those of its text
};

// Nothing until the composer or a notice is there.
std::optional<DispatchRead> read_dispatch_state(Session& driver, const std::string& text) {
  static const std::string script = page_script(R"JS(
const arrived = matchState(arguments[0]);
if (arrived === null) return null;
if (!arrived[0]) return [arrived];
return [arrived, noticeRead(arguments[1], arguments[5]), matchState(arguments[2]), countMatches(arguments[3]),
        noticeRead(arguments[4], arguments[5]), noticeRead(arguments[6], arguments[5]),
        sameText(arguments[7], arguments[8])];
)JS");
  const std::string waited_for = xpath(Locator::DispatchWait);
  const json answer = driver.execute_script(
      script, json::array({waited_for, xpath(Locator::Invalid), xpath(Locator::Msg), xpath(Locator::Outgoing),
                           xpath(Locator::OpenElsewhere), locator_value(Locator::NoticeExclusion),
                           xpath(Locator::Restriction), xpath(Locator::OutgoingBubble), text}));
  if (answer.is_null()) return std::nullopt;
  const auto unexpected = [&] {
    return webdriver::ProtocolError("unexpected answer of the composer read: " + answer.dump());
  };
  if (!answer.is_array() || answer.empty()) throw unexpected();
  if (!webdriver::match_state_from(driver, answer[0], waited_for)) return std::nullopt;
  if (answer.size() != 7 || !core::json_whole_number(answer[3], std::numeric_limits<int>::min(), std::numeric_limits<int>::max())) throw unexpected();
  return DispatchRead{notice_read_from(driver, answer[1]), notice_read_from(driver, answer[4]),
                      notice_read_from(driver, answer[5]),
                      webdriver::match_state_from(driver, answer[2], xpath(Locator::Msg)),
                      static_cast<int>(*core::json_whole_number(answer[3], std::numeric_limits<int>::min(), std::numeric_limits<int>::max())),
                      place_from(answer[6])};
}

// The composer (or a notice) is what a chat shows; one that never shows is
// the composer the page lacks, whatever else the wait looked for.
DispatchRead wait_for_composer(Session& driver, const std::string& text) {
  try {
    return webdriver::wait_until(kComposerWaitSeconds, "the composer",
                                 [&] { return read_dispatch_state(driver, text); });
  } catch (const webdriver::WaitTimeout&) {
    throw LocatorMissing(Locator::Msg, missing_text(Locator::Msg, kComposerWaitSeconds, {Locator::Invalid}));
  }
}

Element wait_composer_clickable(Session& driver) {
  try {
    return webdriver::wait_clickable(driver, xpath(Locator::Msg), kComposerWaitSeconds);
  } catch (const webdriver::WaitTimeout&) {
    throw LocatorMissing(Locator::Msg, "no clickable match for msg_xpath (the composer) within " +
                                           std::to_string(static_cast<int>(kComposerWaitSeconds)) + " s");
  }
}

}  // namespace

Flow run_dispatch(JobContext& job) {
  Session& driver = job.driver;
  progress().line("Waiting for chat composer box...");
  // A file's place is taken here, its last read of the chat before the send.
  DispatchRead first = wait_for_composer(driver, job.job.kind == Job::Kind::SendFile ? shown_as(job.job) : "");
  if (auto restricted = handle_restriction(driver, first.restriction, job.id.ERROR_PATH)) return Flow::end(*restricted);
  if (auto invalid = handle_notice(driver, first.notice, job.id.ERROR_PATH)) return Flow::end(*invalid);
  if (first.elsewhere.notice) return meets_open_elsewhere(job);
  const bool ready = first.composer && first.composer->displayed && first.composer->enabled;
  Element msg_box = ready ? first.composer->element : wait_composer_clickable(driver);
  job.outgoing_before = ready ? first.outgoing : count_outgoing(driver);
  if (!job.job.sends()) return Flow::next_step();

  if (job.job.kind == Job::Kind::SendFile) job.record->place(first.place);
  if (job.record->key_pending()) {
    if (auto settled = job.record->settle_pending(driver)) return Flow::end(*settled);
  }
  if (job.admit) {
    // A group's sends count apart from a number of the same digits.
    if (auto held = job.admit(job.job.group.empty() ? job.job.phone : "group:" + job.job.group)) return Flow::end(*held);
  }
  return Flow::decided(job.job.kind == Job::Kind::SendFile ? send_file(job, msg_box) : send_text(job, msg_box));
}

}  // namespace quillomat::webclient
