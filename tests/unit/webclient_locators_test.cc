/*
 * Tests the locator table: the built-in XPath, CSS and word entries, their replacement from a
 * locator file, the composed entries rebuilt from their parts, and the errors that refuse a file.
 * use_locator_file puts a file's entries in effect for the whole process, and use_builtin_locators
 * restores the built-in table. For that reason each fixture test restores it in TearDown. A
 * refused file leaves the built-in table in effect, and its error names the file and the entry at
 * fault.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "webclient/locators.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "webclient/search_rows.h"

namespace quillomat::webclient {
namespace {

using webdriver::json;

TEST(Locators, AlternativesJoinedInOrder) {
  // Alternatives are joined with ' | ', the XPath union, so the page matches any one of them; a
  // single alternative stands unchanged.
  EXPECT_EQ(join_alternatives({"a", "b", "c"}), "a | b | c");
  EXPECT_EQ(join_alternatives({"only"}), "only");
}

// A locator file in a fresh directory, and the built-in table back after.
class LocatorFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named after the current test, so no two tests share a locator file.
    dir_ = std::filesystem::temp_directory_path() /
           ("quillomat_locators_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The locator table is process-wide, so restoring it here keeps one test's file from changing
    // the locators of the next test.
    use_builtin_locators();
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& text) {
    const auto path = dir_ / "locators.json";
    // The file is opened binary and truncated, so it holds exactly the given text, with nothing
    // left from an earlier write in the same test.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path.string();
  }
  // Serialises the table, writes it and puts it in use; a refused table throws out of this call.
  void use(const json& table) { use_locator_file(write(table.dump())); }
  std::filesystem::path dir_;
};

// What --show-locators prints is a locator file that changes nothing.
TEST_F(LocatorFile, TheBuiltInTableReadBackAsAFile) {
  // The built-in table written as a locator file holds every entry but the composed ones, which
  // are built from their parts.
  const auto file = builtin_locator_file();
  std::vector<std::string> composed;
  for (const LocatorEntry& e : locator_table()) {
    if (e.kind == LocatorKind::Composed) composed.push_back(e.name);
    // The file holds exactly the entries that are not composed.
    EXPECT_EQ(file.contains(e.name), e.kind != LocatorKind::Composed) << e.name;
  }
  EXPECT_EQ(composed, (std::vector<std::string>{"restriction_xpath", "combined_xpath", "login_done_xpath", "dispatch_wait_xpath",
                                                "status_xpath"}));
  std::vector<json> before;
  for (const LocatorEntry& e : locator_table()) before.push_back(locator_value(e.id));
  // The file is pretty-printed with an indent of 2. Every value read back must then equal the
  // built-in one, entry by entry.
  use_locator_file(write(file.dump(2)));
  // Every entry of the file counts as replaced, even where its value equals the built-in one.
  EXPECT_EQ(replaced_locators().size(), file.size());
  for (std::size_t i = 0; i < locator_table().size(); ++i) {
    EXPECT_EQ(locator_value(locator_table()[i].id), before[i]) << locator_table()[i].name;
  }
}

TEST_F(LocatorFile, ComposedLocatorsFollowTheirReplacedParts) {
  // Replaces every part of the composed XPaths except canvas_xpath and open_elsewhere_xpath, which
  // keep their built-in values in the checks below.
  use({{"msg_xpath", "//m"}, {"invalid_xpath", "//i"}, {"search_xpath", "//s"}, {"outgoing_xpath", "//o"},
       {"restricted_xpath", "//r"}, {"banned_xpath", "//b"}, {"cannot_message_xpath", "//c"},
       {"admins_only_xpath", "//a"}, {"left_group_xpath", "//l"}});
  // A composed part of a composed entry follows its own parts.
  EXPECT_EQ(xpath(Locator::Restriction), "//r | //b | //c | //a | //l");
  // LoginDone is msg, invalid and search followed by the whole Restriction union, so a replaced
  // restricted_xpath reaches it through Restriction.
  EXPECT_EQ(xpath(Locator::LoginDone), "//m | //i | //s | //r | //b | //c | //a | //l");
  EXPECT_EQ(xpath(Locator::DispatchWait), "//m | //i | " + builtin_xpath(Locator::OpenElsewhere) + " | //r | //b | //c | //a | //l");
  // Combined adds canvas and open_elsewhere to the parts of LoginDone; '//canvas' appears here as
  // canvas_xpath's built-in value.
  EXPECT_EQ(xpath(Locator::Combined),
            "//m | //canvas | //i | //s | " + builtin_xpath(Locator::OpenElsewhere) + " | //r | //b | //c | //a | //l");
  // rfind at position 0 checks that Status begins with the descendants of the last outgoing
  // message; the condition after it is tested below.
  EXPECT_EQ(xpath(Locator::Status).rfind("(//o)[last()]//*[", 0), 0u) << xpath(Locator::Status);
  // The replaced entries come in the program's own fixed order, not in the sorted key order of the
  // file's JSON object.
  EXPECT_EQ(replaced_locators(), (std::vector<Locator>{Locator::Msg, Locator::Search, Locator::Invalid, Locator::Outgoing,
                                                       Locator::Restricted, Locator::Banned, Locator::CannotMessage,
                                                       Locator::AdminsOnly, Locator::LeftGroup}));
  use_builtin_locators();
  EXPECT_EQ(xpath(Locator::Msg), builtin_xpath(Locator::Msg));
  EXPECT_EQ(xpath(Locator::LoginDone), builtin_xpath(Locator::LoginDone));
  EXPECT_TRUE(replaced_locators().empty());
}

// The mark the delivery wait looks for comes from the labels and icons that
// stand for a message gone out; a pending one is no such mark.
TEST_F(LocatorFile, StatusMarksFollowTheLabelsAndIcons) {
  const auto marks = [] {
    const std::string& x = xpath(Locator::Status);
    return x.substr(x.find(")[last()]//*[") + 13);
  };
  use({{"outgoing_xpath", "//o"},
       {"status_labels", {{"Pendente", "pending"}, {"Lida", "read"}, {"Enviada", "sent"}}},
       {"status_icons", {{"tick", "sent"}, {"tick-2", "delivered"}, {"clock", "pending"}}},
       {"status_failed", json::array({"Erro"})}});
  // Pending labels and icons add no condition. Each other label is matched as given and, where it
  // differs, in lower case, and each other icon by an exact data-testid. Each failed word is
  // matched by aria-label, data-icon and data-testid.
  EXPECT_EQ(marks(),
            "contains(@aria-label, 'Enviada') or contains(@aria-label, 'Lida') or contains(@aria-label, 'enviada') or "
            "contains(@aria-label, 'lida') or @data-testid='tick' or @data-testid='tick-2' or "
            "contains(@data-testid, 'tick') or contains(@aria-label, 'Erro') or @data-icon='Erro' or "
            "@data-testid='Erro']");
  // XPath 1.0 quotes have no escapes.
  use({{"status_labels", {{"it's read", "read"}, {"say \"sent\"", "sent"}, {"it's \"done\"", "delivered"}}},
       {"status_icons", {{"clock", "pending"}}}, {"status_failed", json::array({"x"})}});
  // A label with only double quotes goes in single quotes, and one with only an apostrophe goes in
  // double quotes. A label with both is built with concat from pieces that each need one kind of
  // quote.
  EXPECT_EQ(marks(),
            "contains(@aria-label, 'say \"sent\"') or contains(@aria-label, concat('it', \"'\", 's \"done\"')) or "
            "contains(@aria-label, \"it's read\") or contains(@aria-label, 'x') or @data-icon='x' or @data-testid='x']");
  // Nothing that marks a sent message: only the failed mark ends the wait.
  use({{"status_labels", {{"Pending", "pending"}}}, {"status_icons", {{"clock", "pending"}}},
       {"status_failed", json::array({"Not sent"})}});
  // With no label or icon above pending, the condition holds the failed word alone.
  EXPECT_EQ(marks(), "contains(@aria-label, 'Not sent') or @data-icon='Not sent' or @data-testid='Not sent']");
}

TEST_F(LocatorFile, SearchSectionsFollowTheFile) {
  const std::string row = "+91 98765 43210";
  // With the built-in table, header words match without regard to case.
  EXPECT_TRUE(is_header_text("CHATS"));
  // A number row under the messages section is a message result, not the number's chat; a row in
  // any other section counts.
  EXPECT_FALSE(is_number_row("919876543210", row, "messages"));
  EXPECT_TRUE(is_number_row("919876543210", row, "conversas"));
  // messages_section must be one of section_headers, so the file names both.
  use({{"section_headers", {"Conversas", "Mensagens", "Contatos"}}, {"messages_section", "Mensagens"}});
  EXPECT_TRUE(is_header_text("conversas"));
  EXPECT_FALSE(is_header_text("Chats"));
  EXPECT_EQ(header_words(), json({"Conversas", "Mensagens", "Contatos"}));
  // After the file, 'mensagens' is the messages section and 'messages' is an ordinary one. A row
  // with no section also counts as a number row.
  EXPECT_FALSE(is_number_row("919876543210", row, "mensagens"));
  EXPECT_TRUE(is_number_row("919876543210", row, "messages"));
  EXPECT_TRUE(is_number_row("919876543210", row, ""));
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
      {R"({"combined_xpath": "//div"})",
       "names \"combined_xpath\", which is composed of msg_xpath, canvas_xpath, invalid_xpath, search_xpath, "
       "open_elsewhere_xpath and restriction_xpath; replace those instead"},
      {R"({"status_xpath": "//div"})",
       "names \"status_xpath\", which is composed of outgoing_xpath, status_labels, status_icons and status_failed; "
       "replace those"},
      {R"({"send_xpath": 3})", "gives \"send_xpath\" 3; give it an XPath as a non-empty text"},
      {R"({"send_xpath": ""})", "gives \"send_xpath\" \"\"; give it an XPath"},
      {R"({"msg_xpath": "//a", "rows_xpath": null})", "gives \"rows_xpath\" null"},
      {R"({"content_css": ["img"]})", "gives \"content_css\" [\"img\"]; give it a CSS selector as a non-empty text"},
      {R"({"section_headers": "Chats"})", "gives \"section_headers\" \"Chats\"; give it a non-empty array of non-empty texts"},
      {R"({"section_headers": ["Chats", ""]})", "gives \"section_headers\" [\"Chats\",\"\"]; give it a non-empty array"},
      {R"({"section_headers": []})", "gives \"section_headers\" []; give it a non-empty array"},
      {R"({"messages_section": ["Messages"]})", "gives \"messages_section\" [\"Messages\"]; give it a non-empty text"},
      {R"({"status_labels": {"Sent": "gone"}})",
       "gives \"status_labels\" {\"Sent\":\"gone\"}; give it an object of labels and their levels (pending, sent, "
       "delivered or read)"},
      {R"({"status_icons": ["msg-check"]})", "gives \"status_icons\" [\"msg-check\"]; give it an object of icon names"},
      {R"({"status_icons": {}})", "gives \"status_icons\" {}; give it an object of icon names"},
      // A word that the list it belongs to lacks, whichever of the two the
      // file gives.
      {R"({"messages_section": "Mensagens"})",
       "gives \"messages_section\" \"Mensagens\", which is not one of section_headers [\"Chats\",\"Messages\","},
      {R"({"section_headers": ["Conversas", "Mensagens"]})",
       "gives \"messages_section\" \"Messages\", which is not one of section_headers [\"Conversas\",\"Mensagens\"]"},
  };
  for (const Case& c : cases) {
    // A missing file gets a path in the test directory that is never written.
    const std::string path = c.text ? write(c.text) : (dir_ / "missing.json").string();
    try {
      use_locator_file(path);
      ADD_FAILURE() << "taken: " << (c.text ? c.text : "(no file)");
    } catch (const SettingError& e) {
      const std::string what = e.what();
      // Every refusal names the file's path and the environment variable that gives it.
      EXPECT_NE(what.find("the locator file " + path + " (QUILLOMAT_LOCATORS) "), std::string::npos) << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
    // Nothing of a refused file is in use.
    EXPECT_TRUE(replaced_locators().empty());
    // After each refusal the built-in table is still in effect, including for entries that came
    // before the one at fault.
    EXPECT_EQ(xpath(Locator::Msg), builtin_xpath(Locator::Msg));
  }
}

#ifndef _WIN32
// The host names the file, so a link is followed, but only to a regular
// file within the size; a 100,000-deep value once crashed the error text's
// dump. Each is refused at once, naming the file.
TEST_F(LocatorFile, OnlyARegularFileOfBoundedSizeAndDepthIsRead) {
  const auto at = [&](const char* name) { return (dir_ / name).string(); };
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the path to give
    const char* says;
  };
  const Case cases[] = {
      {"the zero device", [] { return std::string("/dev/zero"); }, "is a device, not a regular file"},
      {"a link to the zero device",
       [&] {
         // The link is followed, so its target is what gets judged, while the error names the
         // link's own path.
         std::filesystem::create_symlink("/dev/zero", at("zero.json"));
         return at("zero.json");
       },
       "is a device"},
      {"a FIFO",
       [&] {
         // A FIFO opened for reading waits for a writer, so the 2 s bound below shows that it is
         // refused without that wait.
         EXPECT_EQ(::mkfifo(at("fifo.json").c_str(), 0600), 0);
         return at("fifo.json");
       },
       "is a FIFO"},
      {"a folder", [&] { return dir_.string(); }, "is a folder"},
      {"over 1 MiB",
       [&] {
         const std::string path = write("{}");
         // The file is one byte over 1 MiB, padded with zero bytes, so it must be refused by its
         // size, not by its content.
         std::filesystem::resize_file(path, (1u << 20) + 1);
         return path;
       },
       "is larger than 1048576 bytes"},
      {"100,000-deep value",
       [&] { return write("{\"msg_xpath\": " + std::string(100000, '[') + std::string(100000, ']') + "}"); },
       "nested deeper than 32 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    const auto start = std::chrono::steady_clock::now();
    try {
      use_locator_file(path);
      ADD_FAILURE() << "taken";
    } catch (const SettingError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("the locator file " + path + " (QUILLOMAT_LOCATORS) "), std::string::npos) << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
    // Each refusal must come within 2 s; the zero device never ends, so reading it whole would not
    // return.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(replaced_locators().empty());
  }
}
#endif

TEST_F(LocatorFile, TheUnknownNameErrorListsEveryReplaceableEntry) {
  try {
    use({{"composer_xpath", "//div"}});
    FAIL() << "taken";
  } catch (const SettingError& e) {
    const std::string what = e.what();
    // 17 is the length of 'the locators are ', so list holds the rest of the message.
    const std::string list = what.substr(what.find("the locators are ") + 17);
    for (const LocatorEntry& entry : locator_table()) {
      // Each replaceable entry is listed, and no composed one is.
      EXPECT_EQ(list.find(entry.name) != std::string::npos, entry.kind != LocatorKind::Composed) << entry.name;
    }
  }
}

TEST(Locators, MissingTextNamesTheLocatorAndTheTime) {
  // The message gives the entry's name and role and the wait in seconds, then a 'nor for' clause
  // for each alternative waited on alongside.
  EXPECT_EQ(missing_text(Locator::Msg, 25, {Locator::Invalid}),
            "no match for msg_xpath (the composer) within 25 s, nor for invalid_xpath (the invalid-number notice)");
  EXPECT_EQ(missing_text(Locator::Send, 15), "no match for send_xpath (the media preview's send button) within 15 s");
  // missing_locator returns the locator carried by a LocatorMissing, and nothing for any other
  // exception.
  EXPECT_EQ(*missing_locator(LocatorMissing(Locator::Send, "x")), Locator::Send);
  EXPECT_FALSE(missing_locator(std::runtime_error("x")));
}

}  // namespace
}  // namespace quillomat::webclient
