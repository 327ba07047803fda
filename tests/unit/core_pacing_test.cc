/*
 * Tests send pacing. parse_pace turns a setting such as gap=5s,hour=3 into PaceLimits. pace_record
 * and pace_sent log each send in a PaceLog, and pace_delay gives the wait before the next send
 * from the log, the limits passed in and whether the chat is new. Times are milliseconds on a fake
 * clock. The PaceLog file is checked for what a save keeps, for its owner-only mode, for the
 * earlier form it still reads, and for the bad or foreign files it refuses and leaves unchanged.
 */
#include "core/pacing.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings.h"
#include "sys/error.h"
#include "sys/fs.h"
#include "sys/sha256.h"

namespace quillomat {
namespace {

// Millisecond units: kS is a second and kH is an hour.
constexpr std::int64_t kS = 1000;
constexpr std::int64_t kH = 3600 * kS;
constexpr std::int64_t kT0 = 1800000000LL * kS;  // the fake clock's start

TEST(PaceSetting, ParsesEachFieldAndRefusesWhatItCannotUse) {
  // Fields are separated by commas, with spaces allowed after one. A duration takes s, m or h, so
  // spread=2m is 120 s.
  const PaceLimits all = parse_pace("QUILLOMAT_PACE", "gap=5s, spread=2m,hour=3,day=50,new_day=10");
  EXPECT_EQ(all.gap_ms, 5 * kS);
  EXPECT_EQ(all.spread_ms, 120 * kS);
  EXPECT_EQ((std::vector<int>{all.per_hour, all.per_day, all.new_per_day}), (std::vector<int>{3, 50, 10}));
  // A bare number for a duration counts as seconds.
  EXPECT_EQ(parse_pace("QUILLOMAT_PACE", "gap=7").gap_ms, 7 * kS);
  EXPECT_EQ(parse_pace("QUILLOMAT_PACE", "gap=1h").gap_ms, kH);
  // Each is refused with a message quoting the setting's name and the value as given: a missing or
  // empty value, an unknown unit, a negative value, a gap of 25h, a fraction or word for a count,
  // an unknown field, and an empty field between commas.
  for (const char* bad : {"", "gap", "gap=", "gap=5x", "gap=-5", "gap=25h", "hour=3.5", "hours=3", "gap=5s,,day=2",
                          "day=ten"}) {
    try {
      parse_pace("QUILLOMAT_PACE", bad);
      ADD_FAILURE() << "accepted \"" << bad << "\"";
    } catch (const SettingError& e) {
      EXPECT_NE(std::string(e.what()).find("QUILLOMAT_PACE is \"" + std::string(bad) + "\""), std::string::npos)
          << e.what();
    }
  }
  // The wait is a bare number of seconds; a unit, or 90000, is refused.
  EXPECT_EQ(parse_pace_wait("QUILLOMAT_PACE_WAIT", "30"), 30);
  EXPECT_THROW(parse_pace_wait("QUILLOMAT_PACE_WAIT", "3s"), SettingError);
  EXPECT_THROW(parse_pace_wait("QUILLOMAT_PACE_WAIT", "90000"), SettingError);
}

// Sends recorded at the given offsets (all to known chats unless marked
// new), then the delay asked at `now`.
struct Case {
  const char* what;
  const char* pace;
  std::vector<std::pair<std::int64_t, bool>> sends;  // offset from kT0, to a new chat
  std::int64_t now;
  // Whether the send asked about goes to a chat the log has not seen.
  bool new_chat;
  // Expected wait in milliseconds.
  std::int64_t delay;
};

TEST(PaceDelay, TableOfCases) {
  // Hour cap: with sends at 0, 5 and 10 s and hour=3, the wait at 15 s lasts until the first send
  // is an hour old, so kH - 15 s. Day cap: with day=2 and sends at 0, 2 h and 3 h, a second send
  // must leave the window, so the wait at 4 h lasts until 26 h, which is 22 h. A send stamped 10 h
  // ahead counts as now, so hour=1 waits a full hour.
  const std::vector<Case> cases = {
      {"no sends yet", "gap=5s,hour=3", {}, 0, false, 0},
      {"within the gap", "gap=5s", {{0, false}}, 2 * kS, false, 3 * kS},
      {"the gap just over", "gap=5s", {{0, false}}, 5 * kS, false, 0},
      {"the hour's cap reached: until the oldest leaves the window", "gap=5s,hour=3",
       {{0, false}, {5 * kS, false}, {10 * kS, false}}, 15 * kS, false, kH - 15 * kS},
      {"the oldest has left the hour", "gap=5s,hour=3", {{0, false}, {5 * kS, false}, {10 * kS, false}}, kH, false, 0},
      {"the day's cap: the second oldest decides past the first", "day=2",
       {{0, false}, {2 * kH, false}, {3 * kH, false}}, 4 * kH, false, 22 * kH},
      {"a new chat's cap does not hold a known chat", "new_day=1", {{0, true}}, kS, false, 0},
      {"a new chat's cap holds a new chat", "new_day=1", {{0, true}}, kS, true, 24 * kH - kS},
      {"sends to known chats do not count for new ones", "new_day=1", {{0, false}, {kS, false}}, 2 * kS, true, 0},
      {"a send stamped in the future (clock set back) counts as now", "hour=1", {{10 * kH, false}}, 0, false, kH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PaceLimits limits = parse_pace("QUILLOMAT_PACE", c.pace);
    PaceLog log;
    int n = 0;
    // n gives each fresh send a chat of its own.
    for (const auto& [at, fresh] : c.sends) {
      // A chat the log knows already, unless the send is to a new one.
      const std::string chat = fresh ? "new" + std::to_string(n++) : "known";
      // A known chat is entered in log.chats before its send; a fresh one is left out, so its send
      // can count as one to a new chat.
      if (!fresh && !log.wrote_to(chat)) log.chats.push_back(chat);
      // A spread of 0 leaves the limits alone to decide the wait.
      pace_record(limits, log, kT0 + at, chat, 0);
    }
    EXPECT_EQ(pace_delay(limits, log, kT0 + c.now, c.new_chat), c.delay);
  }
}

// The spread is drawn by the caller and stored with the send. At the gap's end the wait is that
// stored 1500 ms, and it is the same on every ask. A draw of 99 s is held to the 2 s bound, so the
// wait is 5 s + 2 s = 7 s.
TEST(PaceDelay, TheSpreadIsDrawnOnceAtTheSendAndKeptWithinItsBound) {
  const PaceLimits limits = parse_pace("QUILLOMAT_PACE", "gap=5s,spread=2s");
  PaceLog log;
  pace_record(limits, log, kT0, "a", 1500);
  EXPECT_EQ(pace_delay(limits, log, kT0 + 5 * kS, false), 1500);
  EXPECT_EQ(pace_delay(limits, log, kT0 + 5 * kS, false), 1500);  // asked again: the same
  pace_record(limits, log, kT0 + 10 * kS, "a", 99 * kS);
  EXPECT_EQ(pace_delay(limits, log, kT0 + 10 * kS, false), 7 * kS);
}

// pace_sent moves the send admitted at kT0 to the moment it went out, kT0 + 700. The 3 s gap
// therefore counts from there: at kT0 + 3 s, 700 ms remain.
TEST(PaceDelay, GapsCountFromTheSendsMomentWithTheLimitsInForceNow) {
  const PaceLimits loose = parse_pace("QUILLOMAT_PACE", "gap=3s");
  PaceLog log;
  pace_record(loose, log, kT0, "a", 0);
  pace_sent(log, kT0, kT0 + 700);  // a file's paste and preview took 0.7 s
  EXPECT_EQ(pace_delay(loose, log, kT0 + 3 * kS, false), 700);
  // Tightened before the next send: the new gap from the last send at once.
  const PaceLimits tight = parse_pace("QUILLOMAT_PACE", "gap=15s");
  // At kT0 + 5.7 s, 5 s after the send went out, the tighter 15 s gap leaves 10 s. The gap used is
  // the one passed now, not the one in force when the send was recorded.
  EXPECT_EQ(pace_delay(tight, log, kT0 + 5700, false), 10 * kS);
  // An admission that never went out keeps its own moment.
  pace_record(tight, log, kT0 + 20 * kS, "a", 0);
  // kT0 + 1 is the moment of no recorded admission, so nothing moves: 20 s + 15 s - 30 s leaves 5
  // s.
  pace_sent(log, kT0 + 1, kT0 + 99 * kS);
  EXPECT_EQ(pace_delay(tight, log, kT0 + 30 * kS, false), 5 * kS);
}

// Gives each test its own temporary directory and the user's pace log path within it.
class PaceLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qm-pace-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = PaceLog::path_for(sys::path_text(dir_), "u1");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Hex SHA-256 of a chat, handed to load so it can turn the earlier form's clear chats into
  // digests.
  static std::string digest(std::string_view chat) { return sys::sha256_hex(chat); }
  std::filesystem::path dir_, path_;
};

// The log is saved at kT0 + 25 h, so the send at kT0, more than a day old, is dropped. Both chats
// stay known, stored only as digests.
TEST_F(PaceLogFile, KeepsSendTimesOfTheLastDayAndChatsAsDigestsPrivately) {
  EXPECT_EQ(path_.filename(), "whatsapp_send_pace_u1.json");
  EXPECT_TRUE(PaceLog::load(path_, digest).sends.empty());  // nothing there yet
  const PaceLimits limits = parse_pace("QUILLOMAT_PACE", "gap=5s,spread=2s,day=10");
  PaceLog log;
  pace_record(limits, log, kT0, digest("919800000001"), 0);
  pace_record(limits, log, kT0 + 25 * kH, digest("919800000002"), 1500);
  log.save(path_, kT0 + 25 * kH);
  const std::string text = sys::read_file(path_);
  EXPECT_EQ(text.find("919800000001"), std::string::npos) << text;  // no number in the clear
#ifndef _WIN32
  // The saved log is readable and writable by its owner only.
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  const PaceLog back = PaceLog::load(path_, digest);
  ASSERT_EQ(back.sends.size(), 1u);  // the one of a day before is gone
  EXPECT_EQ(back.sends[0].at_ms, kT0 + 25 * kH);
  EXPECT_EQ(back.sends[0].spread_ms, 1500);
  EXPECT_TRUE(back.wrote_to(digest("919800000001")));  // the chats written to stay
  EXPECT_TRUE(back.wrote_to(digest("919800000002")));
}

// The earlier form kept a gap's end as next_after and kept chats in the clear. On load, next_after
// minus the send's time, 6500 ms, becomes that send's spread, and each chat becomes its digest.
TEST_F(PaceLogFile, TakesOverTheEarlierForm) {
  sys::write_file_atomic(path_, R"({"sends":[{"at":1800000000000,"new":true}],"next_after":1800000006500,)"
                                R"("chats":["919800000001"]})");
  const PaceLog log = PaceLog::load(path_, digest);
  ASSERT_EQ(log.sends.size(), 1u);
  EXPECT_TRUE(log.sends[0].new_chat);
  EXPECT_EQ(log.sends[0].spread_ms, 6500);  // the gap's end, kept past the send
  EXPECT_EQ(log.chats, std::vector<std::string>{digest("919800000001")});
  const PaceLimits limits = parse_pace("QUILLOMAT_PACE", "gap=5s,spread=1s");
  // The kept 6500 ms spread is held to spread=1s. The next send is allowed at kT0 + 6 s, so the
  // wait at kT0 + 1 s is 5 s.
  EXPECT_EQ(pace_delay(limits, log, kT0 + kS, false), 5 * kS);  // spread within today's bound
}

// Each bad file throws PaceLogError naming the file and the field at fault, and it is left byte
// for byte as written.
TEST_F(PaceLogFile, RefusesWhatIsNoPaceLogNamingTheFileAndTheFieldAndLeavesIt) {
  struct Bad {
    const char* what;
    std::string text;
    const char* says;
  };
  // With no version the earlier form is assumed, where chats may be in the clear; with version 2 a
  // chat must already be a digest, and a spread over a day is refused.
  const std::vector<Bad> cases = {
      {"a text for a flag", R"({"sends":[{"at":1,"new":"yes"}]})", "sends[0]: \"new\""},
      {"a gap end at the type's lowest", R"({"sends":[{"at":1}],"next_after":-9223372036854775808})",
       "\"next_after\" is out of range"},
      {"a time far past any clock", R"({"sends":[{"at":9223372036854775807}]})", "sends[0]: \"at\" is out of range"},
      {"a time as a fraction", R"({"sends":[{"at":1.5}]})", "\"at\" is not a whole number"},
      {"a spread over a day", R"({"version":2,"sends":[{"at":1,"spread":86400001}]})", "\"spread\" is out of range"},
      {"sends not a list", R"({"sends":{}})", "\"sends\" is not a list"},
      {"a chat not a text", R"({"chats":[3]})", "chats[0] is not a text"},
      {"a number where a digest belongs", R"({"version":2,"chats":["919800000001"]})", "chats[0] is not a digest"},
      {"a later form", R"({"version":3})", "\"version\" is out of range"},
      {"not JSON", "{\"sends\": [", "not JSON"},
      {"no object", "[1, 2]", "holds no JSON object"},
      {"nested deep", std::string(100000, '[') + std::string(100000, ']'), "nested deeper than 32"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    sys::write_file_atomic(path_, c.text);
    try {
      PaceLog::load(path_, digest);
      ADD_FAILURE() << "loaded";
    } catch (const PaceLogError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("the pace log " + sys::path_text(path_)), std::string::npos) << message;
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
    EXPECT_EQ(sys::read_file(path_), c.text);
  }
}

#ifndef _WIN32
// Reading a link to /dev/zero never ends, and opening a FIFO with no writer blocks. load must
// therefore refuse both from what they are, not from their content.
TEST_F(PaceLogFile, RefusesALinkAFifoAndAnOversizedFileWithoutReadingThem) {
  std::filesystem::create_symlink("/dev/zero", path_);
  EXPECT_THROW(PaceLog::load(path_, digest), PaceLogError);
  std::filesystem::remove(path_);
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_THROW(PaceLog::load(path_, digest), PaceLogError);  // returns: nothing holds the open
  std::filesystem::remove(path_);
  // 2 << 20 is 2 MiB of spaces inside valid JSON, so only the file's size can make load refuse it.
  sys::write_file_atomic(path_, "{\"sends\":[" + std::string(2 << 20, ' ') + "]}");
  try {
    PaceLog::load(path_, digest);
    ADD_FAILURE() << "loaded";
  } catch (const PaceLogError& e) {
    EXPECT_NE(std::string(e.what()).find(sys::path_text(path_)), std::string::npos) << e.what();
  }
}
#endif

}  // namespace
}  // namespace quillomat
