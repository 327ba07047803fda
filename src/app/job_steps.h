#pragma once
// A job's steps once its browser is attached: for each kind of job, its
// list of named steps, which the status stream names as the run reaches
// them.

#include <functional>
#include <string_view>
#include <vector>

#include "core/job.h"
#include "webclient/phases.h"

namespace quillomat {

struct JobStep {
  std::string_view name;
  std::function<webclient::Flow(webclient::JobContext& job)> run;
};

// What a newly attached browser needs before its first job.
const std::vector<JobStep>& session_steps();
// The job's own steps on the page.
const std::vector<JobStep>& job_steps(Job::Kind kind);
// The same for this job: a group's chat is opened by a step of its own.
const std::vector<JobStep>& job_steps(const Job& job);

// The steps a run takes: the session's and each job's above, unless a test
// stands in its own.
struct StepPlan {
  std::function<const std::vector<JobStep>&()> session = session_steps;
  std::function<const std::vector<JobStep>&(const Job&)> job = [](const Job& j) -> const std::vector<JobStep>& {
    return job_steps(j);
  };
};

// Runs the session's steps (when `attached` is new) and the job's in order,
// and applies the outcome each returns. A client taken over from another
// window opens the chat anew: the run goes back to the step "navigation".
void run_job_steps(webclient::JobContext& job, bool attached = true, const StepPlan& plan = {});

}  // namespace quillomat
