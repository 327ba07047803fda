// The invalid-number notice check in its one script, against Debian's
// Chromium: which matches of the locator count as the notice.

#include <gtest/gtest.h>

#include <string>

#include "chromium_session.h"
#include "webclient/element_helpers.h"
#include "webclient/locators.h"

namespace quillomat::webclient {
namespace {

using webdriver::json;

TEST(NoticeCheck, OnlyAShownNoticeOutsideMessagesAndRows) {
  auto browser = webdriver::testing::Browser::start();
  if (!browser) GTEST_SKIP() << "no chromium or chromedriver";
  const std::string script = notice_functions() + "return noticeRead(arguments[0]);";
  struct Case {
    const char* what;
    const char* body;
    const char* notice_id;  // the element taken for the notice, or "" for none
  };
  const Case cases[] = {
      {"a shown notice", R"(<div id="n">Phone number shared via url is invalid.</div>)", "n"},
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    browser->show(std::string("<!doctype html><body>") + c.body + "</body>");
    webdriver::Session& s = browser->session();
    const NoticeRead read = notice_read_from(s, s.execute_script(script, json::array({invalid_xpath()})));
    EXPECT_EQ(read.error, "");
    ASSERT_EQ(read.notice.has_value(), *c.notice_id != '\0');
    if (read.notice) {
      EXPECT_EQ(s.execute_script("return arguments[0].id;", json::array({read.notice->to_json()})), c.notice_id);
    }
  }
}

}  // namespace
}  // namespace quillomat::webclient
