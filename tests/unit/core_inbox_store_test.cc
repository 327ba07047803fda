/*
 * Tests the per-user inbox store, a JSON file of runs and of the message ids each run handed over
 * per chat. record_run returns a cursor "inbox-N", acknowledge(cursor) marks the ids of that run
 * and of every earlier run as taken, and pending_chats lists chats that still hold unacknowledged
 * ids. Each test works in its own temporary directory and reloads the store between steps, so what
 * is checked is what was written to disk. Damaged files must be refused and left as they are.
 */
#include "core/inbox_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/settings.h"
#include "sys/fs.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quillomat {
namespace {

namespace fs = std::filesystem;
using Clock = InboxStore::Clock;
using namespace std::chrono_literals;

class InboxStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test, so each test of this fixture has its own directory; it is
    // removed first to drop what an earlier failed run left behind.
    dir_ = fs::temp_directory_path() /
           ("qm-inbox-store-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = InboxStore::path_for(sys::path_text(dir_), "42");
  }
  void TearDown() override { fs::remove_all(dir_); }

  InboxStore load() { return InboxStore::load(path_); }
  // Puts raw text in place of the store file and, outside Windows, gives it mode 0600, the mode
  // the store gives its own file, so the damaged-file cases differ from a good file only in
  // content.
  void write(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
#ifndef _WIN32
    ::chmod(sys::path_text(path_).c_str(), 0600);
#endif
  }

  fs::path dir_;
  fs::path path_;
};

const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'800'000'000));

// Each run's cursor follows the last; acknowledging one takes its ids and
// those of every run before it, and nothing twice.
TEST_F(InboxStoreTest, CursorsAdvanceAndAcknowledgeEverythingUpToThem) {
  EXPECT_EQ(InboxStore::path_for("/s", "42").filename(), "whatsapp_inbox_42.json");
  {
    InboxStore s = load();
    // Cursors number runs from 1 in the order they were recorded, an empty run included, and the
    // count survives a reload, so the next store continues at inbox-3.
    EXPECT_EQ(s.record_run({{"number:1", {"a", "b"}}}, kNow), "inbox-1");
    EXPECT_EQ(s.record_run({}, kNow), "inbox-2");
  }
  InboxStore s = load();
  EXPECT_EQ(s.record_run({{"number:1", {"a", "b", "c"}}, {"name:Ravi", {"r"}}}, kNow), "inbox-3");
  EXPECT_EQ(s.pending_chats(), (std::set<std::string>{"number:1", "name:Ravi"}));
  EXPECT_EQ(s.record_run({{"number:1", {"a", "b", "c", "d"}}}, kNow), "inbox-4");

  // Acknowledging inbox-3 covers runs 1 and 3: a and b from run 1, and a, b, c and r from run 3.
  // Each id is counted once, giving 4. d, from run 4, stays pending.
  EXPECT_EQ(load().acknowledge("inbox-3", kNow), 4);  // a b c r
  s = load();
  ASSERT_NE(s.chat("number:1"), nullptr);
  EXPECT_TRUE(s.chat("number:1")->taken.count("b"));
  EXPECT_FALSE(s.chat("number:1")->taken.count("d"));
  // Run 4 still holds d.
  EXPECT_EQ(s.pending_chats(), std::set<std::string>{"number:1"});
  // A cursor already covered adds nothing and returns 0 rather than failing.
  EXPECT_EQ(s.acknowledge("inbox-1", kNow), 0);
  // Run 4 adds only d, since a, b and c were taken already.
  EXPECT_EQ(s.acknowledge("inbox-4", kNow), 1);
  EXPECT_EQ(load().chat("number:1")->taken.size(), 4u);
  EXPECT_TRUE(load().pending_chats().empty());
  // A cursor past the last recorded run, or one with no number after "inbox-", throws
  // UnknownCursorError.
  EXPECT_THROW(load().acknowledge("inbox-5", kNow), UnknownCursorError);
  EXPECT_THROW(load().acknowledge("inbox-x", kNow), UnknownCursorError);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(sys::path_text(path_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

// Old ids go, but never a chat's newest ones: the chat still shows them.
TEST_F(InboxStoreTest, OldIdsArePrunedButEachChatsNewest) {
  std::vector<std::string> many;
  // Exactly kInboxKeepPerChat ids, acknowledged 40 days back: old, yet all among the chat's
  // newest.
  for (std::size_t i = 0; i < kInboxKeepPerChat; ++i) many.push_back("m" + std::to_string(i));
  {
    InboxStore s = load();
    // number:2 gets nothing later, so "few" stays its newest id and must survive, although it is
    // as old as "oldest".
    s.record_run({{"number:1", {"oldest"}}, {"number:2", {"few"}}}, kNow - 50 * 24h);
    s.acknowledge("inbox-1", kNow - 50 * 24h);
    s.record_run({{"number:1", many}}, kNow - 40 * 24h);
    s.acknowledge("inbox-2", kNow - 40 * 24h);
    // Run 3 is never acknowledged by its own cursor; acknowledging inbox-4 takes it too, since a
    // cursor covers every earlier run.
    s.record_run({{"number:3", {"never acknowledged"}}}, kNow - 40 * 24h);
    s.record_run({{"number:3", {"new"}}}, kNow);
    s.acknowledge("inbox-4", kNow);
  }
  // The same file loaded again, so that pruning is seen on the next load.
  load();
  const InboxStore s = load();
  // "oldest" goes: it is old, and number:1 holds kInboxKeepPerChat newer ids.
  EXPECT_EQ(s.chat("number:1")->taken.count("oldest"), 0u);
  EXPECT_EQ(s.chat("number:1")->taken.size(), kInboxKeepPerChat);
  EXPECT_EQ(s.chat("number:2")->taken.count("few"), 1u);
  EXPECT_TRUE(s.pending_chats().empty());
}

// A damaged store is never reset: it would hand everything over again.
TEST_F(InboxStoreTest, DamagedFilesAreRefusedAndLeft) {
  // Each case must throw InboxStoreError on load and leave the bytes on disk exactly as written.
  const std::string good_chat = R"({"taken": {"a": 1}})";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{"},
      {"another format", R"({"format": 2, "next_run": 1, "acked_through": 0, "runs": {}, "chats": {}})"},
      {"acknowledged beyond its runs", R"({"format": 1, "next_run": 2, "acked_through": 2, "runs": {}, "chats": {}})"},
      {"a run of no cursor", R"({"format": 1, "next_run": 2, "acked_through": 0, "runs": {"x": {"at": 1, "chats": {}}}, "chats": {}})"},
      {"an id that is no text", R"({"format": 1, "next_run": 3, "acked_through": 0, "runs": {"inbox-2": {"at": 1, "chats": {"n": [1]}}}, "chats": {}})"},
      {"a taken time that is a text", R"({"format": 1, "next_run": 1, "acked_through": 0, "runs": {}, "chats": {"n": {"taken": {"a": "1"}}}})"},
      {"nesting past the bound", std::string(100, '[') + std::string(100, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    EXPECT_THROW(load(), InboxStoreError);
    std::ifstream in(path_, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), c.text);
  }
  // The same layout with a well-formed chat does load, so each case above fails for its own fault.
  write(R"({"format": 1, "next_run": 1, "acked_through": 0, "runs": {}, "chats": {"n": )" + good_chat + "}}");
  EXPECT_EQ(load().chat("n")->taken.count("a"), 1u);
#ifndef _WIN32
  fs::remove(path_);
  // A symbolic link in the store's place is refused, here one whose target does not even exist.
  fs::create_symlink(dir_ / "elsewhere.json", path_);
  EXPECT_THROW(load(), InboxStoreError);
#endif
}

// An empty value means 7. Anything else must be plain decimal digits from 1 to 365; a sign, a
// leading space or a unit suffix is refused.
TEST(InboxDays, WholeDaysFromOneToAYear) {
  EXPECT_EQ(parse_inbox_days("QUILLOMAT_INBOX_DAYS", ""), 7);
  EXPECT_EQ(parse_inbox_days("QUILLOMAT_INBOX_DAYS", "1"), 1);
  EXPECT_EQ(parse_inbox_days("QUILLOMAT_INBOX_DAYS", "365"), 365);
  for (const char* bad : {"0", "366", "7d", "-1", " 7", "1000"}) {
    EXPECT_THROW(parse_inbox_days("QUILLOMAT_INBOX_DAYS", bad), SettingError) << bad;
  }
}

}  // namespace
}  // namespace quillomat
