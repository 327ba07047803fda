#include "core/send_journal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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
  EXPECT_EQ(load().lookup("newest", m), KeyState::Sent);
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
  EXPECT_NE(written.find("\"digests\":\"hmac-sha256\""), std::string::npos);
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

// The file as the tool writes it: a format line, then one record a line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  if (at < text.size()) lines.push_back(text.substr(at));
  return lines;
}

// Each change is one record appended; the file is not rewritten.
TEST_F(SendJournalTest, EachChangeAppendsOneRecord) {
  const auto m = fingerprint("911", "x", "");
  {
    auto j = load();
    j.mark_pending("a", m, Clock::now());  // the first change writes the file whole
  }
  const std::string first = sys::read_file(path_);
  {
    auto j = load();
    j.mark_sent("a", Clock::now(), SentPlace{0, "", "x"});
    j.mark_pending("b", m, Clock::now());
  }
  const std::string now = sys::read_file(path_);
  EXPECT_EQ(now.substr(0, first.size()), first);
  const auto lines = lines_of(now);
  ASSERT_EQ(lines.size(), 4u) << now;
  EXPECT_EQ(lines[0], "{\"format\":2}");
  EXPECT_NE(lines[2].find("\"key\":\"a\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"state\":\"sent\""), std::string::npos);
  EXPECT_EQ(load().lookup("a", m), KeyState::Sent);
  EXPECT_EQ(load().lookup("b", m), KeyState::Pending);
}

// A crash mid-append leaves part of a record at the end: the journal still
// reads, and says what it said before that record, wherever the cut is.
TEST_F(SendJournalTest, RecordCutShortAtTheEndIsLeftOut) {
  const auto m = fingerprint("911", "x", "");
  {
    auto j = load();
    j.mark_pending("a", m, Clock::now());
    j.mark_sent("a", Clock::now());
    j.mark_pending("b", m, Clock::now());
  }
  const std::string whole = sys::read_file(path_);
  const auto lines = lines_of(whole);
  ASSERT_EQ(lines.size(), 4u);
  const std::size_t b_from = whole.size() - lines[3].size() - 1;
  const std::size_t a_sent_from = b_from - lines[2].size() - 1;
  // Every cut of the last two records: "a" sent only once its record is whole, "b" pending likewise.
  for (std::size_t cut = a_sent_from + 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    sys::write_file_private(path_, whole.substr(0, cut));
    const auto j = load();
    EXPECT_EQ(j.lookup("a", m), cut >= b_from ? KeyState::Sent : KeyState::Pending);
    EXPECT_EQ(j.lookup("b", m), KeyState::New);
  }
  // An unreadable last line with its line break is left out as well.
  sys::write_file_private(path_, whole.substr(0, b_from) + "{\"key\":\"b\",\"sta\n");
  {
    auto j = load();
    EXPECT_EQ(j.lookup("b", m), KeyState::New);
    // The next change writes the file whole, without the fragment, so that
    // no later record follows it.
    j.mark_pending("c", m, Clock::now());
  }
  EXPECT_EQ(sys::read_file(path_).find("\"sta\n"), std::string::npos);
  {
    auto j = load();
    j.mark_sent("c", Clock::now());
  }
  EXPECT_EQ(load().lookup("c", m), KeyState::Sent);
  EXPECT_EQ(load().lookup("a", m), KeyState::Sent);
}

// Unlike a cut end, damage before the last record, or a whole record that
// says something impossible, refuses the journal.
TEST_F(SendJournalTest, DamagedRecordsAreAnErrorAndStayAsTheyAre) {
  const auto m = fingerprint("911", "x", "");
  {
    auto j = load();
    j.mark_pending("a", m, Clock::now());
    j.mark_sent("a", Clock::now());
  }
  const std::string good = sys::read_file(path_);
  const auto lines = lines_of(good);
  const std::string head = lines[0] + "\n", a_pending = lines[1] + "\n", a_sent = lines[2] + "\n";
  const auto with = [&](std::string line, const std::string& from, const std::string& to) {
    return line.replace(line.find(from), from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"a cut record in the middle", head + a_pending.substr(0, 20) + "\n" + a_sent},
      {"a line that is not a record", head + "garbage\n" + a_sent},
      {"an empty line in the middle", head + "\n" + a_sent},
      {"a record without its key", head + with(a_pending, "\"key\":\"a\",", "") + a_sent},
      {"a whole last record of an unknown state", head + a_pending + with(a_sent, "\"sent\"", "\"maybe\"")},
      {"a time out of range", head + a_pending + with(a_sent, "\"updated\":", "\"updated\":9999999")},
      {"a time as a fraction", head + with(a_pending, "\"created\":", "\"created\":0.5,\"x\":") + a_sent},
      {"a nested value", head + with(a_pending, "\"phone\":\"911\"", "\"phone\":[\"911\"]") + a_sent},
      {"a text that is not UTF-8", head + with(a_pending, "\"phone\":\"911\"", "\"phone\":\"9\xff\"") + a_sent},
      {"a lone surrogate", head + with(a_pending, "\"phone\":\"911\"", "\"phone\":\"\\udc00\"") + a_sent},
      {"another format", "{\"format\":3}\n" + a_pending},
      {"a format line without a format", "{}\n" + a_pending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::write_file_private(path_, c.text);
    try {
      load();
      ADD_FAILURE() << "loaded";
    } catch (const JournalError& e) {
      EXPECT_NE(std::string(e.what()).find("is damaged"), std::string::npos) << e.what();
    }
    EXPECT_EQ(sys::read_file(path_), c.text);
  }
  // What a general JSON reader takes is taken: spaces, escapes, fields in any order.
  sys::write_file_private(path_, head + " " + with(a_pending, "\"phone\":\"911\"", "\"phone\" : \"\\u0039\\u00311\"") +
                                     with(a_sent, "\"key\":\"a\",", "") .insert(1, "\"key\":\"\\u0061\","));
  EXPECT_EQ(load().lookup("a", m), KeyState::Sent);
}

// The file is rewritten whole once superseded records pile up: what it
// holds after is the newest state of each key, pending ones kept, sent ones
// past the keeping time dropped, and it stays far smaller than its records.
TEST_F(SendJournalTest, RewrittenWholeWhenItGrows) {
  const auto m = fingerprint("911", "x", "");
  const auto start = Clock::now() - 40 * 24h;
  std::uintmax_t largest = 0;
  {
    auto j = load();
    j.mark_pending("old", m, start);
    j.mark_sent("old", start);
    j.mark_pending("stuck", m, start);
  }
  {
    auto j = load();
    // Many sends of 50 keys, five weeks later.
    for (int i = 0; i < 400; ++i) {
      const auto at = start + std::chrono::seconds(i) + 35 * 24h;
      j.mark_pending("k" + std::to_string(i % 50), m, at);
      j.mark_sent("k" + std::to_string(i % 50), at);
      largest = std::max(largest, fs::file_size(path_));
    }
  }
  const std::string text = sys::read_file(path_);
  // 52 live keys; 803 changes were made.
  EXPECT_LT(lines_of(text).size(), 52u + 52u / 4 + 256u + 2u);
  EXPECT_EQ(text.find("\"key\":\"old\""), std::string::npos);
  EXPECT_NE(text.find("\"key\":\"stuck\""), std::string::npos);
  const auto j = load();
  EXPECT_EQ(j.size(), 51u);
  EXPECT_EQ(j.lookup("stuck", m), KeyState::Pending);
  EXPECT_EQ(j.lookup("old", m), KeyState::New);
  EXPECT_EQ(j.find("k49")->updated,
            std::chrono::duration_cast<std::chrono::seconds>((start + 399s + 35 * 24h).time_since_epoch()).count());
  EXPECT_LT(largest, 400u * 400u);
}

// A journal written by the version before records, with its digest key:
// its entries answer as they did, and the first change rewrites it in
// records, after which changes append.
TEST_F(SendJournalTest, OneDocumentOfEarlierVersionsIsConverted) {
  const fs::path data = fs::path(QM_TEST_DATA_DIR) / "journal_one_document";
  fs::copy_file(data / "quillomat_digest_key", dir_ / "quillomat_digest_key");
  const fs::path path = SendJournal::path_for(sys::path_text(dir_), "fixture");
  fs::copy_file(data / "whatsapp_send_journal_fixture.json", path);
  const fs::path report = dir_ / "report.txt";
  sys::write_file_atomic(report, "report\n");
  const auto text = [&] { return SendJournal::load(path).fingerprint("919876543210", "order 17 shipped", ""); };
  const auto file = [&] {
    return SendJournal::load(path).fingerprint("919876543210", "the report", sys::path_text(report));
  };
  const auto check = [&] {
    const auto j = SendJournal::load(path);
    EXPECT_EQ(j.lookup("order-17", text()), KeyState::Sent);
    EXPECT_EQ(j.lookup("report-1", file()), KeyState::Sent);
    EXPECT_THROW(j.lookup("order-17", SendJournal::load(path).fingerprint("919876543210", "order 18", "")),
                 KeyReuseError);
    EXPECT_EQ(j.find("order-17")->place.same_before, 0);
    EXPECT_EQ(j.find("report-1")->sent_at, 1797563612);
  };
  check();
  EXPECT_EQ(SendJournal::load(path).size(), 2u);
  {
    auto j = SendJournal::load(path);
    j.mark_pending("order-18", text(), Clock::now());
  }
  EXPECT_EQ(lines_of(sys::read_file(path)).size(), 4u);
  EXPECT_EQ(lines_of(sys::read_file(path))[0], "{\"format\":2}");
  {
    auto j = SendJournal::load(path);
    j.mark_sent("order-18", Clock::now());
  }
  EXPECT_EQ(lines_of(sys::read_file(path)).size(), 5u);
  check();
  EXPECT_EQ(SendJournal::load(path).lookup("order-18", text()), KeyState::Sent);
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
