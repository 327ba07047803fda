#include "core/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sys/fs.h"

namespace quillomat::status {
namespace {

using namespace std::chrono;

TEST(Status, UtcTimestamp) {
  // 2026-12-16T18:30:00.123Z and the day boundaries around a leap day.
  EXPECT_EQ(utc_timestamp(system_clock::time_point(milliseconds(1797445800123LL))), "2026-12-16T18:30:00.123Z");
  EXPECT_EQ(utc_timestamp(system_clock::time_point(milliseconds(951782400000LL))), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(utc_timestamp(system_clock::time_point(milliseconds(951868799999LL))), "2000-02-29T23:59:59.999Z");
}

struct Expect {
  Outcome outcome;
  int exit_status;
  Retry retry;
  std::string step;
};

void expect(const Result& r, const Expect& e) {
  EXPECT_EQ(outcome_name(r.outcome), std::string(outcome_name(e.outcome)));
  EXPECT_EQ(r.exit_status, e.exit_status);
  EXPECT_EQ(retry_name(r.retry), std::string(retry_name(e.retry)));
  EXPECT_EQ(r.step, e.step);
}

// How a run's end becomes its result: the step's decision when there is
// one, otherwise how far the send got.
TEST(Status, ResultOfEachWayARunEnds) {
  {
    SCOPED_TRACE("failure before anything went out, in a send run");
    status::Run run;
    run.set_send_run(true);
    run.begin_step("dispatch");
    expect(run.result_for_failure("timed out"), {Outcome::NotSent, 1, Retry::Safe, "dispatch"});
  }
  {
    SCOPED_TRACE("failure in an init run");
    status::Run run;
    run.begin_step("browser");
    expect(run.result_for_failure("x"), {Outcome::Failed, 1, Retry::Safe, "browser"});
  }
  {
    SCOPED_TRACE("failure with the Enter given");
    status::Run run;
    run.set_send_run(true);
    run.begin_step("dispatch");
    run.set_send_stage(SendStage::InFlight);
    expect(run.result_for_failure("x"), {Outcome::Unknown, 1, Retry::Unsafe, "dispatch"});
  }
  {
    SCOPED_TRACE("failure after the send");
    status::Run run;
    run.set_send_run(true);
    run.set_send_stage(SendStage::Done);
    run.begin_step("delivery");
    expect(run.result_for_failure("x"), {Outcome::Sent, 1, Retry::Unsafe, "delivery"});
  }
  {
    SCOPED_TRACE("a decision stands, the first one wins");
    status::Run run;
    run.begin_step("login");
    run.decide(Outcome::InvalidNumber, "invalid");
    run.begin_step("dispatch");
    run.decide(Outcome::NotSent, "later");
    const Result r = run.result_of(status::RunEnd::AsPlanned);
    expect(r, {Outcome::InvalidNumber, 0, Retry::Pointless, "login"});
    EXPECT_EQ(r.error, "invalid");
  }
  {
    SCOPED_TRACE("a success names no step");
    status::Run run;
    run.begin_step("dispatch");
    run.decide(Outcome::Sent);
    expect(run.result_of(status::RunEnd::AsPlanned), {Outcome::Sent, 0, Retry::Unsafe, ""});
  }
  {
    SCOPED_TRACE("a usage error ends with 2, from the outcome table");
    status::Run run;
    run.begin_step("options");
    run.decide(Outcome::UsageError, "unrecognized arguments: x");
    expect(run.result_of(status::RunEnd::AsPlanned), {Outcome::UsageError, 2, Retry::Pointless, "options"});
  }
  {
    SCOPED_TRACE("a decision, then a failure that ends the run: the decision with 1");
    status::Run run;
    run.set_send_run(true);
    run.begin_step("browser");
    run.decide(Outcome::NotSent, "attach failed");
    expect(run.result_of(status::RunEnd::Failure), {Outcome::NotSent, 1, Retry::Safe, "browser"});
    status::Run nothing_decided;
    nothing_decided.begin_step("jobs");
    expect(nothing_decided.result_of(status::RunEnd::Failure), {Outcome::Failed, 1, Retry::Safe, "jobs"});
  }
  {
    SCOPED_TRACE("a stop request before and after the send");
    status::Run run;
    run.begin_step("navigation");
    expect(run.result_for_interrupt(143, "interrupted by SIGTERM"), {Outcome::Interrupted, 143, Retry::Safe, "navigation"});
    run.set_send_stage(SendStage::Done);
    run.begin_step("delivery");
    expect(run.result_for_interrupt(130, "interrupted by SIGINT"), {Outcome::Interrupted, 130, Retry::Unsafe, "delivery"});
  }
}

std::vector<nlohmann::json> lines_of(const std::filesystem::path& file) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(sys::read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST(Status, StreamLinesAndOneResult) {
  const auto dir = std::filesystem::temp_directory_path() / "qm-status-test";
  std::filesystem::create_directories(dir);
  const auto file = dir / "s.jsonl";
  {
    status::Run run;  // closes the file at the end of the block (Windows cannot remove an open one)
    run.emit(Event::Start);  // before open: nowhere to go
    run.open(sys::path_text(file));
    run.emit(Event::Qr, {{"path", "/x/QR.jpg"}, {"renewal", 0}});
    // An error text that is not UTF-8 still gives valid JSON.
    run.set_warning("w");
    run.finish({Outcome::Failed, 1, Retry::Safe, "login", "bad \xff byte", "w", "msg_xpath", {{"number", "valid"}}});
    run.finish({Outcome::Sent, 0, Retry::Unsafe, "", "", "", "", {}});
  }
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "qr");
  EXPECT_EQ(lines[0]["renewal"], 0);
  EXPECT_EQ(lines[0]["time"].get<std::string>().size(), 24u);
  EXPECT_EQ(lines[1]["event"], "result");
  EXPECT_EQ(lines[1]["outcome"], "failed");
  EXPECT_EQ(lines[1]["exit_status"], 1);
  EXPECT_EQ(lines[1]["step"], "login");
  EXPECT_EQ(lines[1]["error"], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(lines[1]["warning"], "w");
  EXPECT_EQ(lines[1]["locator"], "msg_xpath");
  EXPECT_EQ(lines[1]["number"], "valid");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillomat::status

namespace quillomat {
namespace {

// One rule for a failure wherever it is caught: how far the send got, and
// whether the page can still be asked.
TEST(Status, FailureOutcomeBySendStage) {
  struct Case {
    status::SendStage stage;
    bool lost;
    bool sends;
    status::Outcome outcome;
  };
  using status::Outcome;
  using status::SendStage;
  const Case cases[] = {
      {SendStage::NotStarted, false, true, Outcome::NotSent},
      {SendStage::NotStarted, true, true, Outcome::NotSent},  // nothing of it is in the page
      {SendStage::NotStarted, false, false, Outcome::Failed},
      {SendStage::NotStarted, true, false, Outcome::Failed},
      {SendStage::Pending, false, true, Outcome::NotSent},
      {SendStage::Pending, true, true, Outcome::Unknown},
      {SendStage::InFlight, false, true, Outcome::Unknown},
      {SendStage::InFlight, true, true, Outcome::Unknown},
      {SendStage::Done, false, true, Outcome::Sent},
      {SendStage::Done, true, true, Outcome::Sent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "stage " << static_cast<int>(c.stage) << " lost " << c.lost << " sends "
                                    << c.sends);
    EXPECT_EQ(status::failure_outcome(c.stage, c.lost, c.sends), c.outcome);
  }
  // The result of a failure no step catches follows the same rule.
  status::Run run;
  run.set_send_run(true);
  run.set_send_stage(SendStage::Pending);
  EXPECT_EQ(run.result_for_failure("x", true).outcome, Outcome::Unknown);
  EXPECT_EQ(run.result_for_failure("x", false).outcome, Outcome::NotSent);
}

}  // namespace
}  // namespace quillomat
