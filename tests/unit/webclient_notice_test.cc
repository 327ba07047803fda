// The page scripts against Debian's Chromium: which matches of the notice
// locator count as the notice, and how the entries of the locator table
// that are no XPath (selectors, labels, icons) reach the scripts.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "chromium_session.h"
#include "webclient/element_helpers.h"
#include "webclient/locators.h"
#include "webclient/page_check.h"
#include "webclient/page_scripts.h"
#include "webclient/send_status.h"

namespace quillomat::webclient {
namespace {

using webdriver::json;

// Puts `table` in use as a locator file; the built-in table comes back at
// the end of the scope.
class ScopedLocators {
 public:
  // The file is named after the running test. The temporary stream is closed at the end of its
  // statement, so the file is complete before use_locator_file is called.
  explicit ScopedLocators(const json& table) {
    path_ = std::filesystem::temp_directory_path() /
            ("quillomat_page_locators_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
             ".json");
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << table.dump();
    use_locator_file(path_.string());
  }
  // Restores the built-in table before the file is deleted, so later tests never see the replaced
  // locators.
  ~ScopedLocators() {
    use_builtin_locators();
    std::filesystem::remove(path_);
  }

 private:
  std::filesystem::path path_;
};

// Runs noticeRead with the XPath of the invalid-number notice and the exclusion locator's value,
// then turns the raw script result into a NoticeRead. The script text is built only once, on the
// first call.
NoticeRead read_notice(webdriver::Session& s) {
  static const std::string script = page_script("return noticeRead(arguments[0], arguments[1]);");
  return notice_read_from(
      s, s.execute_script(script, json::array({xpath(Locator::Invalid), locator_value(Locator::NoticeExclusion)})));
}

// Any read error fails the test. With no notice the id is empty; otherwise the element is passed
// back to the page to read its id attribute.
std::string notice_id(webdriver::Session& s, const NoticeRead& read) {
  EXPECT_EQ(read.error, "");
  if (!read.notice) return "";
  return s.execute_script("return arguments[0].id;", json::array({read.notice->to_json()})).get<std::string>();
}

TEST(NoticeCheck, OnlyAShownNoticeOutsideMessagesAndRows) {
  auto browser = webdriver::testing::Browser::start();
  if (!browser) GTEST_SKIP() << "no chromium or chromedriver";
  struct Case {
    const char* what;
    const char* body;
    const char* notice_id;  // the element taken for the notice, or "" for none
  };
  // Only a displayed element counts. A match inside an incoming message or a row is ignored, a
  // hidden earlier match is skipped for a shown later one, and of nested matches the inner element
  // wins.
  const Case cases[] = {
      {"a shown notice", R"(<div id="n">Phone number shared via url is invalid.</div>)", "n"},
      {"the typographic apostrophe", "<div id=\"n\">+91 90000 00001 isn\u2019t on WhatsApp.</div>", "n"},
      {"no notice", "<div>Hello</div>", ""},
      {"a hidden notice", R"(<div style="display:none">Phone number shared via url is invalid.</div>)", ""},
      {"the phrase in a received message",
       R"(<div class="message-in"><span>+91 90000 00001 isn't on WhatsApp</span></div>)", ""},
      {"the phrase in a chat row", R"(<div role="row"><span>is not on WhatsApp</span></div>)", ""},
      {"a hidden match before a shown one",
       R"(<p style="visibility:hidden">is not on WhatsApp</p><p id="n">is not on WhatsApp</p>)", "n"},
      {"the innermost of nested matches",
       R"(<div>is not on WhatsApp <span id="n">is not on WhatsApp</span></div>)", "n"},
  };
  webdriver::Session& s = browser->session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The charset meta lets the escaped typographic characters reach the page as UTF-8.
    browser->show(std::string("<!doctype html><meta charset=\"utf-8\"><body>") + c.body + "</body>");
    EXPECT_EQ(notice_id(s, read_notice(s)), c.notice_id);
  }

  // Where a notice cannot lie is the file's to say.
  browser->show(R"(<!doctype html><body><div role="row"><span id="r">is not on WhatsApp</span></div>
                   <div class="quote"><span>is not on WhatsApp</span></div></body>)");
  // Once the file gives .quote as the exclusion, the quote's span is excluded and the row's span
  // is no longer excluded, so the row's span becomes the notice.
  ScopedLocators file(json{{"notice_exclusion_css", ".quote"}});
  EXPECT_EQ(notice_id(s, read_notice(s)), "r");
}

// Each phrase must match the page's text whichever apostrophe the page uses, yet the same words
// with no apostrophe at all are no match.
TEST(NoticeCheck, PhrasesMatchThePagesTypographicQuotesAndDashes) {
  auto browser = webdriver::testing::Browser::start();
  if (!browser) GTEST_SKIP() << "no chromium or chromedriver";
  struct Case {
    Locator locator;
    const char* body;
    bool found;
  };
  const Case cases[] = {
      {Locator::LinkPhoneRefused, "Couldn\u2019t link device. Try again later.", true},
      {Locator::LinkPhoneRefused, "Couldn't link device.", true},
      {Locator::LinkPhoneRefused, "Couldn\u02BCt link device.", true},
      {Locator::LinkPhoneRefused, "+91 90000 00001 isn\u2018t a valid phone number", true},
      {Locator::LinkPhoneRefused, "Couldnt link device.", false},
      {Locator::CannotMessage, "You can\u2019t message this number right now.", true},
      {Locator::Invalid, "+91 90000 00001 isn\u2019t on WhatsApp.", true},
  };
  webdriver::Session& s = browser->session();
  static const std::string script = page_script("return noticeRead(arguments[0], arguments[1]);");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    browser->show(std::string("<!doctype html><meta charset=\"utf-8\"><body><div id=\"n\">") + c.body +
                  "</div></body>");
    // The same call as read_notice, but with each case's own locator in place of the
    // invalid-number one.
    const NoticeRead read = notice_read_from(
        s, s.execute_script(script, json::array({xpath(c.locator), locator_value(Locator::NoticeExclusion)})));
    EXPECT_EQ(notice_id(s, read), c.found ? "n" : "");
  }
}

// JS_HOLDS_CONTENT, delivery_level and wait_marked_level must take their selector, labels and
// icons from whichever locator table is in use.
TEST(PageScripts, ContentAndStatusMarksFollowTheLocatorFile) {
  auto browser = webdriver::testing::Browser::start();
  if (!browser) GTEST_SKIP() << "no chromium or chromedriver";
  webdriver::Session& s = browser->session();
  browser->show(R"(<!doctype html><meta charset="utf-8"><body>
      <div id="emoji" contenteditable="true"><img alt="x"></div>
      <div id="marks" contenteditable="true">&#x200E;&#x2060;&#x200B; </div>
      <div class="message-out">hello<span aria-label=" Vu par l'ami "></span><span data-icon="tick-2"></span></div>
      </body>)");
  const auto holds = [&](const char* id) {
    return s.execute_script(JS_HOLDS_CONTENT, json::array({std::string("//*[@id='") + id + "']",
                                                           locator_value(Locator::Content)}));
  };
  // An image counts as content under the built-in selector.
  EXPECT_EQ(holds("emoji"), true);
  // Direction marks and zero-width characters are nothing a send carries.
  EXPECT_EQ(holds("marks"), false);
  // With the built-in table neither the page's label nor its tick-2 icon is known, so the level is
  // unknown and the short wait for a mark throws WaitTimeout.
  EXPECT_EQ(delivery_level(s), "unknown");
  EXPECT_THROW(wait_marked_level(s, 0.3), webdriver::WaitTimeout);
  {
    // The label entry matches although the page's aria-label has padding spaces. With the label
    // giving sent and the icon giving delivered, the level reported is delivered. The content
    // selector no longer matches the bare image.
    ScopedLocators file({{"content_css", "[data-emoji]"},
                         {"status_labels", {{"Vu par l'ami", "sent"}}},
                         {"status_icons", {{"tick", "sent"}, {"tick-2", "delivered"}}}});
    EXPECT_EQ(holds("emoji"), false);
    EXPECT_EQ(wait_marked_level(s, 5), "delivered");
  }
  {
    // The lowercase entry still matches the page's capitalised label.
    ScopedLocators file(json{{"status_labels", {{"vu par l'ami", "read"}}}});
    EXPECT_EQ(delivery_level(s), "read");
  }
}

// A selector or XPath the browser cannot parse must raise a SettingError that names the table
// entry, while a valid table compiles without throwing.
TEST(PageScripts, ARejectedSelectorNamesItsEntry) {
  auto browser = webdriver::testing::Browser::start();
  if (!browser) GTEST_SKIP() << "no chromium or chromedriver";
  struct Case {
    json table;
    const char* says;  // "" when the browser takes it
  };
  const Case cases[] = {
      {{{"content_css", "img, ##emoji"}}, "gives \"content_css\" a CSS selector the browser rejects: "},
      {{{"rows_xpath", "//div[@role='row'"}}, "gives \"rows_xpath\" an XPath the browser rejects: "},
      {{{"content_css", "img, [data-emoji]"}, {"section_headers", {"Chats"}}, {"messages_section", "chats"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table.dump());
    ScopedLocators file(c.table);
    // An empty expected message marks a table the browser accepts.
    if (*c.says == '\0') {
      EXPECT_NO_THROW(compile_replaced_locators(browser->session()));
      continue;
    }
    try {
      compile_replaced_locators(browser->session());
      // Reaching this line means the bad entry was accepted.
      ADD_FAILURE() << "taken";
    } catch (const SettingError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace quillomat::webclient
