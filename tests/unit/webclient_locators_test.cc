#include <gtest/gtest.h>

#include <string>

#include "webclient/locators.h"

namespace quillomat::webclient {
namespace {

TEST(Locators, AlternativesJoinedInOrder) {
  EXPECT_EQ(msg_xpath(),
            "//div[@data-testid=\"conversation-compose-box-input\"] | //footer//div[@contenteditable=\"true\"]");
  EXPECT_EQ(join_alternatives({"a", "b", "c"}), "a | b | c");
  EXPECT_EQ(join_alternatives({"only"}), "only");
}

TEST(Locators, ComposedInTheirOrder) {
  EXPECT_EQ(combined_xpath(), msg_xpath() + " | //canvas | " + invalid_xpath() + " | " + search_xpath());
  EXPECT_EQ(login_done_xpath(), msg_xpath() + " | " + invalid_xpath() + " | " + search_xpath());
  EXPECT_EQ(dispatch_wait_xpath(), msg_xpath() + " | " + invalid_xpath());

  const std::string outgoing =
      "//div[contains(@class, 'message-out')] | "
      "//div[@data-testid='msg-container' and descendant::*[@data-testid='tail-out']] | "
      "//div[descendant::*[contains(@data-testid, 'msg-check') or contains(@data-testid, 'msg-dblcheck')]]";
  EXPECT_EQ(outgoing_xpath(), outgoing);
  EXPECT_EQ(status_xpath(),
            "(" + outgoing +
                ")[last()]//*[contains(@aria-label, 'Sent') or contains(@aria-label, 'Delivered') or "
                "contains(@aria-label, 'Read') or contains(@aria-label, 'sent') or "
                "contains(@aria-label, 'delivered') or contains(@aria-label, 'read') or "
                "@data-testid='msg-check' or @data-testid='msg-dblcheck' or "
                "@data-testid='msg-dblcheck-ack' or contains(@data-testid, 'msg-check') or "
                "contains(@data-testid, 'msg-dblcheck')]");
}

TEST(Locators, InvalidNoticeAlternatives) {
  const std::string& x = invalid_xpath();
  // Twelve alternatives, eleven separators.
  std::size_t separators = 0;
  for (std::size_t pos = x.find(" | "); pos != std::string::npos; pos = x.find(" | ", pos + 3)) ++separators;
  EXPECT_EQ(separators, 11u);

  // Items 5 and 10 use the typographic apostrophe (UTF-8 E2 80 99).
  const std::string curly = "isn\xE2\x80\x99t on WhatsApp";
  EXPECT_NE(x.find("//*[contains(text(), '" + curly + "')] | //*[contains(., 'Phone number shared via url"),
            std::string::npos);
  EXPECT_NE(x.find("//*[contains(., '" + curly + "')] | //*[contains(., 'not on WhatsApp')]"), std::string::npos);
  EXPECT_NE(x.find("//*[contains(., \"isn't on WhatsApp\")]"), std::string::npos);
  EXPECT_EQ(x.substr(x.rfind(" | ") + 3), "//*[@data-animate-invalid-number='true']");
  EXPECT_EQ(x.substr(0, x.find(" | ")), "//*[contains(text(), 'Phone number shared via url is invalid')]");
}

}  // namespace
}  // namespace quillomat::webclient
