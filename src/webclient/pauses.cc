#include "webclient/pauses.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/status.h"
#include "sys/signals.h"
#include "webclient/locators.h"
#include "webclient/page_scripts.h"
#include "webclient/pause_verdicts.h"
#include "webclient/search_rows.h"
#include "webdriver/wait.h"

namespace quillomat::webclient {

using std::chrono::milliseconds;
using webdriver::json;
using webdriver::Session;
using webdriver::Verdict;

namespace {

// How long the search results must hold still, once they have changed since
// the typing, before a list without the number counts as final.
constexpr milliseconds kResultsSettle{300};
// How long a QR canvas must show the same picture to count as settled.
constexpr milliseconds kCanvasSettle{1000};

void sleep_for(std::chrono::steady_clock::duration d) {
  if (d > std::chrono::steady_clock::duration::zero()) sys::sleep_interruptible(d);
}

class FixedPauses : public Pauses {
 public:
  json before(Session&, Pause) override { return nullptr; }
  void take(Session&, Pause pause, const PauseFor&) override { sleep_for(pause_length(pause)); }
};

// A pause's condition: a page reader, its arguments, how its values are
// judged, how long a value that may settle must hold still, and the value
// the watch starts from (a read made before the step), if any.
struct Condition {
  std::string reader;
  json args;
  std::function<Verdict(const json&)> judge;
  milliseconds quiet{0};
  std::optional<json> initial{};
};


const std::string& rows_reader() {
  static const std::string r = page_script("return rowsRead(arguments[0], arguments[1]).map((r) => [r[1], r[2]]);");
  return r;
}
json rows_args() { return json::array({xpath(Locator::Rows), header_words()}); }

const std::string& chat_reader() {
  static const std::string r = page_script("return chatRead(arguments[0], arguments[1], arguments[2]);");
  return r;
}
json chat_args(const std::string& name) { return json::array({xpath(Locator::ChatHeader), xpath(Locator::Msg), name}); }

// Whether the element (arguments[0]) has the focus, or holds it inside.
const std::string& focus_reader() {
  static const std::string r = page_script(R"JS(
const el = arguments[0], a = document.activeElement;
return !!el && !!a && (a === el || el.contains(a));
)JS");
  return r;
}

// Whether a box holds content: the element, the first match of an XPath,
// or with null the focused element.
const std::string& holds_reader() {
  static const std::string r = page_script(R"JS(
const box = arguments[0] === null ? document.activeElement
          : typeof arguments[0] === 'string' ? first(arguments[0]) : arguments[0];
return !!box && holdsContent(box, arguments[1]);
)JS");
  return r;
}

const std::string& present_reader() {
  static const std::string r = page_script("return first(arguments[0]) !== null;");
  return r;
}

const std::string& absent_reader() {
  static const std::string r = page_script("return first(arguments[0]) === null;");
  return r;
}

json element_of(const PauseFor& w) { return w.element ? w.element->to_json() : json(nullptr); }
json element_arg(const PauseFor& w) { return json::array({element_of(w)}); }

// One entry per pause, in the order of the enum: its name in the status
// stream, how long it has always lasted (also the bound of its adaptive
// wait), the condition that ends it early, and, for a condition that
// compares with the page before the step, the read made then.
struct PauseEntry {
  Pause pause;
  const char* name;
  milliseconds length;
  Condition (*condition)(const PauseFor&);
  json (*before)(Session&) = nullptr;
};

constexpr PauseEntry kPauses[] = {
    // The search results filter: done once a chat or contact row shows the
    // number. The list before the typing is where the watch starts from.
    {Pause::TypedNumber, "typed_number", milliseconds{2000},
     [](const PauseFor& w) {
       const std::set<std::string> shown_before = row_texts(w.before);
       Condition c{rows_reader(), rows_args(),
                   [digits = w.digits, shown_before](const json& v) {
                     return typed_number_verdict(digits, shown_before, v);
                   },
                   kResultsSettle};
       // A list that showed the number's row already (a search left with
       // its text) counts as filtered: the watch judges its first reading.
       if (!w.before.is_null() && typed_number_verdict(w.digits, {}, w.before) != Verdict::Done) c.initial = w.before;
       return c;
     },
     [](Session& driver) { return driver.execute_script(rows_reader(), rows_args()); }},
    // The Enter on the search box opens a chat: the row's own, or any other
    // that replaced the one shown before the key (the row's click follows).
    // The composer may come later; the dispatch waits for it.
    {Pause::SearchEnter, "search_enter", milliseconds{1000},
     [](const PauseFor& w) {
       return Condition{chat_reader(), chat_args(w.name),
                        [before = w.before](const json& v) { return search_enter_verdict(before, v); }};
     },
     [](Session& driver) {
       const json chat = driver.execute_script(chat_reader(), chat_args(""));
       return chat.is_array() && chat.size() == 3 ? chat[2] : json(nullptr);
     }},
    // The clicked row's chat opens.
    {Pause::RowClick, "row_click", milliseconds{1000},
     [](const PauseFor& w) { return Condition{chat_reader(), chat_args(w.name), row_click_verdict}; }},
    // The search box takes the focus before the Escape.
    {Pause::SearchBoxClick, "search_box_click", milliseconds{100},
     [](const PauseFor& w) { return Condition{focus_reader(), element_arg(w), done_when_true}; }},
    // A loaded chat address shows the client's state: the new document,
    // not the one the load replaces, shows a state the login check looks
    // for.
    {Pause::ChatAddress, "chat_address", milliseconds{3000},
     [](const PauseFor& w) {
       static const std::string loaded =
           page_script("return performance.timeOrigin >= arguments[1] && first(arguments[0]) !== null;");
       const double since_ms = std::chrono::duration<double, std::milli>(w.since.time_since_epoch()).count();
       return Condition{loaded, json::array({xpath(Locator::Combined), since_ms}), done_when_true};
     }},
    // A QR canvas settles, or gives way to the chats.
    {Pause::CanvasSettle, "canvas_settle", milliseconds{2000},
     [](const PauseFor&) {
       static const std::string canvas = page_script(R"JS(
const el = first(arguments[0]);
if (!el) return null;
if (el.tagName.toLowerCase() !== 'canvas') return 'state';
let picture;
try { picture = el.toDataURL(); } catch (e) { return 'canvas'; }
let h = 0;
for (let i = 0; i < picture.length; i++) h = (h * 31 + picture.charCodeAt(i)) | 0;
return [picture.length, h];
)JS");
       return Condition{canvas, json::array({xpath(Locator::Combined)}), canvas_verdict, kCanvasSettle};
     }},
    // An element re-rendered under the tool is back.
    {Pause::StaleRetry, "stale_retry", milliseconds{500},
     [](const PauseFor& w) {
       static const std::string shown =
           page_script("const el = first(arguments[0]); return !!el && displayed(el);");
       return Condition{shown, json::array({w.xpath}), done_when_true};
     }},
    // The composer takes the focus before a text.
    {Pause::ComposerClick, "composer_click", milliseconds{100},
     [](const PauseFor& w) { return Condition{focus_reader(), element_arg(w), done_when_true}; }},
    // The same before a file.
    {Pause::FileComposerClick, "file_composer_click", milliseconds{500},
     [](const PauseFor& w) { return Condition{focus_reader(), element_arg(w), done_when_true}; }},
    // The composer shows the pasted text.
    {Pause::TextPaste, "text_paste", milliseconds{200},
     [](const PauseFor&) { return Condition{holds_reader(), json::array({xpath(Locator::Msg), locator_value(Locator::Content)}), done_when_true}; }},
    // The caption box shows the pasted caption.
    {Pause::CaptionPaste, "caption_paste", milliseconds{200},
     [](const PauseFor& w) { return Condition{holds_reader(), json::array({element_of(w), locator_value(Locator::Content)}), done_when_true}; }},
    // The focused element shows the caption that went there instead.
    {Pause::CaptionFallback, "caption_fallback", milliseconds{200},
     [](const PauseFor&) { return Condition{holds_reader(), json::array({nullptr, locator_value(Locator::Content)}), done_when_true}; }},
    // Before each look: the preview's send button goes.
    {Pause::SendButtonCheck, "send_button_check", milliseconds{500},
     [](const PauseFor&) { return Condition{absent_reader(), json::array({xpath(Locator::Send)}), done_when_true}; }},
    // After a failed delivery check: the status mark shows.
    {Pause::DeliveryFallback, "delivery_fallback", milliseconds{4000},
     [](const PauseFor&) { return Condition{present_reader(), json::array({xpath(Locator::Status)}), done_when_true}; }},
    // When nothing was to be sent: the chat's composer shows.
    {Pause::NothingSent, "nothing_sent", milliseconds{1000},
     [](const PauseFor&) { return Condition{present_reader(), json::array({xpath(Locator::Msg)}), done_when_true}; }},
};

constexpr bool in_enum_order() {
  for (std::size_t i = 0; i < std::size(kPauses); ++i) {
    if (static_cast<std::size_t>(kPauses[i].pause) != i) return false;
  }
  return true;
}
static_assert(in_enum_order(), "kPauses lists the pauses in the order of the enum");

const PauseEntry* entry(Pause pause) {
  const auto i = static_cast<std::size_t>(pause);
  return i < std::size(kPauses) ? &kPauses[i] : nullptr;
}

class AdaptivePauses : public Pauses {
 public:
  explicit AdaptivePauses(status::Run& st) : st_(st) {}

  json before(Session& driver, Pause pause) override {
    const PauseEntry* e = entry(pause);
    if (!e || !e->before) return nullptr;
    try {
      return e->before(driver);
    } catch (const std::exception&) {
      // The condition then compares with nothing: it may end sooner, never
      // later.
      return nullptr;
    }
  }

  void take(Session& driver, Pause pause, const PauseFor& what) override {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const milliseconds bound = pause_length(pause);
    bool held = false;
    try {
      const PauseEntry* e = entry(pause);
      if (e) {
        const Condition c = e->condition(what);
        const auto watched =
            webdriver::watch_in_page(driver, bound, c.quiet, c.reader, c.args, c.judge, c.initial);
        held = watched.end != webdriver::WatchEnd::Bound;
      }
    } catch (const std::exception&) {
      // A condition that cannot be read is one that did not show.
    }
    const auto waited = Clock::now() - start;
    // Not shown: the run goes on as after the sleep.
    if (!held) sleep_for(bound - waited);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    st_.emit(status::Event::Wait, {{"pause", pause_name(pause)},
                                {"seconds", std::round(seconds * 1000) / 1000},
                                {"held", held}});
  }

 private:
  status::Run& st_;
};

}  // namespace

const char* pause_name(Pause pause) {
  const PauseEntry* e = entry(pause);
  return e ? e->name : "pause";
}

milliseconds pause_length(Pause pause) {
  const PauseEntry* e = entry(pause);
  return e ? e->length : milliseconds{0};
}

std::unique_ptr<Pauses> make_pauses(WaitMode mode, status::Run& st) {
  if (mode == WaitMode::Adaptive) return std::make_unique<AdaptivePauses>(st);
  return std::make_unique<FixedPauses>();
}

}  // namespace quillomat::webclient
