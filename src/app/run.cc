#include "app/run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cleanup.h"
#include "app/delivery_of.h"
#include "app/job_steps.h"
#include "app/jobs_file.h"
#include "app/pipeline.h"
#include "app/session.h"
#include "app/options.h"
#include "app/pace_gate.h"
#include "app/show_settings.h"
#include "core/job.h"
#include "core/output.h"
#include "core/send_journal.h"
#include "core/session_identity.h"
#include "core/setting_registry.h"
#include "core/settings.h"
#include "core/status.h"
#include "core/version.h"
#include "browser/launch.h"
#include "provision/provision.h"
#include "browser/session_guard.h"
#include "sys/env.h"
#include "sys/procinfo.h"
#include "sys/signals.h"
#include "webclient/locators.h"
#include "webclient/pauses.h"
#include "webclient/send_record.h"
#include "webdriver/errors.h"

namespace quillomat {

namespace {

using status::Outcome;
using status::RunEnd;

// How the run reads the page: its wait mode and the locators a file
// replaced. Nothing of either when the options or a setting are bad.
struct PageSettings {
  std::optional<WaitMode> waits;
  std::optional<std::vector<std::string>> locators;  // the names replaced
  bool take_over = false;
};

void emit_start(status::Run& st, const SettingValues& settings, const std::optional<std::string>& user_id,
                const PageSettings& page = {}) {
  using ojson = nlohmann::ordered_json;
  ojson fields = {{"version", version()}};
  if (user_id) {
    fields["user_id"] = *user_id;
    fields["port"] = get_port_for_user(*user_id);
  } else {
    fields["user_id"] = nullptr;
    fields["port"] = nullptr;
  }
  fields["pid"] = sys::current_process_id();
  fields["waits"] = page.waits ? ojson(wait_mode_name(*page.waits)) : ojson(nullptr);
  fields["locators"] = page.locators ? ojson(*page.locators) : ojson(nullptr);
  fields["settings"] = settings.to_json();
  st.emit(status::Event::Start, fields);
}

// QUILLOMAT_WAITS and QUILLOMAT_LOCATORS, read and put in use before the
// stream's start, which names them; a malformed one is thrown after it.
PageSettings read_page_settings(const SettingValues& settings, std::optional<SettingError>& bad) {
  PageSettings page;
  try {
    page.waits = settings.waits();
    if (const auto file = settings.value(Setting::Locators)) webclient::use_locator_file(*file);
    page.take_over = settings.take_over();
    page.locators.emplace();
    for (auto locator : webclient::replaced_locators()) page.locators->push_back(webclient::locator_name(locator));
  } catch (const SettingError& e) {
    bad = e;
  }
  return page;
}

// How a run came out: its result, and the words of a failure that ended
// it, told once everything of the session has ended.
struct RunOutcome {
  status::Result result;
  std::optional<std::string> failure;
};

RunOutcome run(status::Run& st, const std::vector<std::string>& args, const SettingValues& settings) {
  const auto planned = [&st](RunEnd end = RunEnd::AsPlanned) { return RunOutcome{st.result_of(end), std::nullopt}; };
  const auto usage_error = [&](const std::string& error) {
    refuse_usage(st, error);
    return planned();
  };
  progress().flushed("Process started...");

  st.begin_step("options");
  auto parsed = parse_options(args);
  if (parsed.kind == ParseResult::Kind::Help) {
    // The help text ends with its own line break.
    const std::string help = help_text("quillomat");
    progress().lines(std::string_view(help).substr(0, help.size() - 1));
    return planned();
  }
  if (parsed.kind == ParseResult::Kind::Version) {
    progress().line("Quillomat " + std::string(version()));
    return planned();
  }
  if (parsed.kind == ParseResult::Kind::UsageError) {
    // The stream still gets its result where the command line names it.
    if (const auto path = status_file_of(args); !path.empty()) {
      try {
        st.open(path);
        emit_start(st, settings, std::nullopt);
      } catch (const std::exception&) {
      }
    }
    return usage_error(parsed.error);
  }
  const Invocation invocation = invocation_of(parsed.options);
  // As --version does, it writes no stream.
  if (invocation.kind == Invocation::Kind::ShowLocators) {
    progress().lines(webclient::builtin_locator_file().dump(2));
    return planned();
  }
  if (!invocation.status_file.empty()) {
    try {
      st.open(invocation.status_file);
    } catch (const std::exception& e) {
      return usage_error("argument --status-file: " + std::string(e.what()));
    }
  }
  if (invocation.kind == Invocation::Kind::ShowSettings) {
    emit_start(st, settings, invocation.user_id);
    st.begin_step("settings");
    // A refused config.env leaves nothing true to list.
    if (settings.config_error()) throw SettingError(*settings.config_error());
    show_settings(settings);
    st.decide(Outcome::SettingsShown);
    return planned();
  }
  // Every setting is checked before anything starts, also one that this
  // run would not use.
  std::optional<SettingError> bad_setting;
  try {
    settings.check();
  } catch (const SettingError& e) {
    bad_setting = e;
  }
  const PageSettings page = bad_setting ? PageSettings{} : read_page_settings(settings, bad_setting);
  emit_start(st, settings, invocation.user_id, page);
  if (bad_setting) {
    st.begin_step("settings");
    throw *bad_setting;
  }
  std::unique_ptr<JobsInput> jobs;
  if (invocation.many_jobs()) {
    try {
      jobs = JobsInput::open(invocation.jobs_path);
    } catch (const std::exception& e) {
      return usage_error("argument --jobs: " + std::string(e.what()));
    }
  }
  Session session(st, settings, invocation);
  if (invocation.message_without_number) {
    const std::string warning = "--message or --file was given, but --phone has no digits; nothing will be sent.";
    progress().flushed("Warning: " + warning);
    st.set_warning(warning);
  }
  st.set_send_run(invocation.job.sends());
  session.lock();
  if (invocation.kind == Invocation::Kind::Close) {
    session.close_browser();
    return planned();
  }
  Pipeline pipeline(st, session, jobs != nullptr, page.waits.value_or(WaitMode::Fixed), page.take_over);
  if (jobs) {
    if (!session.open_browser()) return planned(RunEnd::Failure);
    return planned(run_jobs(st, *jobs, pipeline));
  }
  // The command line is a source of one job.
  JobEnd end = pipeline.run(invocation.job);
  return {std::move(end.result), std::move(end.failure)};
}

}  // namespace

int run_main(int argc, char** argv) {
  // Process preparation: silence the provisioning facility, read the
  // settings (and with them the storage directory) once.
  sys::set_env(provision::kProvisionerLogEnv, "0");
  sys::use_utf8_console();
  std::vector<std::string> args = sys::utf8_args(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  // Every way out writes the stream's one result, after the guard has run.
  status::Run st;
  try {
    sys::install_interrupt_handlers();
    const SettingValues settings = SettingValues::read();
    const RunOutcome outcome = run(st, args, settings);
    if (outcome.failure) {
      progress().flush();
      print_error(*outcome.failure);
    }
    st.finish(outcome.result);
    return outcome.result.exit_status;
  } catch (const std::exception& e) {
    progress().flush();
    print_error(e.what());
    const status::Result result = failure_result(st, e);
    st.finish(result);
    return result.exit_status;
  } catch (const sys::Interrupted& stop) {
    // The guard has stopped the driver on the way here; the browser stays.
    progress().flush();
    print_error(stop.what());
    st.finish(st.result_for_interrupt(stop.exit_status(), stop.what()));
    return stop.exit_status();
  } catch (...) {
    progress().flush();
    print_error("unknown failure");
    const status::Result result = st.result_for_failure("unknown failure");
    st.finish(result);
    return result.exit_status;
  }
}

}  // namespace quillomat
