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
#include "app/jobs_run.h"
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

RunEnd usage_error(const std::string& error) {
  status::run().decide(Outcome::UsageError, error);
  progress().flush();
  std::fprintf(stderr, "%s\nquillomat: error: %s\n", usage_line("quillomat").c_str(), printable(error).c_str());
  return RunEnd::AsPlanned;
}

// How the run reads the page: its wait mode and the locators a file
// replaced. Nothing of either when the options or a setting are bad.
struct PageSettings {
  std::optional<WaitMode> waits;
  std::optional<std::vector<std::string>> locators;  // the names replaced
  bool take_over = false;
};

void emit_start(const SettingValues& settings, const std::optional<std::string>& user_id,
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
  status::run().emit(status::Event::Start, fields);
}

// QUILLOMAT_WAITS and QUILLOMAT_LOCATORS, read and put in use before the
// stream's start, which names them; a malformed one is thrown after it.
PageSettings read_page_settings(const SettingValues& settings, std::optional<SettingError>& bad) {
  PageSettings page;
  try {
    page.waits = settings.waits();
    webclient::use_wait_mode(*page.waits);
    if (const auto file = settings.value(Setting::Locators)) webclient::use_locator_file(*file);
    page.take_over = settings.take_over();
    page.locators.emplace();
    for (auto locator : webclient::replaced_locators()) page.locators->push_back(webclient::locator_name(locator));
  } catch (const SettingError& e) {
    bad = e;
  }
  return page;
}

// A keyed send's record in the session's journal, read before any browser
// is touched: a key already sent ends the run as a duplicate, one used for
// another message is a usage error (KeyReuseError).
struct KeyedSend {
  std::optional<SendJournal> journal;
  SendFingerprint fingerprint;
  bool pending = false;
  bool sent = false;
};

KeyedSend check_key(const Job& job, const std::string& storage_dir, const SessionIdentity& id) {
  KeyedSend keyed;
  keyed.journal = SendJournal::load(SendJournal::path_for(storage_dir, id.user_id));
  keyed.fingerprint = keyed.journal->fingerprint(job.phone, job.text, job.file, job.group);
  const KeyState state = keyed.journal->lookup(job.key, keyed.fingerprint);
  keyed.pending = state == KeyState::Pending;
  keyed.sent = state == KeyState::Sent;
  return keyed;
}

RunEnd run(const std::vector<std::string>& args, const SettingValues& settings) {
  const std::string& storage_dir = settings.storage_dir();
  auto& st = status::run();
  progress().flushed("Process started...");

  st.begin_step("options");
  auto parsed = parse_options(args);
  if (parsed.kind == ParseResult::Kind::Help) {
    // The help text ends with its own line break.
    const std::string help = help_text("quillomat");
    progress().lines(std::string_view(help).substr(0, help.size() - 1));
    return RunEnd::AsPlanned;
  }
  if (parsed.kind == ParseResult::Kind::Version) {
    progress().line("Quillomat " + std::string(version()));
    return RunEnd::AsPlanned;
  }
  if (parsed.kind == ParseResult::Kind::UsageError) {
    // The stream still gets its result where the command line names it.
    if (const auto path = status_file_of(args); !path.empty()) {
      try {
        st.open(path);
        emit_start(settings, std::nullopt);
      } catch (const std::exception&) {
      }
    }
    return usage_error(parsed.error);
  }
  const Options& options = parsed.options;
  // As --version does, it writes no stream.
  if (options.show_locators) {
    progress().lines(webclient::builtin_locator_file().dump(2));
    return RunEnd::AsPlanned;
  }
  if (!options.status_file.empty()) {
    try {
      st.open(options.status_file);
    } catch (const std::exception& e) {
      return usage_error("argument --status-file: " + std::string(e.what()));
    }
  }
  if (options.show_settings) {
    emit_start(settings, options.user_id);
    st.begin_step("settings");
    // A refused config.env leaves nothing true to list.
    if (settings.config_error()) throw SettingError(*settings.config_error());
    show_settings(settings);
    st.decide(Outcome::SettingsShown);
    return RunEnd::AsPlanned;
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
  emit_start(settings, options.user_id, page);
  if (bad_setting) {
    st.begin_step("settings");
    throw *bad_setting;
  }
  std::unique_ptr<JobsInput> jobs;
  if (!options.jobs.empty()) {
    try {
      jobs = JobsInput::open(options.jobs);
    } catch (const std::exception& e) {
      return usage_error("argument --jobs: " + std::string(e.what()));
    }
  }
  const Job job = job_of(options);
  // ChromeDriver comes up while the lock, the clean-up and the probes run.
  auto early_driver = job.kind == Job::Kind::Close ? nullptr : browser::launch_driver_early(settings);

  if (job.kind == Job::Kind::Initialise && !(options.message.empty() && options.file.empty())) {
    const std::string warning = "--message or --file was given, but --phone has no digits; nothing will be sent.";
    progress().flushed("Warning: " + warning);
    st.set_warning(warning);
  }
  st.set_send_run(job.sends());

  // Where the session's profile lies decides where its lock lies.
  const auto profile_dir = settings.value(Setting::ProfileDir);
  const SessionIdentity id = derive_identity(options.user_id, storage_dir, profile_dir.value_or(""));

  // One run of a session at a time: a second one would drive the same page
  // unserialised. Held to the end of the run.
  st.begin_step("session_lock");
  const auto session_lock =
      browser::lock_session(id.SESSION_DIR, browser::session_lock_wait(settings), job.kind == Job::Kind::Close);

  KeyedSend keyed;
  std::optional<webclient::SendRecord> record;
  std::optional<SendJournal> jobs_journal;
  // A run of jobs and a look at keys read the journal once, up front.
  if (jobs || job.kind == Job::Kind::DeliveryOf) {
    st.begin_step("journal");
    try {
      jobs_journal = SendJournal::load(SendJournal::path_for(storage_dir, id.user_id));
    } catch (const JournalError& e) {
      st.decide(Outcome::Failed, e.what(), status::Retry::Pointless);
      throw;
    }
  }
  if (!jobs && job.kind == Job::Kind::DeliveryOf) {
    // Keys the journal lacks need no browser.
    if (std::none_of(job.keys.begin(), job.keys.end(), [&](const std::string& k) { return jobs_journal->find(k); })) {
      run_delivery_of(job, *jobs_journal, [](const Job&, std::vector<webclient::KeyLevel>&) {});
      return RunEnd::AsPlanned;
    }
  } else if (!jobs && job.sends()) {
    if (!job.key.empty()) {
      st.begin_step("journal");
      try {
        keyed = check_key(job, storage_dir, id);
      } catch (const KeyReuseError& e) {
        return usage_error("argument --idempotency-key: " + std::string(e.what()));
      } catch (const JournalError& e) {
        st.decide(Outcome::Failed, e.what(), status::Retry::Pointless);
        throw;
      }
    }
    record.emplace(job, id.MESSAGE_SUCCESS_PATH, keyed.journal ? &*keyed.journal : nullptr, keyed.fingerprint,
                   keyed.pending);
    if (keyed.sent) {
      st.decide(record->duplicate());
      return RunEnd::AsPlanned;
    }
  }

  // The host's pace limits and the browser's memory cap: a malformed value
  // stops the run before any browser is touched.
  std::unique_ptr<PaceGate> pace;
  if (jobs || job.sends()) {
    st.begin_step("settings");
    try {
      pace = PaceGate::from(settings, storage_dir, id.user_id);
    } catch (const PaceLogError& e) {
      // Counting from nothing would loosen the limits that guard the account.
      st.decide(Outcome::Failed, e.what(), status::Retry::Pointless);
      throw;
    }
  }
  std::optional<long> browser_max_mb;
  if (job.kind != Job::Kind::Close) {
    st.begin_step("settings");
    if (const auto cap = settings.value(Setting::BrowserMaxMb); cap && !cap->empty()) {
      browser_max_mb = parse_browser_max_mb("QUILLOMAT_BROWSER_MAX_MB", *cap);
    }
  }
  std::function<std::optional<status::Ending>(const std::string&)> admit;
  std::function<void()> sent_out;
  if (pace) {
    admit = [&pace](const std::string& phone) { return pace->admit(phone); };
    sent_out = [&pace] { pace->sent(); };
  }

  st.begin_step("cleanup");
  progress().flushed("Cleaning up existing chromedriver processes...");
  run_startup_cleanup(real_cleanup_system());
  sys::throw_if_interrupted();

  st.begin_step("settings");
  progress().flushed("Using isolated session (User: " + (id.user_id.empty() ? std::string("default") : id.user_id) +
                     ", Port: " + std::to_string(id.PORT) + ")");

  progress().flushed("Loading configuration...");
  const bool is_headless = settings.headless();
  const auto sandbox = settings.chrome_sandbox();
  progress().flushed("Driver Path: " + driver_path_display(settings.given(Setting::ChromeDriverPath)));
  if (!profile_dir) {
    if (auto warning = web_served_profiles_warning(storage_dir)) progress().line(*warning);
  }
  progress().flushed("Initializing Service...");

  st.begin_step("driver");
  auto service = browser::choose_driver_service(settings, std::move(early_driver));
  if (job.kind == Job::Kind::Close) {
    st.begin_step("close");
    browser::run_close_mode(*service, id.PORT, id.SESSION_DIR);
    st.decide(Outcome::Closed);
    return RunEnd::AsPlanned;
  }

  sys::throw_if_interrupted();
  st.begin_step("browser");
  browser::LaunchSettings launch{id.PORT, id.SESSION_DIR, is_headless, settings.value(Setting::ChromePath), sandbox};
  launch.max_memory_mb = browser_max_mb;
  auto attached = browser::attach_or_launch(*service, launch);
  if (!attached.session) {
    st.decide(status::failure_outcome(status::SendStage::NotStarted, false, job.sends()), attached.error,
              attached.retry);
    return RunEnd::Failure;
  }

  browser::SessionPhaseGuard guard(*service);
  if (jobs) {
    JobsRun jobs_run{*jobs, id, storage_dir, *jobs_journal, page.take_over, page.waits.value_or(WaitMode::Fixed),
                     [&] { return browser::attach_or_launch(*service, launch); }};
    jobs_run.admit = admit;
    jobs_run.sent_out = sent_out;
    return run_jobs(jobs_run, std::move(attached.session));
  }
  if (job.kind == Job::Kind::DeliveryOf) {
    bool first = true;
    std::optional<webclient::OpenChat> open_chat;
    webclient::TakeOver take_over{page.take_over, false};
    run_delivery_of(job, *jobs_journal, [&](const Job& chat_job, std::vector<webclient::KeyLevel>& levels) {
      webclient::JobContext context{*attached.session, chat_job, id, storage_dir, nullptr, take_over};
      context.waits = page.waits.value_or(WaitMode::Fixed);
      context.open_chat = &open_chat;
      context.journal = &*jobs_journal;
      context.levels = &levels;
      run_job_steps(context, first);
      first = false;
      take_over = context.take_over;
    });
    return RunEnd::AsPlanned;
  }
  webclient::JobContext context{*attached.session, job, id, storage_dir, record ? &*record : nullptr,
                                {page.take_over, false}};
  context.waits = page.waits.value_or(WaitMode::Fixed);
  context.admit = admit;
  context.sent_out = sent_out;
  run_job_steps(context);
  return RunEnd::AsPlanned;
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
  auto& st = status::run();
  try {
    sys::install_interrupt_handlers();
    const SettingValues settings = SettingValues::read();
    const status::Result result = st.result_of(run(args, settings));
    st.finish(result);
    return result.exit_status;
  } catch (const std::exception& e) {
    progress().flush();
    print_error(e.what());
    if (dynamic_cast<const SettingError*>(&e)) st.decide(Outcome::Failed, e.what(), status::Retry::Pointless);
    if (const auto* decided = dynamic_cast<const status::DecidedFailure*>(&e)) st.decide(decided->ending());
    webclient::report_missing_locator(e);
    const status::Result result =
        st.result_for_failure(e.what(), webdriver::lost_contact(e) != webdriver::LostContact::No);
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
