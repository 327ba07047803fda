#include "webdriver/wait.h"

#include <algorithm>
#include <sstream>

#include "webdriver/page_reads.h"

namespace quillomat::webdriver {
namespace {

// One lookup of the first match; "no such element" reaches wait_until, which
// counts it as not yet. (find_element rather than find_elements: a locator
// that matches hundreds of bubbles need not ship them all.)
std::optional<Element> first_match(Session& session, const std::string& xpath) { return session.find_element(xpath); }

}  // namespace

std::string wait_timeout_message(double seconds, const std::string& what) {
  std::ostringstream out;
  out << "timed out after " << seconds << " s waiting for " << what;
  return out.str();
}

Element wait_present(Session& session, const std::string& xpath, double seconds) {
  return wait_until(seconds, "presence of element " + xpath, [&] { return first_match(session, xpath); });
}

Element wait_visible(Session& session, const std::string& xpath, double seconds) {
  return wait_until(seconds, "visibility of element " + xpath, [&]() -> std::optional<Element> {
    auto state = first_match_state(session, xpath);
    if (state && state->displayed) return state->element;
    return std::nullopt;
  });
}

Element wait_clickable(Session& session, const std::string& xpath, double seconds) {
  return wait_until(seconds, "element " + xpath + " to be clickable", [&]() -> std::optional<Element> {
    auto state = first_match_state(session, xpath);
    if (state && state->displayed && state->enabled) return state->element;
    return std::nullopt;
  });
}

namespace {

// A stop request is seen between slices, so a slice is short.
constexpr std::chrono::milliseconds kInPageSlice{250};

}  // namespace

json wait_in_page(Session& session, double seconds, const std::string& what, const std::string& condition,
                  const json& args) {
  // A watch whose value is null until the condition holds: it starts from
  // null, so the first value it reports is the condition's answer.
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
  const Watched watched = watch_in_page(
      session, bound, std::chrono::milliseconds{0}, condition, args,
      [](const json& v) { return v.is_null() ? Verdict::NotYet : Verdict::Done; }, json(nullptr));
  if (watched.end != WatchEnd::Done) throw WaitTimeout(wait_timeout_message(seconds, what));
  return watched.value;
}

namespace {

// One slice of a watch: answers {value, text} as soon as the reader's value,
// as JSON text, differs from `last` (arguments[1]), {same: true} when `ms`
// pass without that, or {error}.
std::string watch_slice_script(const std::string& reader) {
  return "const read = function () {\n" + reader + R"JS(
};
const args = arguments[0], last = arguments[1], ms = arguments[2], done = arguments[arguments.length - 1];
let over = false, observer = null, timer = null;
const finish = (answer) => {
  if (over) return;
  over = true;
  if (observer) observer.disconnect();
  if (timer !== null) clearTimeout(timer);
  done(answer);
};
const test = () => {
  if (over) return;
  let value, text;
  try {
    value = read.apply(null, args);
    text = JSON.stringify(value === undefined ? null : value);
  } catch (e) {
    finish({error: String(e && e.message !== undefined ? e.message : e)});
    return;
  }
  if (text !== last) finish({value: value === undefined ? null : value, text: text});
};
test();
if (!over) {
  observer = new MutationObserver(test);
  observer.observe(document, {subtree: true, childList: true, attributes: true, characterData: true});
  timer = setTimeout(() => finish({same: true}), ms);
}
)JS";
}

}  // namespace

Watched watch_in_page(Session& session, std::chrono::milliseconds bound, std::chrono::milliseconds quiet,
                      const std::string& reader, const json& args, const std::function<Verdict(const json&)>& judge,
                      const std::optional<json>& initial) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const std::string script = watch_slice_script(reader);
  const auto start = Clock::now();
  const auto deadline = start + bound;
  // The page compares JSON texts; one made here from `initial` may differ
  // from the page's in form only, which costs one extra verdict, not a
  // wrong one.
  json last_text = initial ? json(initial->dump()) : json(nullptr);
  Watched watched;
  Verdict verdict = Verdict::NotYet;
  auto changed_at = start;
  for (;;) {
    sys::throw_if_interrupted();
    const auto now = Clock::now();
    if (now >= deadline) return watched;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
    if (verdict == Verdict::MaySettle && quiet > milliseconds::zero()) {
      const auto still = std::chrono::duration_cast<milliseconds>(now - changed_at);
      if (still >= quiet) {
        watched.end = WatchEnd::Settled;
        return watched;
      }
      left = std::min(left, quiet - still);
    }
    const auto slice = std::clamp(left, milliseconds{1}, kInPageSlice);
    json answer;
    try {
      answer = session.execute_async_script(script, json::array({args, last_text, slice.count()}));
    } catch (const WebDriverError& e) {
      // A document replaced mid-slice, as in wait_in_page.
      if (e.code() != WdCode::ScriptTimeout && e.code() != WdCode::JavascriptError) throw;
      sys::sleep_interruptible(kPollInterval);
      continue;
    }
    if (!answer.is_object()) continue;
    if (auto error = answer.find("error"); error != answer.end()) {
      throw WebDriverError(WdCode::JavascriptError, "javascript error",
                           error->is_string() ? error->get<std::string>() : error->dump(), 500);
    }
    const auto value = answer.find("value");
    const auto text = answer.find("text");
    if (value == answer.end() || text == answer.end() || !text->is_string()) continue;
    changed_at = Clock::now();
    watched.value = *value;
    watched.at = changed_at - start;
    last_text = *text;
    verdict = judge(watched.value);
    if (verdict == Verdict::Done) {
      watched.end = WatchEnd::Done;
      return watched;
    }
  }
}

}  // namespace quillomat::webdriver
