/*
 * Maps each kind of job to a fixed, statically built list of named steps, and runs them. Session
 * steps (window preparation, then locator compilation) run once for a newly attached browser. The
 * job's steps then run in order, and each returns a Flow that may decide the run's outcome and
 * says whether to go on, go back to navigation, or stop. A group job takes a list of its own, in
 * which the group step opens the chat after login.
 */
#include "app/job_steps.h"

#include <algorithm>
#include <stdexcept>

#include "browser/launch.h"
#include "core/status.h"
#include "webclient/delivery_levels.h"
#include "webclient/group_chat.h"
#include "webclient/page_check.h"

namespace quillomat {

namespace {

using webclient::Flow;
using webclient::JobContext;

Flow prepare_window(JobContext& job) {
  browser::prepare_window(job.driver);
  return Flow::next_step();
}

Flow compile_locators(JobContext& job) {
  webclient::compile_replaced_locators(job.driver);
  return Flow::next_step();
}

const JobStep kWindow{"window", prepare_window};
const JobStep kLocators{"locators", compile_locators};
const JobStep kNavigation{"navigation", webclient::run_navigation};
const JobStep kLogin{"login", webclient::run_login_check};
const JobStep kDispatch{"dispatch", webclient::run_dispatch};
const JobStep kDelivery{"delivery", webclient::run_delivery_verification};
const JobStep kPageCheck{"page_check", webclient::run_page_check};
const JobStep kLevels{"levels", webclient::run_delivery_levels};
const JobStep kGroup{"group", webclient::run_group_chat};

// A group is reached only by the search, so the login comes first; the
// navigation only brings the client's tab.
const std::vector<JobStep>& group_job_steps(Job::Kind kind) {
  // Same order as the ungrouped chat list, with the group step placed between login and dispatch.
  static const std::vector<JobStep> chat = {kNavigation, kLogin, kGroup, kDispatch, kDelivery};
  // The group page check has no login step, like the ungrouped page check.
  static const std::vector<JobStep> page_check = {kNavigation, kGroup, kPageCheck};
  static const std::vector<JobStep> levels = {kNavigation, kLogin, kGroup, kDispatch, kLevels};
  if (kind == Job::Kind::CheckPage) return page_check;
  if (kind == Job::Kind::DeliveryOf) return levels;
  return chat;
}

}  // namespace

const std::vector<JobStep>& session_steps() {
  static const std::vector<JobStep> steps = {kWindow, kLocators};
  return steps;
}

const std::vector<JobStep>& job_steps(Job::Kind kind) {
  static const std::vector<JobStep> initialise = {kNavigation, kLogin};
  static const std::vector<JobStep> chat = {kNavigation, kLogin, kDispatch, kDelivery};
  static const std::vector<JobStep> page_check = {kNavigation, kPageCheck};
  static const std::vector<JobStep> none = {};
  // The dispatch step waits for the chat (or its notice), and sends nothing.
  static const std::vector<JobStep> levels = {kNavigation, kLogin, kDispatch, kLevels};
  switch (kind) {
    case Job::Kind::Initialise:
    case Job::Kind::LinkByCode: return initialise;
    case Job::Kind::CheckNumber:
    case Job::Kind::SendText:
    case Job::Kind::SendFile: return chat;
    case Job::Kind::CheckPage: return page_check;
    case Job::Kind::DeliveryOf: return levels;  // one chat's keys (app/delivery_of.h)
  }
  // A kind the switch does not list runs no steps.
  return none;
}

const std::vector<JobStep>& job_steps(const Job& job) {
  // The group lists apply only when the job opens a chat and names a group; every other job falls
  // back to its kind's list.
  return job.opens_chat() && !job.group.empty() ? group_job_steps(job.kind) : job_steps(job.kind);
}

void run_job_steps(JobContext& job, bool attached, const StepPlan& plan) {
  auto& st = job.st;
  if (attached) {
    for (const JobStep& step : plan.session()) {
      st.begin_step(step.name);
      // The Flow that a session step returns is dropped: these steps cannot decide the outcome or
      // redirect the run.
      step.run(job);
    }
  }
  const auto& steps = plan.job(job.job);
  // Looked up once, before the loop; Renavigate jumps back to it, which runs every later step
  // again, login included.
  const auto navigation =
      std::find_if(steps.begin(), steps.end(), [](const JobStep& s) { return s.name == kNavigation.name; });
  for (auto step = steps.begin(); step != steps.end();) {
    st.begin_step(step->name);
    const Flow flow = step->run(job);
    // The outcome is recorded before `next` is acted on, so a step can both decide the outcome and
    // continue or end.
    if (flow.outcome) st.decide(*flow.outcome);
    switch (flow.next) {
      case Flow::Next::Continue: ++step; break;
      case Flow::Next::Renavigate:
        // A Renavigate in a list without navigation throws rather than restarting from some other
        // step.
        if (navigation == steps.end()) throw std::logic_error("a job without navigation cannot open its chat again");
        step = navigation;
        break;
      case Flow::Next::End: return;
    }
  }
}

}  // namespace quillomat
