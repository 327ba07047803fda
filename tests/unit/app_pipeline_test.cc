// What the pipeline decides of a job, reached through the fake driver: each
// row is a run (the command line's one job, or a jobs file's lines), what
// the page answers each step, and which command fails and how; the row
// says the outcome, retry and step, and the stream's events in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/job_steps.h"
#include "app/jobs_file.h"
#include "app/pipeline.h"
#include "app/session.h"
#include "core/send_journal.h"
#include "core/session_identity.h"
#include "core/status.h"
#include "sys/fs.h"
#include "fake_driver.h"
#include "webclient/send_record.h"

namespace quillomat {
namespace {

using webdriver::json;
using webdriver::testing::CommandFails;
using webdriver::testing::FakeDriver;
using webclient::Flow;
using webclient::JobContext;

// The page's answer to one step's command, or the command's failure.
CommandFails lost_window() { return {404, "no such window", "no such window: target window already closed"}; }
CommandFails refused() { return {400, "element not interactable", "element not interactable"}; }

struct Reply {
  json value = "next";
  std::optional<CommandFails> fails = std::nullopt;
};
Reply fails(CommandFails f) { return {nullptr, std::move(f)}; }
Reply ends(const char* outcome) { return {json{{"end", outcome}}, std::nullopt}; }

// What one browser answers: by command (a step's name, or "compose" and
// "enter" inside the dispatch), replies in turn, the last one repeating.
using Page = std::map<std::string, std::vector<Reply>>;

// The session a job runs in: a storage folder, its journal, and the
// browsers it is given in turn (a second one after the first is lost).
class PageSession : public JobSession {
 public:
  PageSession(const std::filesystem::path& dir, const std::vector<Page>& pages)
      : storage_(sys::path_text(dir)), id_(derive_identity("t", storage_)) {
    for (const Page& page : pages) {
      auto fake = std::make_unique<FakeDriver>();
      fake->on("POST", "/execute/sync", [this, page, turn = std::map<std::string, std::size_t>()](
                                            const json& body) mutable {
        const std::string command = body.value("script", std::string());
        commands.push_back(command);
        const auto replies = page.find(command);
        if (replies == page.end()) return command == "return true;" ? json(true) : json("next");
        const std::size_t i = std::min(turn[command]++, replies->second.size() - 1);
        const Reply& r = replies->second[i];
        if (r.fails) throw *r.fails;
        return r.value;
      });
      fakes_.push_back(std::move(fake));
    }
  }

  const SessionIdentity& id() const override { return id_; }
  const std::string& storage_dir() const override { return storage_; }
  SendJournal* journal() override { return journal_ ? &*journal_ : nullptr; }
  SendJournal& read_journal() override {
    if (!journal_) journal_ = SendJournal::load(SendJournal::path_for(storage_, id_.user_id));
    return *journal_;
  }
  bool open_browser() override { return true; }
  webdriver::Session& driver() override { return fakes_[current_]->session(); }
  PaceGate* pace() override { return nullptr; }
  std::optional<std::string> replace_browser() override {
    if (current_ + 1 >= fakes_.size()) return "no browser could be attached";
    ++current_;
    commands.push_back("(new browser)");
    return std::nullopt;
  }

  std::vector<std::string> commands;  // every command of every browser, in order

 private:
  std::string storage_;
  SessionIdentity id_;
  std::optional<SendJournal> journal_;
  std::vector<std::unique_ptr<FakeDriver>> fakes_;
  std::size_t current_ = 0;
};

// A step as the page answers it: on, again from navigation, or the end.
Flow answered(JobContext& job, std::string_view name) {
  const json r = job.driver.execute_script(std::string(name), json::array());
  if (r == "renavigate") return Flow::renavigate();
  if (r.is_object() && r.contains("end")) {
    const std::string outcome = r["end"];
    for (int o = 0; o <= static_cast<int>(status::Outcome::Paced); ++o) {
      if (outcome == status::outcome_name(static_cast<status::Outcome>(o))) {
        return Flow::end({static_cast<status::Outcome>(o), "the page says " + outcome});
      }
    }
  }
  return Flow::next_step();
}

// The send as the web client's dispatch makes it: the record pending, the
// text put in, the Enter given, the record dispatched and marked.
Flow dispatch(JobContext& job) {
  const Flow page = answered(job, "dispatch");
  if (page.next != Flow::Next::Continue || !job.job.sends()) return page;
  webclient::SendRecord& record = *job.record;
  if (record.key_pending()) {
    if (auto settled = record.settle_pending(job.driver)) return Flow::end(*settled);
  }
  try {
    record.pending();
    job.driver.execute_script("compose", json::array());
    record.in_flight();
    job.driver.execute_script("enter", json::array());
    record.dispatched();
    record.mark();
    return Flow::decided(record.sent());
  } catch (const std::exception& e) {
    return Flow::decided(record.failed(e));
  }
}

JobStep step(std::string_view name) {
  return {name, [name](JobContext& job) { return answered(job, name); }};
}

StepPlan page_plan() {
  static const std::vector<JobStep> session = {step("window"), step("locators")};
  static const std::vector<JobStep> chat = {step("navigation"), step("login"), JobStep{"dispatch", dispatch},
                                            step("delivery")};
  static const std::vector<JobStep> login = {step("navigation"), step("login")};
  StepPlan plan;
  plan.session = []() -> const std::vector<JobStep>& { return session; };
  plan.job = [](const Job& job) -> const std::vector<JobStep>& {
    return job.kind == Job::Kind::Initialise ? login : chat;
  };
  return plan;
}

Job text_job(std::string key = {}) {
  JobFields fields;
  fields.phone = "919876543210";
  fields.text = "hello";
  fields.key = std::move(key);
  return job_from(std::move(fields));
}

std::string jobs_line(const std::string& key, const std::string& text = "hello") {
  return json{{"phone", "919876543210"}, {"message", text}, {"key", key}}.dump();
}

class PipelineTable : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qm-pipeline-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
    st_.open(sys::path_text(dir_ / "status.jsonl"));
  }
  void TearDown() override {
    st_.close();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A new folder and stream, for the next row.
  void fresh() {
    TearDown();
    st_ = status::Run();
    SetUp();
  }

  // The stream's events so far: their names, a `job` event with its outcome.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    std::istringstream in(sys::read_file(dir_ / "status.jsonl"));
    for (std::string line; std::getline(in, line);) {
      const json e = json::parse(line);
      const std::string name = e["event"];
      out.push_back(name == "job" || name == "result" ? name + ":" + e["outcome"].get<std::string>() : name);
    }
    return out;
  }
  std::vector<json> job_events() const {
    std::vector<json> out;
    std::istringstream in(sys::read_file(dir_ / "status.jsonl"));
    for (std::string line; std::getline(in, line);) {
      json e = json::parse(line);
      if (e["event"] == "job") out.push_back(std::move(e));
    }
    return out;
  }
  // The steps the run reached, in order (the commands named after one).
  static std::vector<std::string> steps_of(const PageSession& session) {
    static const std::vector<std::string> names = {"window", "locators", "navigation", "login", "dispatch",
                                                   "delivery", "(new browser)"};
    std::vector<std::string> out;
    for (const std::string& c : session.commands) {
      if (std::find(names.begin(), names.end(), c) != names.end()) out.push_back(c);
    }
    return out;
  }

  std::filesystem::path dir_;
  status::Run st_;
};

// The command line's one job.
TEST_F(PipelineTable, OneJob) {
  struct Row {
    const char* name;
    Job job;
    Page page;
    status::Outcome outcome;
    status::Retry retry;
    std::string step;                 // the result's; empty: none
    bool failure;                     // ended by a failure no step caught (exit status 1)
    std::vector<std::string> events;  // the stream's, in order
    std::vector<std::string> steps;   // the steps reached, in order
  };
  const std::vector<std::string> all = {"window", "locators", "navigation", "login", "dispatch", "delivery"};
  const std::vector<Row> rows = {
      {"sent", text_job(), {}, status::Outcome::Sent, status::Retry::Unsafe, "", false, {"sent"}, all},
      {"the client taken over: the chat is opened again",
       text_job(),
       {{"login", {Reply{"renavigate"}, Reply{}}}},
       status::Outcome::Sent,
       status::Retry::Unsafe,
       "",
       false,
       {"sent"},
       {"window", "locators", "navigation", "login", "navigation", "login", "dispatch", "delivery"}},
      {"a step that ends the run",
       text_job(),
       {{"login", {ends("login_required")}}},
       status::Outcome::LoginRequired,
       status::Retry::Safe,
       "login",
       false,
       {},
       {"window", "locators", "navigation", "login"}},
      // The send's failure is decided in its step; the delivery step still runs.
      {"text refused while pending",
       text_job(),
       {{"compose", {fails(refused())}}},
       status::Outcome::NotSent,
       status::Retry::Safe,
       "dispatch",
       false,
       {},
       all},
      {"browser lost while pending: the page cannot be asked",
       text_job(),
       {{"compose", {fails(lost_window())}}},
       status::Outcome::Unknown,
       status::Retry::Unsafe,
       "dispatch",
       false,
       {},
       all},
      {"Enter given, then the command failed",
       text_job(),
       {{"enter", {fails(refused())}}},
       status::Outcome::Unknown,
       status::Retry::Unsafe,
       "dispatch",
       false,
       {},
       all},
      {"a failure before the send",
       text_job(),
       {{"navigation", {fails(lost_window())}}},
       status::Outcome::NotSent,
       status::Retry::Safe,
       "navigation",
       true,
       {},
       {"window", "locators", "navigation"}},
      {"a failure of a job that sends nothing",
       Job{},
       {{"login", {fails(refused())}}},
       status::Outcome::Failed,
       status::Retry::Safe,
       "login",
       true,
       {},
       {"window", "locators", "navigation", "login"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fresh();
    PageSession session(dir_, {row.page});
    Pipeline pipeline(st_, session, false, WaitMode::Fixed, false, page_plan());
    const JobEnd end = pipeline.run(row.job);
    EXPECT_EQ(status::outcome_name(end.result.outcome), std::string(status::outcome_name(row.outcome)));
    EXPECT_EQ(end.result.retry, row.retry);
    EXPECT_EQ(end.result.step, row.step);
    EXPECT_EQ(end.failure.has_value(), row.failure);
    EXPECT_EQ(end.result.exit_status, row.failure ? 1 : 0);
    EXPECT_EQ(events(), row.events);
    EXPECT_EQ(steps_of(session), row.steps);
  }
}

// A keyed send looks into the journal first: one sent already touches no
// page; one left pending looks into the chat, and a chat that cannot tell
// sends nothing.
TEST_F(PipelineTable, KeyedSendAgainstTheJournal) {
  const Job job = text_job("k1");
  {
    PageSession session(dir_, {{}});
    SendJournal& journal = session.read_journal();
    journal.mark_pending("k1", journal.fingerprint(job.phone, job.text, job.file), SendJournal::Clock::now());
    journal.mark_sent("k1", SendJournal::Clock::now());
    Pipeline pipeline(st_, session, false, WaitMode::Fixed, false, page_plan());
    const JobEnd end = pipeline.run(job);
    EXPECT_EQ(end.result.outcome, status::Outcome::Duplicate);
    EXPECT_TRUE(session.commands.empty());
    EXPECT_TRUE(std::filesystem::exists(sys::u8path(session.id().MESSAGE_SUCCESS_PATH)));
  }
  {
    PageSession session(dir_, {{}});
    SendJournal& journal = session.read_journal();
    journal.mark_pending("k2", journal.fingerprint(job.phone, job.text, job.file), SendJournal::Clock::now());
    status::Run st;
    Pipeline pipeline(st, session, false, WaitMode::Fixed, false, page_plan());
    const JobEnd end = pipeline.run(text_job("k2"));
    EXPECT_EQ(end.result.outcome, status::Outcome::Unknown);
    EXPECT_EQ(end.result.step, "dispatch");
    // Nothing was put into the page.
    EXPECT_EQ(std::count(session.commands.begin(), session.commands.end(), "compose"), 0);
  }
}

// The message went out, but its marker could not be written: it is sent,
// and the result says what could not be recorded.
TEST_F(PipelineTable, SentWithoutItsMarker) {
  PageSession session(dir_, {{}});
  std::filesystem::create_directories(sys::u8path(session.id().MESSAGE_SUCCESS_PATH) / "in-the-way");
  Pipeline pipeline(st_, session, false, WaitMode::Fixed, false, page_plan());
  const JobEnd end = pipeline.run(text_job());
  EXPECT_EQ(end.result.outcome, status::Outcome::Sent);
  EXPECT_EQ(end.result.retry, status::Retry::Unsafe);
  EXPECT_FALSE(end.result.error.empty());
  EXPECT_EQ(events(), (std::vector<std::string>{"sent"}));
}

// A jobs file's lines.
TEST_F(PipelineTable, ManyJobs) {
  struct Row {
    const char* name;
    std::vector<std::string> lines;
    std::vector<Page> browsers;
    std::vector<std::string> events;  // the stream's, the run's result last
    status::Retry retry;              // the run's
    status::RunEnd end;
    std::vector<std::string> steps;
  };
  const std::vector<std::string> chat = {"navigation", "login", "dispatch", "delivery"};
  const auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<std::string> session = {"window", "locators"};
  const std::vector<Row> rows = {
      {"all sent: a rerun is pointless",
       {jobs_line("a"), jobs_line("b")},
       {{}},
       {"sent", "job:sent", "sent", "job:sent", "result:done"},
       status::Retry::Pointless,
       status::RunEnd::AsPlanned,
       join({session, chat, chat})},
      {"one not sent, one bad line: a rerun is worth it",
       {jobs_line("a"), "{\"phone\": 5}", jobs_line("b")},
       {{{"compose", {fails(refused()), Reply{}}}}},
       {"job:not_sent", "job:usage_error", "sent", "job:sent", "result:done"},
       status::Retry::Safe,
       status::RunEnd::AsPlanned,
       join({session, chat, chat})},
      {"a job that ends the session leaves the later ones untried",
       {jobs_line("a"), jobs_line("b")},
       {{{"login", {ends("login_required")}}}},
       {"job:login_required", "job:login_required", "result:login_required"},
       status::Retry::Safe,
       status::RunEnd::AsPlanned,
       {"window", "locators", "navigation", "login"}},
      // The first loss opens a new browser, whose own steps run first; the
      // second ends the jobs left.
      {"a second browser loss",
       {jobs_line("a"), jobs_line("b"), jobs_line("c")},
       {{{"enter", {fails(lost_window())}}, {"return true;", {fails(lost_window())}}},
        {{"navigation", {fails(lost_window())}}}},
       {"job:unknown", "job:not_sent", "job:failed", "result:failed"},
       status::Retry::Safe,
       status::RunEnd::Failure,
       join({session, chat, {"(new browser)"}, session, {"navigation"}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fresh();
    const auto input_path = dir_ / "jobs.jsonl";
    {
      std::ofstream out(input_path);
      for (const std::string& line : row.lines) out << line << "\n";
    }
    PageSession page(dir_, row.browsers);
    page.read_journal();
    Pipeline pipeline(st_, page, true, WaitMode::Fixed, false, page_plan());
    auto input = JobsInput::open(sys::path_text(input_path));
    const status::RunEnd end = run_jobs(st_, *input, pipeline);
    st_.finish(st_.result_of(end));
    EXPECT_EQ(events(), row.events);
    EXPECT_EQ(st_.result_of(end).retry, row.retry);
    EXPECT_EQ(end, row.end);
    EXPECT_EQ(steps_of(page), row.steps);
    // A job not tried says why, and that a rerun may do it.
    for (const json& e : job_events()) {
      if (e.value("error", std::string()).rfind("the session ended", 0) == 0 ||
          e.value("error", std::string()).rfind("the browser was lost a second time", 0) == 0) {
        EXPECT_EQ(e["retry"], "safe") << e.dump();
      }
    }
  }
}

}  // namespace
}  // namespace quillomat
