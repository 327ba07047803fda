/*
 * Builds page scripts from JavaScript fragments and turns their answers into an ElementState or a
 * count. first_match_state joins the `displayed`, `first` and `matchState` definitions with a
 * return statement and sends them through execute_script, with the XPath as the only argument.
 * match_state_from then checks the shape of the answer. count_matches lets the page do the
 * counting through XPath's count(). Each script is built once, in a function-local static.
 */
#include "webdriver/page_reads.h"

#include <limits>

#include "core/json_input.h"
#include "webdriver/errors.h"

namespace quillomat::webdriver {

// Without checkVisibility, the ancestors are checked for display and opacity only, since computed
// visibility is inherited and the element's own value covers them. The size search stops at depth
// 8, so a visible box nested deeper does not count.
const char* const kDisplayedFunction = R"JS(
const displayed = (el) => {
  if (!el || !el.isConnected) return false;
  if (el instanceof HTMLInputElement && el.type === "hidden") return false;
  if (typeof el.checkVisibility === "function") {
    if (!el.checkVisibility({opacityProperty: true, visibilityProperty: true, contentVisibilityAuto: true}))
      return false;
  } else {
    for (let e = el; e && e.nodeType === Node.ELEMENT_NODE; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.display === "none" || Number(s.opacity) === 0) return false;
    }
    if (getComputedStyle(el).visibility !== "visible") return false;
  }
  // A box of no size can still hold a child that shows, as WebDriver counts it.
  const sized = (e, depth) => {
    const r = e.getBoundingClientRect();
    if (r.width > 0 && r.height > 0) return true;
    return depth < 8 && Array.prototype.some.call(e.children, (c) => sized(c, depth + 1));
  };
  return sized(el, 0);
};
)JS";

const char* const kFirstMatchFunction = R"JS(
const first = (xpath) =>
  document.evaluate(xpath, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
)JS";

// An element counts as enabled unless it matches :disabled. The `el.matches` guard keeps an
// element without matches() enabled.
const char* const kMatchStateFunction = R"JS(
const matchState = (xpath) => {
  const el = first(xpath);
  if (!el) return null;
  if (el.nodeType !== Node.ELEMENT_NODE) return [null];
  return [el, el.tagName.toLowerCase(), displayed(el), !(el.matches && el.matches(":disabled"))];
};
)JS";

const char* const kCountFunction = R"JS(
const countMatches = (xpath) =>
  document.evaluate("count(" + xpath + ")", document, null, XPathResult.NUMBER_TYPE, null).numberValue;
)JS";

std::optional<ElementState> match_state_from(Session& session, const json& answer, const std::string& xpath) {
  if (answer.is_null()) return std::nullopt;
  if (!answer.is_array() || answer.empty()) {
    throw ProtocolError("unexpected answer of the element read: " +
                        answer.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  // A match that is no element (an attribute, a text node) is what
  // WebDriver's find refuses as an invalid selector.
  if (answer.size() != 4 || !answer[1].is_string() || !answer[2].is_boolean() || !answer[3].is_boolean()) {
    // A non-element match answers [null], whose size of 1 fails the check. Any four-item answer
    // with the wrong types fails it too.
    throw WebDriverError(WdCode::InvalidSelector, "invalid selector",
                         "The result of the xpath expression \"" + xpath + "\" is not an element", 400);
  }
  // element_of throws ProtocolError when answer[0] is not an element reference.
  return ElementState{session.element_of(answer[0]), answer[1].get<std::string>(), answer[2].get<bool>(),
                      answer[3].get<bool>()};
}

std::optional<ElementState> first_match_state(Session& session, const std::string& xpath) {
  // The text is the same on every call, so Session's store of script texts reuses its escaped
  // form.
  static const std::string script =
      std::string(kDisplayedFunction) + kFirstMatchFunction + kMatchStateFunction + "return matchState(arguments[0]);";
  return match_state_from(session, session.execute_script(script, json::array({xpath})), xpath);
}

long count_matches(Session& session, const std::string& xpath) {
  static const std::string script = std::string(kCountFunction) + "return countMatches(arguments[0]);";
  const json n = session.execute_script(script, json::array({xpath}));
  // Only a whole number from 0 to INT_MAX passes. Anything else leads to the ProtocolError below.
  const auto count = core::json_whole_number(n, 0, std::numeric_limits<int>::max());
  if (!count) throw ProtocolError("unexpected answer of the match count: " + n.dump());
  return static_cast<long>(*count);
}

}  // namespace quillomat::webdriver
