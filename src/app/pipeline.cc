#include "app/pipeline.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/delivery_of.h"
#include "app/job_steps.h"
#include "core/output.h"
#include "core/setting_registry.h"
#include "webclient/locators.h"
#include "webdriver/errors.h"

namespace quillomat {

namespace {

using status::Outcome;
using EventFields = nlohmann::ordered_json;

// A notice that one number may not be messaged is about that chat, not
// the account: it ends its own job only.
bool about_one_chat(const status::Result& r) {
  const auto kind = r.extra.find("restriction");
  return r.outcome == Outcome::Restricted && kind != r.extra.end() && kind->is_string() &&
         kind->get<std::string>() == "cannot_message";
}

}  // namespace

status::Result failure_result(status::Run& st, const std::exception& e) {
  if (dynamic_cast<const SettingError*>(&e)) st.decide(Outcome::Failed, e.what(), status::Retry::Pointless);
  if (const auto* decided = dynamic_cast<const status::DecidedFailure*>(&e)) st.decide(decided->ending());
  if (const auto locator = webclient::missing_locator(e)) st.set_locator(webclient::locator_name(*locator));
  return st.result_for_failure(e.what(), webdriver::lost_contact(e) != webdriver::LostContact::No);
}

void refuse_usage(status::Run& st, const std::string& error) {
  st.decide(Outcome::UsageError, error);
  progress().flush();
  std::fprintf(stderr, "%s\nquillomat: error: %s\n", usage_line("quillomat").c_str(), printable(error).c_str());
}

Pipeline::Pipeline(status::Run& st, JobSession& session, bool many, WaitMode waits, bool take_over_allowed,
                   StepPlan plan)
    : st_(st), session_(session), plan_(std::move(plan)), many_(many), waits_(waits), pauses_(webclient::make_pauses(waits, st)), take_over_{take_over_allowed, false} {}

// A keyed send's record in the session's journal, read before the job
// touches the page: a key already sent ends the job as a duplicate, one
// used for another message is a usage error.
std::optional<status::Result> Pipeline::check_key(const Job& job, int line,
                                                  std::optional<webclient::SendRecord>& record) {
  if (!job.sends()) return std::nullopt;
  SendJournal* journal = nullptr;
  SendFingerprint fingerprint;
  KeyState state = KeyState::New;
  // Every job of a run of jobs has a key.
  if (many_ || !job.key.empty()) {
    st_.begin_step("journal");
    try {
      journal = &session_.read_journal();
      fingerprint = journal->fingerprint(job.phone, job.text, job.file, job.group);
      state = journal->lookup(job.key, fingerprint);
    } catch (const KeyReuseError& e) {
      if (!many_) {
        refuse_usage(st_, "argument --idempotency-key: " + std::string(e.what()));
      } else {
        const std::string error = "line " + std::to_string(line) + ": field key: " + e.what();
        progress().flushed("Error: " + error);
        st_.decide(Outcome::UsageError, error);
      }
      return st_.result_of(status::RunEnd::AsPlanned);
    } catch (const JournalError& e) {
      // No send can be trusted to the journal any more.
      if (!many_) st_.decide(Outcome::Failed, e.what(), status::Retry::Pointless);
      throw;
    } catch (const std::exception& e) {
      if (!many_) throw;
      progress().flushed(std::string("Error: ") + e.what());
      st_.decide(Outcome::NotSent, e.what());
      return st_.result_of(status::RunEnd::AsPlanned);
    }
  }
  record.emplace(st_, job, session_.id().MESSAGE_SUCCESS_PATH, journal, fingerprint, state == KeyState::Pending);
  if (state == KeyState::Sent) {
    st_.decide(record->duplicate());
    return st_.result_of(status::RunEnd::AsPlanned);
  }
  return std::nullopt;
}

webclient::JobContext Pipeline::context_for(const Job& job, webclient::SendRecord* record) {
  webclient::JobContext context{st_, session_.driver(), *pauses_, job, session_.id(), session_.storage_dir(), record, take_over_};
  context.waits = waits_;
  if (job.kind == Job::Kind::DeliveryOf) {
    context.open_chat = &open_chat_;
    context.journal = session_.journal();
    return context;
  }
  // Only a later job can find the chat a search opened still open.
  if (many_) {
    context.open_chat = &open_chat_;
    context.mark_not_awaited = waits_ == WaitMode::Adaptive;
  }
  if (PaceGate* pace = session_.pace()) {
    context.admit = [pace, this](const std::string& phone) { return pace->admit(phone, st_); };
    context.sent_out = [pace] { pace->sent(); };
  }
  return context;
}

JobEnd Pipeline::run(const Job& job, int line) {
  st_.set_send_run(job.sends());
  std::optional<webclient::SendRecord> record;
  if (auto ended = check_key(job, line, record)) return {*ended, std::nullopt};
  if (job.kind == Job::Kind::DeliveryOf) {
    // Keys the journal lacks need no browser.
    const SendJournal& journal = *session_.journal();
    if (std::none_of(job.keys.begin(), job.keys.end(), [&](const std::string& k) { return journal.find(k); })) {
      run_delivery_of(st_, job, journal, [](const Job&, std::vector<webclient::KeyLevel>&) {});
      return {st_.result_of(status::RunEnd::AsPlanned), std::nullopt};
    }
  }
  std::optional<webclient::JobContext> context;
  try {
    if (!session_.open_browser()) return {st_.result_of(status::RunEnd::Failure), std::nullopt};
    if (job.kind == Job::Kind::DeliveryOf) {
      run_delivery_of(st_, job, *session_.journal(), [&](const Job& chat_job, std::vector<webclient::KeyLevel>& levels) {
        webclient::JobContext chat = context_for(chat_job, nullptr);
        chat.levels = &levels;
        run_job_steps(chat, attached_, plan_);
        attached_ = false;
        take_over_ = chat.take_over;
      });
      return {st_.result_of(status::RunEnd::AsPlanned), std::nullopt};
    }
    context.emplace(context_for(job, record ? &*record : nullptr));
    run_job_steps(*context, attached_, plan_);
    attached_ = false;
    take_over_ = context->take_over;
    status::Result r = st_.result_of(status::RunEnd::AsPlanned);
    if (many_ && !status::is_success(r.outcome)) check_tab();
    return {r, std::nullopt};
  } catch (const std::exception& e) {
    if (context) take_over_ = context->take_over;
    // The command line's one job tells its failure once the session ends.
    if (!many_) return {failure_result(st_, e), e.what()};
    progress().flushed(std::string("Error: ") + e.what());
    status::Result r = failure_result(st_, e);
    r.exit_status = 0;
    if (webdriver::lost_contact(e) != webdriver::LostContact::No) {
      replace_browser(e);
    } else {
      check_tab();  // the failure may have carried a lost tab's error in its own
    }
    return {r, std::nullopt};
  }
}

status::Result Pipeline::run_line(const JobLine& line) {
  if (!line.job) {
    progress().flushed("Error: " + line.error);
    st_.decide(Outcome::UsageError, line.error);
    return st_.result_of(status::RunEnd::AsPlanned);
  }
  if (ended_) {
    // Not tried: a rerun after the cause is mended does it once.
    status::Ending untried = *ended_;
    if (!untried.retry) untried.retry = status::Retry::Safe;
    st_.decide(untried);
    return st_.result_of(status::RunEnd::AsPlanned);
  }
  const status::Result r = run(*line.job, line.line).result;
  if (!ended_ && status::ends_jobs_run(r.outcome) && !about_one_chat(r)) {
    ended_ = status::Ending{r.outcome, "the session ended at line " + std::to_string(line.line) + ": " + r.error};
    if (r.outcome == Outcome::Restricted) {
      // Not worth a rerun until the service lifts it; the notice's words
      // stay with every job it stopped.
      ended_->retry = status::Retry::Pointless;
      ended_->fields = r.extra;
    }
  }
  return r;
}

// A step that met a crashed or unanswering tab reports it as any failure
// of its own; asked once after a failed job, a lost tab is opened anew for
// the jobs left.
void Pipeline::check_tab() {
  try {
    session_.driver().execute_script("return true;", webdriver::json::array());
  } catch (const std::exception& e) {
    if (webdriver::lost_contact(e) == webdriver::LostContact::No) return;
    progress().flushed(std::string("The client's tab is lost (") + e.what() + "); opening it anew.");
    replace_browser(e);
  }
}

// One new browser a run: a second loss ends the jobs left.
void Pipeline::replace_browser(const std::exception& e) {
  if (relaunched_) {
    ended_ = status::Ending{Outcome::Failed, std::string("the browser was lost a second time: ") + e.what()};
    return;
  }
  relaunched_ = true;
  if (auto error = session_.replace_browser()) {
    ended_ = status::Ending{Outcome::Failed, *error};
    return;
  }
  attached_ = true;
  open_chat_.reset();
}

status::RunEnd run_jobs(status::Run& st, JobsInput& input, Pipeline& pipeline) {
  const auto blank = [](const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; };
  Report report(st);
  JobLineParser parser;
  bool overlong = false;
  int n = 0;
  while (auto text = input.next_line(overlong)) {
    ++n;
    if (!overlong && blank(*text)) continue;
    st.begin_job();
    st.begin_step("job");
    JobLine line;
    if (overlong) {
      line.line = n;
      line.error = "line " + std::to_string(n) + ": longer than 1 MiB";
    } else {
      line = parser.parse(*text, n);
    }
    progress().flushed("Job " + std::to_string(n) + (line.key.empty() ? "" : " (key " + line.key + ")") + ":");
    report.job(line, pipeline.run_line(line));
  }
  input.check_read_error();
  st.end_jobs();
  return report.close(pipeline.ended());
}

void Report::job(const JobLine& line, const status::Result& r) {
  EventFields fields = {{"line", line.line},
                      {"key", line.key.empty() ? EventFields(nullptr) : EventFields(line.key)},
                      {"outcome", status::outcome_name(r.outcome)},
                      {"retry", status::retry_name(r.retry)}};
  if (!r.step.empty()) fields["step"] = r.step;
  if (!r.error.empty()) fields["error"] = r.error;
  if (!r.warning.empty()) fields["warning"] = r.warning;
  if (!r.locator.empty()) fields["locator"] = r.locator;
  for (const auto& [key, value] : r.extra.items()) fields[key] = value;
  for (const auto& [event, value] : st_.job_events().items()) fields[event] = value;
  st_.emit(status::Event::Job, fields);
  ++counts_[status::outcome_name(r.outcome)];
  ++jobs_;
  retry_worth_it_ = retry_worth_it_ || r.retry == status::Retry::Safe;
}

status::RunEnd Report::close(const std::optional<status::Ending>& ended) {
  st_.begin_step("jobs");
  // A rerun of the same input does each job once: worth it where a job may
  // go through on another try.
  status::Ending closing{Outcome::Done};
  closing.retry = retry_worth_it_ ? status::Retry::Safe : status::Retry::Pointless;
  if (ended) {
    closing = *ended;
    if (!closing.retry) closing.retry = status::Retry::Safe;
  }
  EventFields counts = EventFields::object();
  for (const auto& [outcome, count] : counts_) counts[outcome] = count;
  closing.fields["jobs"] = jobs_;
  closing.fields["counts"] = counts;
  st_.decide(closing);
  return ended && ended->outcome == Outcome::Failed ? status::RunEnd::Failure : status::RunEnd::AsPlanned;
}

}  // namespace quillomat
