#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
  EXPECT_EQ(combined_xpath(), msg_xpath() + " | //canvas | " + invalid_xpath() + " | " + search_xpath() + " | " +
                                  open_elsewhere_xpath());
  EXPECT_EQ(login_done_xpath(), msg_xpath() + " | " + invalid_xpath() + " | " + search_xpath());
  EXPECT_EQ(dispatch_wait_xpath(), msg_xpath() + " | " + invalid_xpath() + " | " + open_elsewhere_xpath());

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

// A locator file in a fresh directory, and the built-in table back after.
class LocatorFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quillomat_locators_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    use_builtin_locators();
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& text) {
    const auto path = dir_ / "locators.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(LocatorFile, ReplacesEntriesAndWhatIsComposedOfThem) {
  const std::string composer = "//div[@data-testid='compose-input-v2']";
  use_locator_file(write(R"({"msg_xpath": "//div[@data-testid='compose-input-v2']", "send_xpath": "//x"})"));
  EXPECT_EQ(msg_xpath(), composer);
  EXPECT_EQ(send_xpath(), "//x");
  EXPECT_EQ(search_xpath(), builtin_xpath(Locator::Search));
  EXPECT_EQ(replaced_locators(), (std::vector<Locator>{Locator::Msg, Locator::Send}));
  EXPECT_EQ(dispatch_wait_xpath().substr(0, composer.size() + 3), composer + " | ");
  use_builtin_locators();
  EXPECT_EQ(msg_xpath(), builtin_xpath(Locator::Msg));
  EXPECT_TRUE(replaced_locators().empty());
}

TEST_F(LocatorFile, RefusedFilesNameTheFileAndTheEntry) {
  struct Case {
    const char* text;  // nullptr: no file at all
    const char* says;
  };
  const Case cases[] = {
      {nullptr, "cannot be read"},
      {"{\"msg_xpath\": ", "is not JSON"},
      {"[\"msg_xpath\"]", "must hold one JSON object"},
      {R"({"composer_xpath": "//div"})", "names \"composer_xpath\", which is no locator; the locators are msg_xpath, "},
      {R"({"combined_xpath": "//div"})", "names \"combined_xpath\", which is composed of msg_xpath, canvas_xpath"},
      {R"({"send_xpath": 3})", "gives \"send_xpath\" 3; give it an XPath as a non-empty text"},
      {R"({"send_xpath": ""})", "gives \"send_xpath\" \"\"; give it an XPath"},
      {R"({"msg_xpath": "//a", "rows_xpath": null})", "gives \"rows_xpath\" null"},
  };
  for (const Case& c : cases) {
    const std::string path = c.text ? write(c.text) : (dir_ / "missing.json").string();
    try {
      use_locator_file(path);
      ADD_FAILURE() << "taken: " << (c.text ? c.text : "(no file)");
    } catch (const SettingError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("the locator file " + path + " (QUILLOMAT_LOCATORS) "), std::string::npos) << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
    // Nothing of a refused file is in use.
    EXPECT_EQ(msg_xpath(), builtin_xpath(Locator::Msg));
  }
}

TEST(Locators, MissingTextNamesTheLocatorAndTheTime) {
  EXPECT_EQ(missing_text(Locator::Msg, 25, {Locator::Invalid}),
            "no match for msg_xpath (the composer) within 25 s, nor for invalid_xpath (the invalid-number notice)");
  EXPECT_EQ(missing_text(Locator::Send, 15), "no match for send_xpath (the media preview's send button) within 15 s");
  EXPECT_EQ(*missing_locator(LocatorMissing(Locator::Send, "x")), Locator::Send);
  EXPECT_FALSE(missing_locator(std::runtime_error("x")));
}

}  // namespace
}  // namespace quillomat::webclient
