#include "core/send_journal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "sys/fs.h"

namespace quillomat {
namespace {

namespace fs = std::filesystem;
using Clock = SendJournal::Clock;
using namespace std::chrono_literals;

class SendJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qm-journal-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = SendJournal::path_for(sys::path_text(dir_), "42");
  }
  void TearDown() override { fs::remove_all(dir_); }

  SendJournal load(Clock::time_point now = Clock::now()) { return SendJournal::load(path_, now); }

  fs::path dir_;
  fs::path path_;
};

TEST_F(SendJournalTest, FileNames) {
  EXPECT_EQ(SendJournal::path_for("/s", "42").filename(), "whatsapp_send_journal_42.json");
  EXPECT_EQ(SendJournal::path_for("/s", "").filename(), "whatsapp_send_journal.json");
}

// A key goes from new to pending to sent, and each state survives a reload,
// which is how the next run sees it.
TEST_F(SendJournalTest, StatesSurviveAReload) {
  const auto text = fingerprint_message("919876543210", "ORDER 17 shipped", "");
  EXPECT_EQ(load().lookup("k1", text), KeyState::New);
  {
    auto j = load();
    j.mark_pending("k1", text, Clock::now());
  }
  EXPECT_EQ(load().lookup("k1", text), KeyState::Pending);
  {
    auto j = load();
    j.mark_sent("k1", Clock::now());
  }
  EXPECT_EQ(load().lookup("k1", text), KeyState::Sent);
  EXPECT_EQ(load().lookup("k2", text), KeyState::New);
  // No message text in the journal, only digests.
  EXPECT_EQ(sys::read_file(path_).find("ORDER 17"), std::string::npos);
}

// What finds a message again in its chat survives a reload; entries of
// older runs, without it, stay readable and say they have none.
TEST_F(SendJournalTest, PlaceOfASentMessageAndOlderEntries) {
  const auto text = fingerprint_message("919876543210", "same text", "");
  const auto at = Clock::now();
  {
    auto j = load();
    j.mark_pending("with", text, at);
    j.mark_sent("with", at, SentPlace{2, "abc"});
    j.mark_pending("without", text, at);
    j.mark_sent("without", at);
  }
  const auto j = load();
  ASSERT_NE(j.find("with"), nullptr);
  EXPECT_EQ(j.find("with")->place.same_before, 2);
  EXPECT_EQ(j.find("with")->place.shown_sha256, "abc");
  EXPECT_EQ(j.find("with")->sent_at, std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
  EXPECT_EQ(j.find("with")->message.phone, "919876543210");
  EXPECT_EQ(j.find("without")->place.same_before, -1);
  EXPECT_EQ(j.find("nowhere"), nullptr);

  // As a run before places were recorded wrote it.
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  sys::write_file_atomic(path_, R"({"format": 1, "entries": {"old": {"state": "sent", "phone": "91", )"
                                R"("text_sha256": "t", "file_name": "", "file_sha256": "", "created": )" +
                                    std::to_string(now) + R"(, "updated": )" + std::to_string(now) + "}}}");
  const auto old = load();
  ASSERT_NE(old.find("old"), nullptr);
  EXPECT_EQ(old.find("old")->state, KeyState::Sent);
  EXPECT_EQ(old.find("old")->place.same_before, -1);
  EXPECT_EQ(old.find("old")->sent_at, 0);
}

TEST_F(SendJournalTest, KeyForAnotherMessageIsRefused) {
  const fs::path a = dir_ / "a.pdf", b = dir_ / "b.pdf";
  sys::write_file_atomic(a, "one");
  sys::write_file_atomic(b, "two");
  {
    auto j = load();
    j.mark_pending("text", fingerprint_message("911", "hello", ""), Clock::now());
    j.mark_sent("text", Clock::now());
    j.mark_pending("file", fingerprint_message("911", "caption", sys::path_text(a)), Clock::now());
    j.mark_sent("file", Clock::now());
  }
  const auto j = load();
  struct Case {
    const char* name;
    const char* key;
    SendFingerprint message;
    const char* reason;  // nullptr: the same message
  };
  const Case cases[] = {
      {"same text", "text", fingerprint_message("911", "hello", ""), nullptr},
      {"other phone", "text", fingerprint_message("912", "hello", ""), "another phone number"},
      {"other text", "text", fingerprint_message("911", "hello!", ""), "another text"},
      {"a file for a text key", "text", fingerprint_message("911", "hello", sys::path_text(a)), "another file"},
      {"same file", "file", fingerprint_message("911", "caption", sys::path_text(a)), nullptr},
      {"other content", "file", fingerprint_message("911", "caption", sys::path_text(b)), "another file"},
      // Gone since the first run: its name is all there is to compare.
      {"file deleted since", "file", fingerprint_message("911", "caption", sys::path_text(dir_ / "a.pdf2")),
       "another file"},
  };
  fs::rename(a, dir_ / "moved.pdf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reason == nullptr) {
      EXPECT_EQ(j.lookup(c.key, c.message), KeyState::Sent);
      continue;
    }
    try {
      j.lookup(c.key, c.message);
      ADD_FAILURE() << "accepted";
    } catch (const KeyReuseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
  // The same name while the file is missing counts as the same message.
  EXPECT_EQ(j.lookup("file", fingerprint_message("911", "caption", sys::path_text(a))), KeyState::Sent);
}

TEST_F(SendJournalTest, EntriesOlderThanThirtyDaysArePruned) {
  const auto now = Clock::now();
  const auto m = fingerprint_message("911", "x", "");
  {
    auto j = load(now - kJournalKeepFor - 1h);
    j.mark_pending("old", m, now - kJournalKeepFor - 1h);
    j.mark_pending("recent", m, now - kJournalKeepFor + 1h);
  }
  auto j = load(now);
  EXPECT_EQ(j.size(), 1u);
  EXPECT_EQ(j.lookup("old", m), KeyState::New);
  j.mark_pending("new", m, now);
  EXPECT_EQ(sys::read_file(path_).find("\"old\""), std::string::npos);
  EXPECT_NE(sys::read_file(path_).find("\"recent\""), std::string::npos);
}

// Damage is reported, never reset: the journal is what keeps a retry from
// sending twice.
TEST_F(SendJournalTest, DamagedJournalIsAnErrorAndStaysAsItIs) {
  const std::string damaged[] = {
      "",
      "{\"format\": 1, \"entries\": {\"k\": {\"state\": \"sent\"",
      "[]",
      "{\"format\": 2, \"entries\": {}}",
      "{\"format\": 1, \"entries\": {\"k\": {\"state\": \"maybe\", \"phone\": \"1\", \"text_sha256\": \"\", "
      "\"file_name\": \"\", \"file_sha256\": \"\", \"created\": 1, \"updated\": 1}}}",
      "{\"format\": 1, \"entries\": {\"k\": {\"state\": \"sent\", \"phone\": 1}}}",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    sys::write_file_atomic(path_, text);
    try {
      load();
      ADD_FAILURE() << "loaded";
    } catch (const JournalError& e) {
      EXPECT_NE(std::string(e.what()).find("is damaged"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(sys::path_text(path_)), std::string::npos) << e.what();
    }
    EXPECT_EQ(sys::read_file(path_), text);
  }
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_THROW(load(), JournalError);
}

}  // namespace
}  // namespace quillomat
