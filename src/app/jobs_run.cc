/*
 * Runs the jobs of a jobs input, one line at a time, over one shared browser session. Each line is
 * parsed, done or refused, and reported as its own job event. The run then closes with one result
 * that counts jobs by outcome. The Jobs object carries state from job to job: the driver, the
 * take-over state, the open chat, and `ended_`. Once `ended_` is set, every later job is recorded
 * as not tried under that same ending. A lost browser is replaced once through `run.reattach`.
 * After the loop, the read error is checked before `finish` decides the closing result.
 */
#include "app/jobs_run.h"

#include <map>

#include "app/delivery_of.h"
#include "app/job_steps.h"
#include "core/output.h"
#include "core/status.h"
#include "webclient/element_helpers.h"
#include "webclient/locators.h"
#include "webclient/send_record.h"
#include "webdriver/errors.h"

namespace quillomat {

namespace {

using status::Outcome;
using JobFields = nlohmann::ordered_json;

// An empty line is blank too, since find_first_not_of finds nothing in it. Blank lines are skipped
// but still counted, so line numbers match the file.
bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// A notice that one number may not be messaged is about that chat, not
// the account: it ends its own job only.
bool about_one_chat(const status::Result& r) {
  // Only a Restricted outcome whose extra field "restriction" is the string "cannot_message"
  // counts as one chat's. A missing or non-string field counts as account-wide.
  const auto kind = r.extra.find("restriction");
  return r.outcome == Outcome::Restricted && kind != r.extra.end() && kind->is_string() &&
         kind->get<std::string>() == "cannot_message";
}

// The key is written as JSON null when the line gave none. Optional fields appear only when
// non-empty. The result's extra fields and then the run's job events are written last, so a
// same-named entry replaces one set earlier.
void emit_job(const JobLine& line, const status::Result& r) {
  auto& st = status::run();
  JobFields fields = {{"line", line.line},
                  {"key", line.key.empty() ? JobFields(nullptr) : JobFields(line.key)},
                  {"outcome", status::outcome_name(r.outcome)},
                  {"retry", status::retry_name(r.retry)}};
  if (!r.step.empty()) fields["step"] = r.step;
  if (!r.error.empty()) fields["error"] = r.error;
  if (!r.warning.empty()) fields["warning"] = r.warning;
  if (!r.locator.empty()) fields["locator"] = r.locator;
  for (const auto& [key, value] : r.extra.items()) fields[key] = value;
  for (const auto& [event, value] : st.job_events().items()) fields[event] = value;
  st.emit(status::Event::Job, fields);
}

class Jobs {
 public:
  // Take-over starts with the run's permission, with the second member false.
  Jobs(JobsRun& run, std::unique_ptr<webdriver::Session> driver)
      : run_(run), driver_(std::move(driver)), take_over_{run.take_over_allowed, false} {}

  // The counter is raised before the blank check. So for the lines "a", "", "b" the jobs are
  // numbered 1 and 3.
  status::RunEnd run_all() {
    auto& st = status::run();
    bool overlong = false;
    int n = 0;
    while (auto text = run_.input.next_line(overlong)) {
      ++n;
      // An overlong line comes back as empty text, so it is tested before `blank` to keep it from
      // being skipped.
      if (!overlong && blank(*text)) continue;
      // The job and its "job" step begin before parsing, so a parse error is reported inside this
      // job.
      st.begin_job();
      st.begin_step("job");
      JobLine line;
      if (overlong) {
        line.line = n;
        line.error = "line " + std::to_string(n) + ": longer than 1 MiB";
      } else {
        line = parser_.parse(*text, n);
      }
      progress().flushed("Job " + std::to_string(n) + (line.key.empty() ? "" : " (key " + line.key + ")") + ":");
      const status::Result r = one(line);
      emit_job(line, r);
      // Counts are keyed by outcome name in a std::map, so they are emitted sorted by that name.
      ++counts_[status::outcome_name(r.outcome)];
      ++jobs_;
      // Sticky: one job whose retry is Safe makes the closing result say a rerun is worth it.
      retry_worth_it_ = retry_worth_it_ || r.retry == status::Retry::Safe;
      // Only the first ending is kept, and a per-chat restriction never ends the run.
      if (!ended_ && status::ends_jobs_run(r.outcome) && !about_one_chat(r)) {
        ended_ = status::Ending{r.outcome, "the session ended at line " + std::to_string(n) + ": " + r.error};
        if (r.outcome == Outcome::Restricted) {
          // Not worth a rerun until the service lifts it; the notice's
          // words stay with every job it stopped.
          ended_->retry = status::Retry::Pointless;
          ended_->fields = r.extra;
        }
      }
    }
    // Called after the loop so a failed read throws rather than closing the run as Done.
    run_.input.check_read_error();
    st.end_jobs();
    return finish();
  }

 private:
  // Checks in order: an unparsed line is a usage error, then an ended run makes the job untried,
  // then the journal is consulted, then an already-sent key is a duplicate. Only after all of
  // these is the browser driven.
  status::Result one(const JobLine& line) {
    auto& st = status::run();
    if (!line.job) {
      progress().flushed("Error: " + line.error);
      st.decide(Outcome::UsageError, line.error);
      return st.result_of(status::RunEnd::AsPlanned);
    }
    if (ended_) {
      // Not tried: a rerun after the cause is mended does it once.
      status::Ending untried = *ended_;
      // An ending that set no retry, such as a lost browser, marks its untried jobs Safe. A
      // Restricted ending keeps Pointless.
      if (!untried.retry) untried.retry = status::Retry::Safe;
      st.decide(untried);
      return st.result_of(status::RunEnd::AsPlanned);
    }
    const Job& job = *line.job;
    st.set_send_run(job.sends());
    SendFingerprint fingerprint;
    KeyState state = KeyState::New;
    // Only sending jobs touch the journal. Others keep a default fingerprint and state New.
    if (job.sends()) {
      st.begin_step("journal");
      try {
        fingerprint = run_.journal.fingerprint(job.phone, job.text, job.file, job.group);
        state = run_.journal.lookup(job.key, fingerprint);
      } catch (const KeyReuseError& e) {
        const std::string error = "line " + std::to_string(line.line) + ": field key: " + e.what();
        progress().flushed("Error: " + error);
        st.decide(Outcome::UsageError, error);
        return st.result_of(status::RunEnd::AsPlanned);
      } catch (const JournalError&) {
        // Rethrown out of run_all, ending the whole run rather than this one job.
        throw;  // no send can be trusted to the journal any more
      } catch (const std::exception& e) {
        progress().flushed(std::string("Error: ") + e.what());
        st.decide(Outcome::NotSent, e.what());
        return st.result_of(status::RunEnd::AsPlanned);
      }
    }
    // The last argument marks a key the journal holds as pending.
    webclient::SendRecord record(job, run_.id.MESSAGE_SUCCESS_PATH, &run_.journal, fingerprint,
                                 state == KeyState::Pending);
    // Already sent under this key and fingerprint: the job is answered from the record without
    // contacting the browser.
    if (state == KeyState::Sent) {
      st.decide(record.duplicate());
      return st.result_of(status::RunEnd::AsPlanned);
    }
    webclient::JobContext context{*driver_, job, run_.id, run_.storage_dir, job.sends() ? &record : nullptr,
                                  take_over_};
    context.waits = run_.waits;
    // Set only in Adaptive wait mode.
    context.mark_not_awaited = run_.waits == WaitMode::Adaptive;
    context.open_chat = &open_chat_;
    context.admit = run_.admit;
    context.sent_out = run_.sent_out;
    try {
      // Each chat in a delivery-of job runs its own steps with a context that has no send record.
      // After such a job the tab is not probed.
      if (job.kind == Job::Kind::DeliveryOf) {
        run_delivery_of(job, run_.journal, [&](const Job& chat_job, std::vector<webclient::KeyLevel>& levels) {
          webclient::JobContext chat{*driver_, chat_job, run_.id, run_.storage_dir, nullptr, take_over_};
          chat.waits = run_.waits;
          chat.open_chat = &open_chat_;
          chat.journal = &run_.journal;
          chat.levels = &levels;
          run_job_steps(chat, attached_);
          // The browser's own steps run only on the first job and again after a relaunch.
          attached_ = false;
          // Take-over state is carried forward so the next job starts from where this one left it.
          take_over_ = chat.take_over;
        });
        return st.result_of(status::RunEnd::AsPlanned);
      }
      run_job_steps(context, attached_);
      attached_ = false;
      take_over_ = context.take_over;
      status::Result r = st.result_of(status::RunEnd::AsPlanned);
      // The tab is probed only after a job that did not succeed.
      if (!status::is_success(r.outcome)) check_tab();
      return r;
    } catch (const std::exception& e) {
      take_over_ = context.take_over;
      progress().flushed(std::string("Error: ") + e.what());
      // A failure that carries its own ending decides the outcome before the generic failure
      // result is built.
      if (const auto* decided = dynamic_cast<const status::DecidedFailure*>(&e)) st.decide(decided->ending());
      if (const auto locator = webclient::missing_locator(e)) st.set_locator(webclient::locator_name(*locator));
      const auto lost = webdriver::lost_contact(e);
      status::Result r = st.result_for_failure(e.what(), lost != webdriver::LostContact::No);
      // A job's failure does not set the process's exit status; finish decides that.
      r.exit_status = 0;
      if (lost != webdriver::LostContact::No) {
        replace_browser(e);
      } else {
        check_tab();  // the failure may have carried a lost tab's error in its own
      }
      return r;
    }
  }

  // A step that met a crashed or unanswering tab reports it as any failure
  // of its own; asked once after a failed job, a lost tab is opened anew
  // for the jobs left.
  void check_tab() {
    try {
      // A trivial script used only as a probe. A failure that is not lost contact is ignored.
      driver_->execute_script("return true;", webdriver::json::array());
    } catch (const std::exception& e) {
      if (webdriver::lost_contact(e) == webdriver::LostContact::No) return;
      progress().flushed(std::string("The client's tab is lost (") + e.what() + "); opening it anew.");
      replace_browser(e);
    }
  }

  // One new browser a run: a second loss ends the jobs left.
  void replace_browser(const std::exception& e) {
    // The second loss makes all remaining jobs untried with Failed. That in turn makes finish
    // return Failure.
    if (relaunched_) {
      ended_ = status::Ending{Outcome::Failed, std::string("the browser was lost a second time: ") + e.what()};
      return;
    }
    relaunched_ = true;
    browser::Attached again = run_.reattach();
    // A reattach that yields no session ends the rest with its error.
    if (!again.session) {
      ended_ = status::Ending{Outcome::Failed, again.error};
      return;
    }
    driver_ = std::move(again.session);
    // The new browser's own steps must run again, and the old tab's open chat no longer applies.
    attached_ = true;
    open_chat_.reset();
  }

  // The closing result is Done, unless some ending stopped the run. Its retry is Safe if any job
  // could go through on another try. The result always carries "jobs" (the number of non-blank
  // lines) and "counts". Only a Failed ending, a browser lost for good, makes the run end in
  // Failure. A Restricted ending still returns AsPlanned.
  status::RunEnd finish() {
    auto& st = status::run();
    st.begin_step("jobs");
    // A rerun of the same input does each job once: worth it where a job
    // may go through on another try.
    status::Ending closing{Outcome::Done};
    closing.retry = retry_worth_it_ ? status::Retry::Safe : status::Retry::Pointless;
    if (ended_) {
      closing = *ended_;
      if (!closing.retry) closing.retry = status::Retry::Safe;
    }
    JobFields counts = JobFields::object();
    for (const auto& [outcome, count] : counts_) counts[outcome] = count;
    closing.fields["jobs"] = jobs_;
    closing.fields["counts"] = counts;
    st.decide(closing);
    return ended_ && ended_->outcome == Outcome::Failed ? status::RunEnd::Failure : status::RunEnd::AsPlanned;
  }

  JobsRun& run_;
  std::unique_ptr<webdriver::Session> driver_;
  webclient::TakeOver take_over_;
  JobLineParser parser_;
  // Set again after a relaunch.
  bool attached_ = true;  // the browser's own steps are yet to run
  bool relaunched_ = false;
  int jobs_ = 0;
  std::map<std::string, int> counts_;
  bool retry_worth_it_ = false;
  // Shared with each job's context by pointer, so a chat left open can be reused by the next job.
  std::optional<webclient::OpenChat> open_chat_;
  // Once set, it stays set for the rest of the run.
  std::optional<status::Ending> ended_;  // what ends the jobs left
};

}  // namespace

// Builds a fresh Jobs for each call and runs it to the end of the input.
status::RunEnd run_jobs(JobsRun& run, std::unique_ptr<webdriver::Session> driver) { return Jobs(run, std::move(driver)).run_all(); }

}  // namespace quillomat
