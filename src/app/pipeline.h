#pragma once
// Each job of a run, the same way for the command line's one and a jobs
// file's many: its key checked against the journal, its pace kept, its
// steps run on the session's browser; and what the run reports of them.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/job_steps.h"
#include "app/jobs_file.h"
#include "app/session.h"
#include "core/job.h"
#include "core/settings.h"
#include "core/status.h"
#include "webclient/pauses.h"
#include "webclient/phases.h"
#include "webclient/send_record.h"

namespace quillomat {

// How a job ended: its result, and for a failure that ended it, the
// failure's words, told once the session has ended.
struct JobEnd {
  status::Result result;
  std::optional<std::string> failure;
};

// The one place where an exception that ended a job (or a run before any
// job) becomes its outcome.
status::Result failure_result(status::Run& st, const std::exception& e);

// A usage error the run decides itself: its line on standard error.
void refuse_usage(status::Run& st, const std::string& error);

class Pipeline {
 public:
  // `many`: a run of jobs, where a job's failure is its own and the run
  // goes on to the next.
  Pipeline(status::Run& st, JobSession& session, bool many, WaitMode waits, bool take_over_allowed,
           StepPlan plan = {});

  // One job: key check, pace, steps.
  JobEnd run(const Job& job, int line = 0);
  // One line of a run of jobs: a line without a job is its usage error; a
  // job after one that ended the run is not tried.
  status::Result run_line(const JobLine& line);
  // What ends the jobs left; nothing while they may go on.
  const std::optional<status::Ending>& ended() const { return ended_; }

 private:
  std::optional<status::Result> check_key(const Job& job, int line, std::optional<webclient::SendRecord>& record);
  webclient::JobContext context_for(const Job& job, webclient::SendRecord* record);
  void check_tab();
  void replace_browser(const std::exception& e);

  status::Run& st_;
  JobSession& session_;
  StepPlan plan_;
  bool many_;
  WaitMode waits_;
  std::unique_ptr<webclient::Pauses> pauses_;
  webclient::TakeOver take_over_;
  bool attached_ = true;  // the browser's own steps are yet to run
  bool relaunched_ = false;
  std::optional<webclient::OpenChat> open_chat_;
  std::optional<status::Ending> ended_;
};

// A run of many jobs over one browser: each line of the input is one job,
// done in order; each ends with its own `job` event, and the run with one
// result that counts them by outcome.
status::RunEnd run_jobs(status::Run& st, JobsInput& input, Pipeline& pipeline);

// The `job` events of a run of jobs, and its closing result, which counts
// them by outcome.
class Report {
 public:
  explicit Report(status::Run& st) : st_(st) {}
  void job(const JobLine& line, const status::Result& r);
  status::RunEnd close(const std::optional<status::Ending>& ended);

 private:
  status::Run& st_;
  int jobs_ = 0;
  std::map<std::string, int> counts_;
  bool retry_worth_it_ = false;
};

}  // namespace quillomat
