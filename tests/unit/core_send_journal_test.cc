#include "core/send_journal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "sys/fs.h"
#include "sys/sha256.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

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

  SendJournal load() { return SendJournal::load(path_); }
  SendFingerprint fingerprint(const std::string& phone, const std::string& text, const std::string& file,
                              const std::string& group = {}) {
    return load().fingerprint(phone, text, file, group);
  }
  // An entry as the given digests and times make it, in the file's format.
  static std::string entry_json(const std::string& key, const std::string& fields) {
    return "\"" + key + "\": {\"state\": \"sent\", \"phone\": \"91\", \"file_name\": \"\", " + fields + "}";
  }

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
  const auto text = fingerprint("919876543210", "ORDER 17 shipped", "");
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
  const auto text = fingerprint("919876543210", "same text", "");
  const auto at = Clock::now();
  {
    auto j = load();
    j.mark_pending("with", text, at);
    j.mark_sent("with", at, SentPlace{2, sys::sha256_hex("abc"), "abc"});
    j.mark_pending("without", text, at);
    j.mark_sent("without", at);
  }
  const auto j = load();
  ASSERT_NE(j.find("with"), nullptr);
  EXPECT_EQ(j.find("with")->place.same_before, 2);
  // Keyed, as the entry's other digests.
  EXPECT_EQ(j.find("with")->place.shown_sha256, j.digest_for(*j.find("with"))("abc"));
  EXPECT_NE(j.find("with")->place.shown_sha256, sys::sha256_hex("abc"));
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
    j.mark_pending("text", fingerprint("911", "hello", ""), Clock::now());
    j.mark_sent("text", Clock::now());
    j.mark_pending("file", fingerprint("911", "caption", sys::path_text(a)), Clock::now());
    j.mark_sent("file", Clock::now());
    j.mark_pending("group", fingerprint("", "hello", "", "911"), Clock::now());
  }
  const auto j = load();
  struct Case {
    const char* name;
    const char* key;
    SendFingerprint message;
    const char* reason;  // nullptr: the same message
  };
  const Case cases[] = {
      {"same text", "text", fingerprint("911", "hello", ""), nullptr},
      {"other phone", "text", fingerprint("912", "hello", ""), "another phone number"},
      {"other text", "text", fingerprint("911", "hello!", ""), "another text"},
      // A group has a namespace of its own, kept across the reload: one
      // named as the number is another chat, and so is another group.
      {"same group", "group", fingerprint("", "hello", "", "911"), nullptr},
      {"a group named as the number", "text", fingerprint("", "hello", "", "911"), "another chat"},
      {"the number for a group's key", "group", fingerprint("911", "hello", ""), "another chat"},
      {"another group", "group", fingerprint("", "hello", "", "912"), "another chat"},
      {"a file for a text key", "text", fingerprint("911", "hello", sys::path_text(a)), "another file"},
      {"same file", "file", fingerprint("911", "caption", sys::path_text(a)), nullptr},
      {"other content", "file", fingerprint("911", "caption", sys::path_text(b)), "another file"},
      // Gone since the first run: its name is all there is to compare.
      {"file deleted since", "file", fingerprint("911", "caption", sys::path_text(dir_ / "a.pdf2")),
       "another file"},
  };
  fs::rename(a, dir_ / "moved.pdf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reason == nullptr) {
      EXPECT_EQ(j.lookup(c.key, c.message), std::string(c.key) == "group" ? KeyState::Pending : KeyState::Sent);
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
  EXPECT_EQ(j.lookup("file", fingerprint("911", "caption", sys::path_text(a))), KeyState::Sent);
}

// Pruned by the file's own newest time, so that a clock jumped forward
// drops nothing; a pending entry stays until it is resolved.
TEST_F(SendJournalTest, SentEntriesThirtyDaysOlderThanTheNewestArePruned) {
  const auto m = fingerprint("911", "x", "");
  const auto newest = Clock::now() - 400 * 24h;  // a clock now far ahead of the file
  {
    auto j = load();
    j.mark_pending("old", m, newest - kJournalKeepFor - 1h);
    j.mark_sent("old", newest - kJournalKeepFor - 1h);
    j.mark_pending("unresolved", m, newest - kJournalKeepFor - 1h);
    j.mark_pending("recent", m, newest - kJournalKeepFor + 1h);
    j.mark_sent("recent", newest - kJournalKeepFor + 1h);
    j.mark_pending("newest", m, newest);
  }
  auto j = load();
  EXPECT_EQ(j.size(), 3u);
  EXPECT_EQ(j.lookup("old", m), KeyState::New);
  EXPECT_EQ(j.lookup("unresolved", m), KeyState::Pending);
  EXPECT_EQ(j.lookup("recent", m), KeyState::Sent);
  j.mark_sent("newest", newest);
  EXPECT_EQ(sys::read_file(path_).find("\"old\""), std::string::npos);
  EXPECT_NE(sys::read_file(path_).find("\"recent\""), std::string::npos);
}

// Entries of earlier versions hold plain SHA-256 digests; they still answer
// a rerun as a duplicate and still refuse another message. New entries are
// keyed, so the file gives no text away to whoever tries likely ones.
TEST_F(SendJournalTest, PlainDigestsOfEarlierEntriesAndKeyedNewOnes) {
  const std::string now =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count());
  sys::write_file_private(path_, "{\"format\": 1, \"entries\": {" +
                                     entry_json("old", "\"text_sha256\": \"" + sys::sha256_hex("code 4711") +
                                                           "\", \"file_sha256\": \"\", \"created\": " + now +
                                                           ", \"updated\": " + now) +
                                     "}}");
  auto j = load();
  EXPECT_EQ(j.lookup("old", fingerprint("91", "code 4711", "")), KeyState::Sent);
  EXPECT_THROW(j.lookup("old", fingerprint("91", "code 4712", "")), KeyReuseError);
  j.mark_pending("new", fingerprint("91", "code 4711", ""), Clock::now());
  const std::string written = sys::read_file(path_);
  // The old entry is kept as it was; the new one has no plain digest.
  EXPECT_EQ(written.find(sys::sha256_hex("code 4711")), written.rfind(sys::sha256_hex("code 4711")));
  EXPECT_NE(written.find("\"digests\": \"hmac-sha256\""), std::string::npos);
  const auto again = load();
  EXPECT_EQ(again.lookup("new", fingerprint("91", "code 4711", "")), KeyState::Pending);
  EXPECT_THROW(again.lookup("new", fingerprint("91", "code 4712", "")), KeyReuseError);
  EXPECT_EQ(again.lookup("old", fingerprint("91", "code 4711", "")), KeyState::Sent);
#ifndef _WIN32
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// Damage is reported, never reset: the journal is what keeps a retry from
// sending twice.
TEST_F(SendJournalTest, DamagedJournalIsAnErrorAndStaysAsItIs) {
  const auto one = [](const std::string& fields) {
    return "{\"format\": 1, \"entries\": {" + entry_json("k", fields) + "}}";
  };
  const std::string plain = "\"text_sha256\": \"t\", \"file_sha256\": \"\", ";
  const std::string damaged[] = {
      "",
      "{\"format\": 1, \"entries\": {\"k\": {\"state\": \"sent\"",
      "[]",
      "{\"format\": 2, \"entries\": {}}",
      "{\"format\": 1.5, \"entries\": {}}",
      "{\"format\": 1, \"entries\": []}",
      "{\"format\": 1, \"entries\": {\"k\": {\"state\": \"maybe\", \"phone\": \"1\", \"text_sha256\": \"\", "
      "\"file_name\": \"\", \"file_sha256\": \"\", \"created\": 1, \"updated\": 1}}}",
      "{\"format\": 1, \"entries\": {\"k\": {\"state\": \"sent\", \"phone\": 1}}}",
      // Out of range or of the wrong type: once silently dropped.
      one(plain + "\"created\": 1, \"updated\": 1e300"),
      one(plain + "\"created\": 1, \"updated\": \"1\""),
      one(plain + "\"created\": -1, \"updated\": 1"),
      one(plain + "\"created\": 1, \"updated\": 1.5"),
      one(plain + "\"created\": 1, \"updated\": 1, \"same_before\": 1e12, \"shown_sha256\": \"s\""),
      one(plain + "\"created\": 1, \"updated\": 1, \"same_before\": 0, \"shown_sha256\": 7"),
      one("\"digests\": \"md5\", \"text_digest\": \"t\", \"file_digest\": \"\", \"created\": 1, \"updated\": 1"),
      "{\"format\": 1, \"entries\": {\"k\": " + std::string(200000, '[') + std::string(200000, ']') + "}}",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    sys::write_file_private(path_, text);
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

#ifndef _WIN32
// What another user may put in the journal's place in a shared folder: each
// is refused by name, at once, and left where it is.
TEST_F(SendJournalTest, FilesNotTheToolsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* rule;
  };
  const Case cases[] = {
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "symbolic link"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a FIFO"},
      {"over 64 MiB",
       [](const fs::path& p) {
         sys::write_file_private(p, "{}");
         fs::resize_file(p, kMaxJournalBytes + 1);  // sparse
       },
       "larger than"},
      {"group-writable",
       [](const fs::path& p) {
         sys::write_file_private(p, "{\"format\": 1, \"entries\": {}}");
         fs::permissions(p, fs::perms::group_write, fs::perm_options::add);
       },
       "can be written by its group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    c.make(path_);
    const auto before = fs::symlink_status(path_).type();
    const auto start = std::chrono::steady_clock::now();
    try {
      load();
      ADD_FAILURE() << "loaded";
    } catch (const JournalError& e) {
      EXPECT_NE(std::string(e.what()).find(sys::path_text(path_)), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.rule), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(fs::symlink_status(path_).type(), before);
  }
}
#endif

}  // namespace
}  // namespace quillomat
