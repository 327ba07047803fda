// The one-script page reads and the in-page wait, against Debian's Chromium
// and ChromeDriver: the element state and match counts they read agree with
// WebDriver's own commands, and the wait keeps its contract.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "chromium_session.h"
#include "webdriver/errors.h"
#include "webdriver/page_reads.h"
#include "webdriver/wait.h"
#include "webdriver/webdriver.h"

namespace quillomat::webdriver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::Browser;

// Needs Chromium and ChromeDriver through testing::Browser and is skipped without them. The page
// covers many ways an element can be hidden or disabled: display, visibility with a visible child,
// opacity, zero size, a hidden input, closed details, off-screen, a disabled button or fieldset, a
// disabled attribute on a div, SVG and canvas. For each, first_match_state must report the same
// element id, displayed, enabled and tag as WebDriver's own commands.
TEST(PageReads, ElementStateAgreesWithWebDriversOwnCommands) {
  auto browser = Browser::start();
  if (!browser) GTEST_SKIP() << "no chromium or chromedriver";
  browser->show(R"(<!doctype html><body>
<div id="plain">text</div>
<div id="none" style="display:none">x</div>
<div style="display:none"><span id="in-none">x</span></div>
<div id="invisible" style="visibility:hidden">x</div>
<div style="visibility:hidden"><span id="visible-in-invisible" style="visibility:visible">x</span></div>
<div id="transparent" style="opacity:0">x</div>
<div style="opacity:0"><span id="in-transparent">x</span></div>
<div id="empty"></div>
<div id="sizeless-parent" style="width:0;height:0"><span style="display:inline-block;width:5px;height:5px"></span></div>
<input id="hidden-input" type="hidden" value="x">
<details><summary>s</summary><p id="in-closed-details">x</p></details>
<div style="height:3000px"></div><div id="below-the-fold">x</div>
<button id="button">b</button>
<button id="disabled-button" disabled>b</button>
<fieldset disabled><input id="in-disabled-fieldset"></fieldset>
<div id="div-with-disabled-attr" disabled>x</div>
<svg><circle id="svg-circle" r="4" cx="5" cy="5"></circle></svg>
<canvas id="canvas" width="10" height="10"></canvas>
</body>)");
  for (const char* id : {"plain", "none", "in-none", "invisible", "visible-in-invisible", "transparent",
                         "in-transparent", "empty", "sizeless-parent", "hidden-input", "in-closed-details",
                         "below-the-fold", "button", "disabled-button", "in-disabled-fieldset",
                         "div-with-disabled-attr", "svg-circle", "canvas"}) {
    SCOPED_TRACE(id);
    const std::string xpath = std::string("//*[@id='") + id + "']";
    auto state = first_match_state(browser->session(), xpath);
    ASSERT_TRUE(state);
    Element reference = browser->session().find_element(xpath);
    EXPECT_EQ(state->element.id(), reference.id());
    EXPECT_EQ(state->displayed, reference.is_displayed());
    EXPECT_EQ(state->enabled, reference.is_enabled());
    EXPECT_EQ(state->tag, reference.tag_name());
  }
  // No match gives an empty result rather than an error.
  EXPECT_FALSE(first_match_state(browser->session(), "//*[@id='no-such-element']"));
  // count_matches must equal the number find_elements returns, including for a union and for an
  // XPath matching nothing.
  for (const char* xpath : {"//div", "//button | //input", "//*[@id='no-such-element']"}) {
    EXPECT_EQ(count_matches(browser->session(), xpath),
              static_cast<long>(browser->session().find_elements(xpath).size()))
        << xpath;
  }
  // An XPath that selects a text node must throw WebDriverError with InvalidSelector rather than
  // return state for a non-element.
  try {
    first_match_state(browser->session(), "//*[@id='plain']/text()");
    FAIL() << "a text node was taken for an element";
  } catch (const WebDriverError& e) {
    EXPECT_EQ(e.code(), WdCode::InvalidSelector);
  }
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(PageReads, InPageWaitKeepsItsContract) {
  auto browser = Browser::start();
  if (!browser) GTEST_SKIP() << "no chromium or chromedriver";
  Session& s = browser->session();
  // Condition for wait_in_page: it returns the text of the element with id arguments[0] once that
  // element exists, and null meanwhile. A non-null answer ends the wait and is returned.
  const std::string has_marker = "const m = document.getElementById(arguments[0]); return m ? m.textContent : null;";

  // Ends as the page changes, past several slices, with the condition's answer.
  browser->show("<body><script>setTimeout(() => { const d = document.createElement('b'); d.id = 'late'; "
                "d.textContent = 'here'; document.body.append(d); }, 700);</script></body>");
  auto t = Clock::now();
  // The marker appears after 700 ms. Finishing within 1.2 s shows the wait returns soon after the
  // change, not at its 5-second bound.
  EXPECT_EQ(wait_in_page(s, 5.0, "the late marker", has_marker, json::array({"late"})), "here");
  EXPECT_LT(seconds_since(t), 1.2);

  // Already true: answers at once.
  t = Clock::now();
  EXPECT_EQ(wait_in_page(s, 5.0, "the marker", has_marker, json::array({"late"})), "here");
  EXPECT_LT(seconds_since(t), 0.2);

  // Runs out: WaitTimeout naming what it waited for, near its bound.
  t = Clock::now();
  try {
    wait_in_page(s, 0.6, "the missing marker", has_marker, json::array({"missing"}));
    FAIL() << "no timeout";
  } catch (const WaitTimeout& e) {
    EXPECT_NE(std::string(e.what()).find("the missing marker"), std::string::npos);
  }
  // A 0.6-second bound must not end early and must not overrun by much.
  EXPECT_GE(seconds_since(t), 0.6);
  EXPECT_LT(seconds_since(t), 1.5);

  // A condition that throws ends the wait with its message.
  try {
    // A throwing condition surfaces as a JavascriptError carrying its own message, not as a
    // timeout.
    wait_in_page(s, 5.0, "a broken condition", "throw new Error('broken on purpose');", json::array());
    FAIL() << "no error";
  } catch (const WebDriverError& e) {
    EXPECT_EQ(e.code(), WdCode::JavascriptError);
    EXPECT_NE(e.message().find("broken on purpose"), std::string::npos);
  }

  // A document replaced mid-wait: the wait goes on in the new one.
  browser->show("<body><script>if (location.hash !== '#again') setTimeout(() => { location.hash = 'again'; "
                "location.reload(); }, 300); else { const d = document.createElement('b'); d.id = 'after'; "
                "d.textContent = 'reloaded'; document.body.append(d); }</script></body>");
  // The page reloads itself after 300 ms and adds the marker only in the reloaded document, so the
  // wait must outlive the navigation and find the marker there.
  EXPECT_EQ(wait_in_page(s, 5.0, "the marker after the reload", has_marker, json::array({"after"})), "reloaded");
}

}  // namespace
}  // namespace quillomat::webdriver
