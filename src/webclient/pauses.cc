#include "webclient/pauses.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <set>

#include "core/status.h"
#include "sys/signals.h"
#include "webclient/locators.h"
#include "webclient/page_scripts.h"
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
// judged, and how long a value that may settle must hold still.
struct Condition {
  std::string reader;
  json args;
  std::function<Verdict(const json&)> judge;
  milliseconds quiet{0};
};

Verdict done_when_true(const json& v) { return v.is_boolean() && v.get<bool>() ? Verdict::Done : Verdict::NotYet; }

const std::string& rows_reader() {
  static const std::string r = page_script("return rowsRead(arguments[0], arguments[1]).map((r) => [r[1], r[2]]);");
  return r;
}

const std::string& chat_reader() {
  static const std::string r = page_script("return chatRead(arguments[0], arguments[1], arguments[2]);");
  return r;
}

Condition condition_for(Pause pause, const PauseFor& w) {
  const json element = w.element ? w.element->to_json() : json(nullptr);
  const json& content = locator_value(Locator::Content);
  static const std::string focus = page_script(R"JS(
const el = arguments[0], a = document.activeElement;
return !!el && !!a && (a === el || el.contains(a));
)JS");
  static const std::string holds = page_script(R"JS(
const box = arguments[0] === null ? document.activeElement
          : typeof arguments[0] === 'string' ? first(arguments[0]) : arguments[0];
return !!box && holdsContent(box, arguments[1]);
)JS");
  static const std::string present = page_script("return first(arguments[0]) !== null;");
  static const std::string absent = page_script("return first(arguments[0]) === null;");
  switch (pause) {
    case Pause::TypedNumber: {
      // Done once a chat or contact row shows the number. A list that shows
      // only rows it showed before the typing has not filtered yet; any
      // other list without the number counts once it has held still.
      std::set<std::string> shown_before;
      if (w.before.is_array()) {
        for (const json& row : w.before) {
          if (row.is_array() && row.size() == 2 && row[0].is_string()) shown_before.insert(trimmed(row[0].get<std::string>()));
        }
      }
      return {rows_reader(), json::array({xpath(Locator::Rows), header_words()}),
              [digits = w.digits, shown_before](const json& v) {
                if (!v.is_array()) return Verdict::NotYet;
                bool all_seen = true, any = false;
                for (const json& row : v) {
                  if (!row.is_array() || row.size() != 2 || !row[0].is_string() || !row[1].is_string()) continue;
                  const std::string text = trimmed(row[0].get<std::string>());
                  if (is_number_row(digits, text, row[1].get<std::string>())) return Verdict::Done;
                  if (is_header_text(text)) continue;
                  any = true;
                  all_seen = all_seen && shown_before.count(text) > 0;
                }
                return any && all_seen ? Verdict::NotYet : Verdict::MaySettle;
              },
              kResultsSettle};
    }
    case Pause::SearchEnter:
      // A chat opened: the row's own, or any other that replaced the one
      // shown before the key (the row's click follows). The composer may
      // come later; the dispatch waits for it.
      return {chat_reader(), json::array({xpath(Locator::ChatHeader), xpath(Locator::Msg), w.name}),
              [before = w.before](const json& v) {
                if (!v.is_array() || v.size() != 3) return Verdict::NotYet;
                return v[1] == true || v[2] != before ? Verdict::Done : Verdict::NotYet;
              }};
    case Pause::RowClick:
      return {chat_reader(), json::array({xpath(Locator::ChatHeader), xpath(Locator::Msg), w.name}), [](const json& v) {
                return v.is_array() && v.size() == 3 && v[1] == true ? Verdict::Done : Verdict::NotYet;
              }};
    case Pause::SearchBoxClick:
    case Pause::ComposerClick:
    case Pause::FileComposerClick: return {focus, json::array({element}), done_when_true};
    case Pause::TextPaste: return {holds, json::array({xpath(Locator::Msg), content}), done_when_true};
    case Pause::CaptionPaste: return {holds, json::array({element, content}), done_when_true};
    case Pause::CaptionFallback: return {holds, json::array({nullptr, content}), done_when_true};
    case Pause::ChatAddress: {
      // The new document, not the one the load replaces, shows a state the
      // login check looks for.
      static const std::string loaded =
          page_script("return performance.timeOrigin >= arguments[1] && first(arguments[0]) !== null;");
      const double since_ms =
          std::chrono::duration<double, std::milli>(w.since.time_since_epoch()).count();
      return {loaded, json::array({xpath(Locator::Combined), since_ms}), done_when_true};
    }
    case Pause::CanvasSettle: {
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
      return {canvas, json::array({xpath(Locator::Combined)}),
              [](const json& v) {
                if (v == "state") return Verdict::Done;
                return v.is_null() ? Verdict::NotYet : Verdict::MaySettle;
              },
              kCanvasSettle};
    }
    case Pause::StaleRetry: {
      static const std::string shown = page_script("const el = first(arguments[0]); return !!el && displayed(el);");
      return {shown, json::array({w.xpath}), done_when_true};
    }
    case Pause::SendButtonCheck: return {absent, json::array({xpath(Locator::Send)}), done_when_true};
    case Pause::DeliveryFallback: return {present, json::array({xpath(Locator::Status)}), done_when_true};
    case Pause::NothingSent: return {present, json::array({xpath(Locator::Msg)}), done_when_true};
  }
  return {present, json::array({xpath(Locator::Msg)}), done_when_true};
}

class AdaptivePauses : public Pauses {
 public:
  json before(Session& driver, Pause pause) override {
    try {
      switch (pause) {
        case Pause::TypedNumber:
          return driver.execute_script(rows_reader(), json::array({xpath(Locator::Rows), header_words()}));
        case Pause::SearchEnter: {
          const json chat = driver.execute_script(chat_reader(), json::array({xpath(Locator::ChatHeader), xpath(Locator::Msg), ""}));
          return chat.is_array() && chat.size() == 3 ? chat[2] : json(nullptr);
        }
        default: return nullptr;
      }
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
      const Condition c = condition_for(pause, what);
      std::optional<json> initial;
      if (pause == Pause::TypedNumber && !what.before.is_null()) initial = what.before;
      const auto watched = webdriver::watch_in_page(driver, bound, c.quiet, c.reader, c.args, c.judge, initial);
      held = watched.end != webdriver::WatchEnd::Bound;
    } catch (const std::exception&) {
      // A condition that cannot be read is one that did not show.
    }
    const auto waited = Clock::now() - start;
    // Not shown: the run goes on as after the sleep.
    if (!held) sleep_for(bound - waited);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    status::run().emit("wait", {{"pause", pause_name(pause)},
                                {"seconds", std::round(seconds * 1000) / 1000},
                                {"held", held}});
  }
};

std::unique_ptr<Pauses>& current() {
  static std::unique_ptr<Pauses> p = std::make_unique<FixedPauses>();
  return p;
}

}  // namespace

const char* pause_name(Pause pause) {
  switch (pause) {
    case Pause::TypedNumber: return "typed_number";
    case Pause::SearchEnter: return "search_enter";
    case Pause::RowClick: return "row_click";
    case Pause::SearchBoxClick: return "search_box_click";
    case Pause::ChatAddress: return "chat_address";
    case Pause::CanvasSettle: return "canvas_settle";
    case Pause::StaleRetry: return "stale_retry";
    case Pause::ComposerClick: return "composer_click";
    case Pause::FileComposerClick: return "file_composer_click";
    case Pause::TextPaste: return "text_paste";
    case Pause::CaptionPaste: return "caption_paste";
    case Pause::CaptionFallback: return "caption_fallback";
    case Pause::SendButtonCheck: return "send_button_check";
    case Pause::DeliveryFallback: return "delivery_fallback";
    case Pause::NothingSent: return "nothing_sent";
  }
  return "pause";
}

milliseconds pause_length(Pause pause) {
  switch (pause) {
    case Pause::TypedNumber: return milliseconds{2000};
    case Pause::SearchEnter: return milliseconds{1000};
    case Pause::RowClick: return milliseconds{1000};
    case Pause::SearchBoxClick: return milliseconds{100};
    case Pause::ChatAddress: return milliseconds{3000};
    case Pause::CanvasSettle: return milliseconds{2000};
    case Pause::StaleRetry: return milliseconds{500};
    case Pause::ComposerClick: return milliseconds{100};
    case Pause::FileComposerClick: return milliseconds{500};
    case Pause::TextPaste: return milliseconds{200};
    case Pause::CaptionPaste: return milliseconds{200};
    case Pause::CaptionFallback: return milliseconds{200};
    case Pause::SendButtonCheck: return milliseconds{500};
    case Pause::DeliveryFallback: return milliseconds{4000};
    case Pause::NothingSent: return milliseconds{1000};
  }
  return milliseconds{0};
}

Pauses& pauses() { return *current(); }

void use_wait_mode(WaitMode mode) {
  if (mode == WaitMode::Adaptive) {
    current() = std::make_unique<AdaptivePauses>();
  } else {
    current() = std::make_unique<FixedPauses>();
  }
}

}  // namespace quillomat::webclient
