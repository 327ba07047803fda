#include "app/run.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/cleanup.h"
#include "app/options.h"
#include "app/show_settings.h"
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
#include "webclient/elsewhere.h"
#include "webclient/locators.h"
#include "webclient/page_check.h"
#include "webclient/pauses.h"
#include "webclient/phases.h"
#include "webclient/send_status.h"

namespace quillomat {

namespace {

using status::Outcome;

void run_session_phase(webdriver::Session& driver, webclient::Message& message, const SessionIdentity& id,
                       const std::string& qr_dir, bool check_page) {
  auto& st = status::run();
  st.begin_step("window");
  browser::prepare_window(driver);
  st.begin_step("locators");
  webclient::compile_replaced_locators(driver);
  if (check_page) {
    st.begin_step("navigation");
    webclient::run_navigation(driver, message.phone);
    st.begin_step("page_check");
    webclient::run_page_check(driver, id, !message.phone.empty());
    return;
  }
  // A client taken over from another window opens the chat anew, once.
  for (;;) {
    st.begin_step("navigation");
    webclient::run_navigation(driver, message.phone);
    st.begin_step("login");
    const auto login = webclient::run_login_check(driver, id, qr_dir, message.phone);
    if (login == webclient::Flow::EndRun) return;
    if (login == webclient::Flow::Renavigate) continue;
    st.begin_step("dispatch");
    const auto outcome = webclient::run_dispatch(driver, message, id, qr_dir);
    if (outcome.flow == webclient::Flow::EndRun) return;
    if (outcome.flow == webclient::Flow::Renavigate) continue;
    st.begin_step("delivery");
    webclient::run_delivery_verification(driver, message, outcome.num_messages_before);
    // A phone number with nothing to send leaves a logged-in session at that
    // chat.
    if (message.empty()) st.decide(Outcome::Initialized);
    return;
  }
}

int usage_error(const std::string& error) {
  status::run().decide(Outcome::UsageError, error);
  progress().flush();
  std::fprintf(stderr, "%s\nquillomat: error: %s\n", usage_line("quillomat").c_str(), error.c_str());
  return 2;
}

// How the run reads the page: its wait mode and the locators a file
// replaced. Nothing of either when the options or a setting are bad.
struct PageSettings {
  std::optional<WaitMode> waits;
  std::optional<std::vector<std::string>> locators;  // the names replaced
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
  status::run().emit("start", fields);
}

// QUILLOMAT_WAITS and QUILLOMAT_LOCATORS, read and put in use before the
// stream's start, which names them; a malformed one is thrown after it.
PageSettings read_page_settings(const SettingValues& settings, std::optional<SettingError>& bad) {
  PageSettings page;
  try {
    page.waits = settings.waits();
    webclient::use_wait_mode(*page.waits);
    if (const auto file = settings.value(Setting::Locators)) webclient::use_locator_file(*file);
    webclient::allow_take_over(settings.take_over());
    page.locators.emplace();
    for (auto locator : webclient::replaced_locators()) page.locators->push_back(webclient::locator_name(locator));
  } catch (const SettingError& e) {
    bad = e;
  }
  return page;
}

enum class KeyCheck { Send, Duplicate };

// Before any browser is touched: a key already sent ends the run, one used
// for another message is a usage error.
KeyCheck check_key(webclient::Message& message, std::optional<SendJournal>& journal, const std::string& qr_dir,
                   const SessionIdentity& id) {
  journal = SendJournal::load(SendJournal::path_for(qr_dir, id.user_id), SendJournal::Clock::now());
  message.fingerprint = fingerprint_message(message.phone, message.text, message.file);
  const KeyState state = journal->lookup(message.key, message.fingerprint);
  message.journal = &*journal;
  message.key_pending = state == KeyState::Pending;
  if (state != KeyState::Sent) return KeyCheck::Send;
  webclient::report_duplicate(message.key, id.MESSAGE_SUCCESS_PATH, "");
  return KeyCheck::Duplicate;
}

int run(const std::vector<std::string>& args, const SettingValues& settings) {
  const std::string& qr_dir = settings.storage_dir();
  auto& st = status::run();
  progress().flushed("Process started...");

  st.begin_step("options");
  auto parsed = parse_options(args);
  if (parsed.kind == ParseResult::Kind::Help) {
    // The help text ends with its own line break.
    const std::string help = help_text("quillomat");
    progress().line(std::string_view(help).substr(0, help.size() - 1));
    return 0;
  }
  if (parsed.kind == ParseResult::Kind::Version) {
    progress().line("Quillomat " + std::string(version()));
    return 0;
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
  Options options = parsed.options;
  if (!options.status_file.empty()) {
    try {
      st.open(options.status_file);
    } catch (const std::exception& e) {
      return usage_error("argument --status-file: " + std::string(e.what()));
    }
  }
  // A page check sends nothing and closes nothing.
  if (options.check_page) {
    for (const auto& [given, name] : {std::pair{options.close, "--close"}, std::pair{!options.message.empty(), "--message"},
                                      std::pair{!options.file.empty(), "--file"},
                                      std::pair{!options.idempotency_key.empty(), "--idempotency-key"}}) {
      if (!given) continue;
      emit_start(settings, std::nullopt);
      return usage_error(std::string("argument --check-page: not allowed with argument ") + name);
    }
  }
  if (options.show_settings) {
    if (const auto conflict = show_settings_conflict(options)) {
      emit_start(settings, std::nullopt);
      return usage_error("argument --show-settings: not allowed with argument " + *conflict);
    }
    emit_start(settings, options.user_id);
    st.begin_step("settings");
    show_settings(settings);
    st.decide(Outcome::SettingsShown);
    return 0;
  }
  std::optional<SettingError> bad_setting;
  const PageSettings page = read_page_settings(settings, bad_setting);
  emit_start(settings, options.user_id, page);
  if (bad_setting) {
    st.begin_step("settings");
    throw *bad_setting;
  }
  if (!options.message.empty()) options.message = unescape_message(options.message);
  // ChromeDriver comes up while the lock, the clean-up and the probes run.
  auto early_driver = options.close ? nullptr : browser::launch_driver_early(settings);

  webclient::Message message;
  message.text = options.message;
  message.file = options.file;
  message.phone = webclient::phone_digits(options.phone);
  message.key = options.idempotency_key;
  if (!options.close && message.phone.empty() && !message.empty()) {
    const std::string warning = "--message or --file was given, but --phone has no digits; nothing will be sent.";
    progress().flushed("Warning: " + warning);
    st.set_warning(warning);
  }
  st.set_send_run(!options.close && !message.phone.empty() && !message.empty());

  // Where the session's profile lies decides where its lock lies.
  const auto profile_dir = settings.value(Setting::ProfileDir);
  const SessionIdentity id = derive_identity(options.user_id, qr_dir, profile_dir.value_or(""));

  // One run of a session at a time: a second one would drive the same page
  // unserialised. Held to the end of the run.
  st.begin_step("session_lock");
  const auto session_lock =
      browser::lock_session(id.SESSION_DIR, browser::session_lock_wait(settings), options.close);

  std::optional<SendJournal> journal;
  if (st.send_run() && !message.key.empty()) {
    st.begin_step("journal");
    try {
      if (check_key(message, journal, qr_dir, id) == KeyCheck::Duplicate) return 0;
    } catch (const KeyReuseError& e) {
      return usage_error("argument --idempotency-key: " + std::string(e.what()));
    } catch (const JournalError& e) {
      st.decide(Outcome::Failed, e.what(), status::Retry::Pointless);
      throw;
    }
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
    if (auto warning = web_served_profiles_warning(qr_dir)) progress().line(*warning);
  }
  progress().flushed("Initializing Service...");

  st.begin_step("driver");
  auto service = browser::choose_driver_service(settings, std::move(early_driver));
  if (options.close) {
    st.begin_step("close");
    browser::run_close_mode(*service, id.PORT, id.SESSION_DIR);
    st.decide(Outcome::Closed);
    return 0;
  }

  sys::throw_if_interrupted();
  st.begin_step("browser");
  auto driver = browser::attach_or_launch(
      *service, {id.PORT, id.SESSION_DIR, is_headless, settings.value(Setting::ChromePath), sandbox});
  if (!driver) return 1;

  browser::SessionPhaseGuard guard(*service);
  run_session_phase(*driver, message, id, qr_dir, options.check_page);
  return 0;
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
    const int exit_status = run(args, settings);
    st.finish(st.result_for_exit(exit_status));
    return exit_status;
  } catch (const std::exception& e) {
    progress().flush();
    std::fprintf(stderr, "Error: %s\n", e.what());
    if (dynamic_cast<const SettingError*>(&e)) st.decide(Outcome::Failed, e.what(), status::Retry::Pointless);
    webclient::report_missing_locator(e);
    st.finish(st.result_for_failure(e.what()));
    return 1;
  } catch (const sys::Interrupted& stop) {
    // The guard has stopped the driver on the way here; the browser stays.
    progress().flush();
    std::fprintf(stderr, "Error: %s\n", stop.what());
    st.finish(st.result_for_interrupt(stop.exit_status(), stop.what()));
    return stop.exit_status();
  } catch (...) {
    progress().flush();
    std::fprintf(stderr, "Error: unknown failure\n");
    st.finish(st.result_for_failure("unknown failure"));
    return 1;
  }
}

}  // namespace quillomat
