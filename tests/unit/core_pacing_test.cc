#include "core/pacing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings.h"
#include "sys/fs.h"

namespace quillomat {
namespace {

constexpr std::int64_t kS = 1000;
constexpr std::int64_t kH = 3600 * kS;
constexpr std::int64_t kT0 = 1800000000LL * kS;  // the fake clock's start

TEST(PaceSetting, ParsesEachFieldAndRefusesWhatItCannotUse) {
  const PaceLimits all = parse_pace("QUILLOMAT_PACE", "gap=5s, spread=2m,hour=3,day=50,new_day=10");
  EXPECT_EQ(all.gap_ms, 5 * kS);
  EXPECT_EQ(all.spread_ms, 120 * kS);
  EXPECT_EQ((std::vector<int>{all.per_hour, all.per_day, all.new_per_day}), (std::vector<int>{3, 50, 10}));
  EXPECT_EQ(parse_pace("QUILLOMAT_PACE", "gap=7").gap_ms, 7 * kS);
  EXPECT_EQ(parse_pace("QUILLOMAT_PACE", "gap=1h").gap_ms, kH);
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
  bool new_chat;
  std::int64_t delay;
};

TEST(PaceDelay, TableOfCases) {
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
    for (const auto& [at, fresh] : c.sends) {
      // A chat the log knows already, unless the send is to a new one.
      const std::string chat = fresh ? "new" + std::to_string(n++) : "known";
      if (!fresh && !log.wrote_to(chat)) log.chats.push_back(chat);
      pace_record(limits, log, kT0 + at, chat, 0);
    }
    EXPECT_EQ(pace_delay(limits, log, kT0 + c.now, c.new_chat), c.delay);
  }
}

TEST(PaceDelay, TheSpreadIsDrawnOnceAtTheSendAndKeptWithinItsBound) {
  const PaceLimits limits = parse_pace("QUILLOMAT_PACE", "gap=5s,spread=2s");
  PaceLog log;
  pace_record(limits, log, kT0, "a", 1500);
  EXPECT_EQ(pace_delay(limits, log, kT0 + 5 * kS, false), 1500);
  EXPECT_EQ(pace_delay(limits, log, kT0 + 5 * kS, false), 1500);  // asked again: the same
  pace_record(limits, log, kT0 + 10 * kS, "a", 99 * kS);
  EXPECT_EQ(pace_delay(limits, log, kT0 + 10 * kS, false), 7 * kS);
}

TEST(PaceLogFile, RoundTripsDropsOldSendsAndReadsDamageDefensively) {
  const auto dir = std::filesystem::temp_directory_path() / ("qm-pace-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  const auto path = PaceLog::path_for(sys::path_text(dir), "u1");
  EXPECT_EQ(path.filename(), "whatsapp_send_pace_u1.json");

  const PaceLimits limits = parse_pace("QUILLOMAT_PACE", "gap=5s,day=10");
  PaceLog log;
  pace_record(limits, log, kT0, "old", 0);
  pace_record(limits, log, kT0 + 25 * kH, "b", 0);
  log.save(path, kT0 + 25 * kH);
  std::string warning;
  PaceLog back = PaceLog::load(path, &warning);
  EXPECT_EQ(warning, "");
  ASSERT_EQ(back.sends.size(), 1u);  // the one of a day before is gone
  EXPECT_EQ(back.sends[0].at_ms, kT0 + 25 * kH);
  EXPECT_EQ(back.next_after_ms, kT0 + 25 * kH + 5 * kS);
  EXPECT_TRUE(back.wrote_to("old"));  // the chats written to stay
  EXPECT_TRUE(back.wrote_to("b"));

  sys::write_file_atomic(path, R"({"sends": [{"at": 5}, {"at": "x"}, 7, {"new": true}], "chats": ["c", 3]})");
  back = PaceLog::load(path, &warning);
  EXPECT_EQ(back.sends.size(), 1u);
  EXPECT_EQ(back.chats, std::vector<std::string>{"c"});
  for (const char* garbage : {"{\"sends\": [", "[1, 2]"}) {
    sys::write_file_atomic(path, garbage);
    warning.clear();
    back = PaceLog::load(path, &warning);
    EXPECT_TRUE(back.sends.empty());
    EXPECT_NE(warning.find("the pace file "), std::string::npos) << garbage;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillomat
