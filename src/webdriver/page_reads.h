#pragma once
// Reads of the page that plain WebDriver spreads over several commands, each
// done in one script: every command is a round trip through ChromeDriver
// into the page, and the waits repeat them. The page sees nothing of either.

#include <optional>
#include <string>

#include "webdriver/webdriver.h"

namespace quillomat::webdriver {

// Defines the page function `displayed(el)`: WebDriver's element-displayed
// test in substance (not hidden by display, visibility, opacity or
// content-visibility of the element or an ancestor, and the element or a
// descendant has a box with an area), not its atom line by line. Put it in
// front of a script that calls it.
extern const char* const kDisplayedFunction;

// Defines `first(xpath)`: the first node the XPath matches, in document
// order, or null.
extern const char* const kFirstMatchFunction;

// Defines `matchState(xpath)` (needs `displayed` and `first`): null without a match,
// [null] for a match that is no element, else [element, tag, displayed,
// enabled]. match_state_from decodes its answer. For reads that take the
// state along with others.
extern const char* const kMatchStateFunction;

// Defines `countMatches(xpath)`: how many nodes the XPath matches.
extern const char* const kCountFunction;

struct ElementState {
  Element element;
  std::string tag;  // lower case, as Get Element Tag Name answers
  bool displayed = false;
  bool enabled = false;  // WebDriver's is-enabled: not a disabled form control
};

// The first match of the XPath with its state, read at one instant (so it
// cannot go stale between the lookup and the tests); nothing when nothing
// matches.
std::optional<ElementState> first_match_state(Session& session, const std::string& xpath);

// Decodes a `matchState` answer for the XPath it was asked for.
std::optional<ElementState> match_state_from(Session& session, const json& answer, const std::string& xpath);

// How many nodes the XPath matches, counted in the page: a match list would
// ship a reference for each.
long count_matches(Session& session, const std::string& xpath);

}  // namespace quillomat::webdriver
