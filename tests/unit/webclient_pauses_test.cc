// The pauses: how the adaptive policy judges what the page shows, and both
// policies over a stand-in driver, which shows what a pause sends, how long
// it lasts and what the status stream says of it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "core/status.h"
#include "fake_driver.h"
#include "sys/fs.h"
#include "webclient/pause_verdicts.h"
#include "webclient/pauses.h"

namespace quillomat::webclient {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using webdriver::json;
using webdriver::Verdict;
using webdriver::testing::FakeDriver;

// Turns a verdict into text so a failure prints its name; the fallback covers a value outside the
// enumeration.
const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::Done: return "done";
    case Verdict::MaySettle: return "may settle";
    case Verdict::NotYet: return "not yet";
  }
  return "?";
}

// ------------------------------------------------------------ verdicts

json row(const char* text, const char* section = "chats") { return json::array({text, section}); }

// Compares the search rows after typing with the row texts read before. The verdict is Done only
// when a chat or contact row shows the number, NotYet while only rows already seen show, and
// MaySettle otherwise.
TEST(PauseVerdicts, TypedNumberWaitsForTheListToFilter) {
  const std::string digits = "919876543210";
  // row_texts keeps only each row's text, not its section, and trims surrounding whitespace, as
  // the set equality shows.
  const std::set<std::string> before = row_texts(json::array({row("Bilal Khan\n09:12"), row("  Chen Wei\nYesterday ")}));
  EXPECT_EQ(before, (std::set<std::string>{"Bilal Khan\n09:12", "Chen Wei\nYesterday"}));
  struct Case {
    const char* what;
    json rows;
    Verdict verdict;
  };
  // Header rows, with an empty section, are not rows. A mention in a messages row is only
  // MaySettle. Malformed entries are skipped, so the one old row keeps the verdict NotYet.
  const Case cases[] = {
      {"the list as before the typing", json::array({row("Chats", ""), row("Bilal Khan\n09:12"), row("Chen Wei\nYesterday")}),
       Verdict::NotYet},
      {"part of the list before", json::array({row("Chen Wei\nYesterday")}), Verdict::NotYet},
      {"the number's chat row", json::array({row("Bilal Khan\n09:12"), row("Asha Rao\n+91 98765 43210")}), Verdict::Done},
      {"the number's contact row", json::array({row("+91 98765 43210", "contacts")}), Verdict::Done},
      {"the number only in a message that mentions it",
       json::array({row("Messages", ""), row("Bilal Khan\ncall +91 98765 43210", "messages")}), Verdict::MaySettle},
      {"another row, new since the typing", json::array({row("Dara Ortiz\n+55 11 98765-0000")}), Verdict::MaySettle},
      {"no results at all", json::array(), Verdict::MaySettle},
      {"headers alone", json::array({row("Chats", ""), row("CONTACTS", "")}), Verdict::MaySettle},
      {"malformed rows beside one seen before", json::array({json::array({"x"}), 5, row("Bilal Khan\n09:12")}),
       Verdict::NotYet},
      {"no read", json(nullptr), Verdict::NotYet},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(verdict_name(typed_number_verdict(digits, before, c.rows)), verdict_name(c.verdict)) << c.what;
  }
  // A null read yields no texts.
  EXPECT_TRUE(row_texts(json(nullptr)).empty());
}

// A chat read is a three-element array ending in the chat's name; any other shape, or null, is
// NotYet.
TEST(PauseVerdicts, ChatOpenedByTheEnterOrTheClick) {
  const json before = "Bilal Khan";
  struct Case {
    const char* what;
    json chat;
    Verdict enter;  // SearchEnter, with the chat before the key
    Verdict click;  // RowClick
  };
  // The Enter verdict also gets the name open before the key, so a different chat counts for it.
  // The click verdict, without that name, stays NotYet on the same read.
  const Case cases[] = {
      {"no chat header", json(nullptr), Verdict::NotYet, Verdict::NotYet},
      {"the row's own chat, its composer not yet there", json::array({false, true, "Asha Rao"}), Verdict::Done,
       Verdict::Done},
      {"still the chat open before the key", json::array({true, false, "Bilal Khan"}), Verdict::NotYet,
       Verdict::NotYet},
      {"another chat replaced it", json::array({true, false, "Chen Wei"}), Verdict::Done, Verdict::NotYet},
      {"a read of another shape", json::array({true, true}), Verdict::NotYet, Verdict::NotYet},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(verdict_name(search_enter_verdict(before, c.chat)), verdict_name(c.enter)) << c.what;
    EXPECT_STREQ(verdict_name(row_click_verdict(c.chat)), verdict_name(c.click)) << c.what;
  }
  // No chat was open before the key: any chat that opens is its effect.
  EXPECT_EQ(search_enter_verdict(json(nullptr), json::array({false, false, "Chen Wei"})), Verdict::Done);
}

// A string read gives Done, an array read gives MaySettle and null gives NotYet. done_when_true
// accepts only the boolean true, not the string "true" nor the number 1.
TEST(PauseVerdicts, CanvasAndPlainConditions) {
  EXPECT_EQ(canvas_verdict("state"), Verdict::Done);  // the chats, not a QR code
  EXPECT_EQ(canvas_verdict(json::array({4096, -17})), Verdict::MaySettle);
  EXPECT_EQ(canvas_verdict("canvas"), Verdict::MaySettle);  // a picture that cannot be read
  EXPECT_EQ(canvas_verdict(json(nullptr)), Verdict::NotYet);
  EXPECT_EQ(done_when_true(true), Verdict::Done);
  for (const json& v : {json(false), json(nullptr), json("true"), json(1)}) {
    EXPECT_EQ(done_when_true(v), Verdict::NotYet) << v.dump();
  }
}

// ------------------------------------------------------------ policies

// The page as the slices of a watch see it: the condition's reader gives
// `read()`. A value whose JSON text differs from the slice's last one is
// answered at once, else the slice answers "same" when its time is up,
// as the page's observer does.
FakeDriver::Answer page(std::function<json()> read) {
  // Reads args[1] as the last value's JSON text and args[2] as the slice length in milliseconds.
  // read() is polled every 5 ms until its text differs or the slice ends.
  return [read](const json& body) -> json {
    const json& args = body.at("args");
    const auto until = Clock::now() + std::chrono::milliseconds(args.at(2).get<long>());
    for (;;) {
      const json value = read();
      // The answer carries both the value and its JSON text.
      if (args.at(1) != json(value.dump())) return {{"value", value}, {"text", value.dump()}};
      if (Clock::now() >= until) return {{"same", true}};
      std::this_thread::sleep_for(5ms);
    }
  };
}

// A page value that is `first` until `after` has passed since it was first
// read, then `then`.
std::function<json()> changes(json first, std::chrono::milliseconds after, json then) {
  // The start time lives in a shared_ptr, so every copy of the returned function shares one clock,
  // started by the first read of any copy. With after = 300ms, the value flips 300 ms after that
  // first call, not after construction.
  auto since = std::make_shared<std::optional<Clock::time_point>>();
  return [=] {
    if (!*since) *since = Clock::now();
    return Clock::now() - **since < after ? first : then;
  };
}

// A page value that never changes, so a watch over it only ever answers "same" after the first
// read.
std::function<json()> always(json value) {
  return [=] { return value; };
}

class PausePolicy : public ::testing::Test {
 protected:
  // A directory named by the current clock count keeps runs apart. The status stream is opened on
  // a file inside it, which waits() reads back.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qm-pauses-" + std::to_string(Clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
    stream_.open(sys::path_text(dir_ / "status.jsonl"));
  }
  // The stream is closed before its directory is removed, and removal errors are ignored so that
  // cleanup cannot fail a test.
  void TearDown() override {
    stream_.close();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // The `wait` events written so far.
  std::vector<json> waits() const {
    // Rereads the whole file on each call. Every line must be a complete JSON object, or
    // json::parse throws.
    std::vector<json> out;
    std::istringstream in(sys::read_file(dir_ / "status.jsonl"));
    for (std::string line; std::getline(in, line);) {
      json e = json::parse(line);
      if (e["event"] == "wait") out.push_back(e);
    }
    return out;
  }
  // How long taking the pause lasted.
  void use_wait_mode(WaitMode mode) { policy_ = make_pauses(mode, stream_); }
  Pauses& pauses() { return *policy_; }
  // Measures wall time with steady_clock around Pauses::take, so the bounds in the tests cover
  // both the pause and the driver calls.
  std::chrono::milliseconds take(FakeDriver& fake, Pause pause, const PauseFor& what = {}) {
    const auto start = Clock::now();
    pauses().take(fake.session(), pause, what);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  std::filesystem::path dir_;
  status::Run stream_;
  // Members are initialised in declaration order, so stream_ exists before make_pauses receives
  // it. Starting with Fixed makes pauses() usable before a test picks a mode.
  std::unique_ptr<Pauses> policy_ = make_pauses(WaitMode::Fixed, stream_);
};

// In Fixed mode nothing is read before a pause. The pause sleeps at least pause_length and less
// than 200 ms more, sends no command and writes no wait event.
TEST_F(PausePolicy, FixedSleepsTheLengthAndSendsNothing) {
  use_wait_mode(WaitMode::Fixed);
  for (const Pause pause : {Pause::SearchBoxClick, Pause::TextPaste, Pause::TypedNumber}) {
    SCOPED_TRACE(pause_name(pause));
    FakeDriver fake;
    EXPECT_TRUE(pauses().before(fake.session(), pause).is_null());
    const auto took = take(fake, pause);
    EXPECT_GE(took, pause_length(pause));
    EXPECT_LT(took, pause_length(pause) + 200ms);
    // The streamed message, and so front(), is evaluated only when the assertion fails, which is
    // when something was sent.
    EXPECT_TRUE(fake.sent().empty()) << fake.sent().front().path;
  }
  EXPECT_TRUE(waits().empty());
}

TEST_F(PausePolicy, AdaptiveEndsOnTheConditionOrSleepsOutTheBound) {
  use_wait_mode(WaitMode::Adaptive);
  struct Case {
    const char* what;
    Pause pause;
    FakeDriver::Answer answer;
    bool held;
    std::chrono::milliseconds at_least, below;
  };
  // A condition that holds at once ends fast, and changes(false, 300ms, true) ends no sooner than
  // 300 ms. False or unreadable conditions run out the bound, and an unchanging QR read counts as
  // held only after at least 1000 ms.
  const Case cases[] = {
      {"holds at once", Pause::DeliveryFallback, page(always(true)), true, 0ms, 1000ms},
      {"holds after a while", Pause::NothingSent, page(changes(false, 300ms, true)), true, 300ms, 900ms},
      {"never holds", Pause::TextPaste, page(always(false)), false, 200ms, 600ms},
      {"cannot be read", Pause::SendButtonCheck,
       [](const json&) -> json { return {{"error", "TypeError: x is null"}}; }, false, 500ms, 900ms},
      {"a QR code that holds still", Pause::CanvasSettle, page(always(json::array({4096, -17}))), true, 1000ms,
       1800ms},
      {"the chats instead of a QR code", Pause::CanvasSettle, page(changes(nullptr, 200ms, "state")), true, 200ms,
       800ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDriver fake;
    // Every slice of the watch goes through /execute/async; the checks below fail on any other
    // command.
    fake.on("POST", "/execute/async", c.answer);
    const auto before = waits().size();
    const auto took = take(fake, c.pause);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    ASSERT_FALSE(fake.sent().empty());
    for (const auto& command : fake.sent()) EXPECT_EQ(command.method + " " + command.path, "POST /execute/async");
    const std::vector<json> events = waits();
    // Each adaptive pause writes exactly one wait event. It names the pause, says whether the
    // condition held, and gives seconds within 0.05 of the measured time.
    ASSERT_EQ(events.size(), before + 1);
    const json& e = events.back();
    EXPECT_EQ(e["pause"], pause_name(c.pause));
    EXPECT_EQ(e["held"], c.held);
    EXPECT_NEAR(e["seconds"].get<double>(), std::chrono::duration<double>(took).count(), 0.05);
  }
}

TEST_F(PausePolicy, AdaptiveComparesWithThePageBeforeTheStep) {
  use_wait_mode(WaitMode::Adaptive);
  {
    SCOPED_TRACE("the search results: a list that stays as it was has not filtered");
    const json empty_list = json::array();
    const json filtered = json::array({row("Asha Rao\n+91 98765 43210")});
    struct Case {
      const char* what;
      std::function<json()> list;
      bool held;
      std::chrono::milliseconds at_least, below;
    };
    // An empty list that never changes does not filter, so the pause runs out its bound, between 2
    // and 2.5 s. A list that gains the number's row ends the pause soon after the 300 ms switch.
    const Case cases[] = {
        {"never filters", always(empty_list), false, 2000ms, 2500ms},
        {"filters after a while", changes(empty_list, 300ms, filtered), true, 300ms, 1000ms},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      FakeDriver fake;
      // before() reads through /execute/sync while the watch uses /execute/async, so both routes
      // answer from the same list.
      fake.on("POST", "/execute/sync", [&](const json&) { return c.list(); });
      fake.on("POST", "/execute/async", page(c.list));
      PauseFor what;
      what.digits = "919876543210";
      what.before = pauses().before(fake.session(), Pause::TypedNumber);
      // The read taken before the typing comes back unchanged as the baseline.
      EXPECT_EQ(what.before, empty_list);
      const auto took = take(fake, Pause::TypedNumber, what);
      EXPECT_GE(took, c.at_least);
      EXPECT_LT(took, c.below);
      EXPECT_EQ(waits().back()["held"], c.held);
    }
  }
  {
    SCOPED_TRACE("a list that shows the number's row before the typing counts as filtered");
    const json filtered = json::array({row("Asha Rao\n+91 98765 43210")});
    FakeDriver fake;
    fake.on("POST", "/execute/sync", [&](const json&) { return filtered; });
    fake.on("POST", "/execute/async", page(always(filtered)));
    PauseFor what;
    what.digits = "919876543210";
    what.before = pauses().before(fake.session(), Pause::TypedNumber);
    const auto took = take(fake, Pause::TypedNumber, what);
    // With the number's row already shown, the first read is Done, well under 300 ms.
    EXPECT_LT(took, 300ms);
    EXPECT_EQ(waits().back()["held"], true);
  }
  {
    SCOPED_TRACE("the Enter: the chat open before the key is not its effect");
    FakeDriver fake;
    const auto chat = changes(json::array({true, false, "Bilal Khan"}), 300ms, json::array({false, true, "Asha Rao"}));
    fake.on("POST", "/execute/sync", [&](const json&) { return chat(); });
    fake.on("POST", "/execute/async", page(chat));
    PauseFor what;
    what.name = "Asha Rao";
    what.before = pauses().before(fake.session(), Pause::SearchEnter);
    // For SearchEnter, before() reduces the chat read to its last element, the name of the chat
    // open before the key.
    EXPECT_EQ(what.before, "Bilal Khan");
    const auto took = take(fake, Pause::SearchEnter, what);
    // The pause waits out the 300 ms while the old chat is still open and ends once the new chat
    // replaces it.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 900ms);
    EXPECT_EQ(waits().back()["held"], true);
  }
  {
    SCOPED_TRACE("a pause that compares with nothing reads nothing before");
    FakeDriver fake;
    // ComposerClick needs no baseline, so before() returns null without sending any command.
    EXPECT_TRUE(pauses().before(fake.session(), Pause::ComposerClick).is_null());
    EXPECT_TRUE(fake.sent().empty());
  }
}

}  // namespace
}  // namespace quillomat::webclient
