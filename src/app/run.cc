#include "app/run.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/cleanup.h"
#include "app/options.h"
#include "core/output.h"
#include "core/session_identity.h"
#include "core/settings.h"
#include "browser/launch.h"
#include "provision/provision.h"
#include "browser/session_guard.h"
#include "sys/env.h"
#include "sys/signals.h"
#include "webclient/phases.h"

namespace quillomat {

namespace {

void run_session_phase(webdriver::Session& driver, const Options& options, const SessionIdentity& id,
                       const std::string& qr_dir) {
  browser::prepare_window(driver);
  const auto digits = webclient::phone_digits(options.phone);
  webclient::run_navigation(driver, digits);
  if (webclient::run_login_check(driver, id, qr_dir, digits) == webclient::Flow::EndRun) return;
  const webclient::Message message{options.message, options.file};
  const auto outcome = webclient::run_dispatch(driver, message, id, qr_dir);
  if (outcome.flow == webclient::Flow::EndRun) return;
  webclient::run_delivery_verification(driver, message, outcome.num_messages_before);
}

int run(const std::vector<std::string>& args, const std::string& qr_dir) {
  progress().flushed("Process started...");

  auto parsed = parse_options(args);
  if (parsed.kind == ParseResult::Kind::Help) {
    progress().line(help_text("quillomat"));
    return 0;
  }
  if (parsed.kind == ParseResult::Kind::UsageError) {
    progress().flush();
    std::fprintf(stderr, "%s\nquillomat: error: %s\n", usage_line("quillomat").c_str(), parsed.error.c_str());
    return 2;
  }
  Options options = parsed.options;
  if (!options.message.empty()) options.message = unescape_message(options.message);
  // ChromeDriver comes up while the lock, the clean-up and the probes run.
  auto early_driver = options.close ? nullptr : browser::launch_driver_early(qr_dir);

  // One run of a session at a time: a second one would drive the same page
  // unserialised. Held to the end of the run.
  const auto session_lock = browser::lock_session(qr_dir, options.user_id, browser::session_lock_wait());

  progress().flushed("Cleaning up existing chromedriver processes...");
  run_startup_cleanup(real_cleanup_system());
  sys::throw_if_interrupted();

  const SessionIdentity id = derive_identity(options.user_id, qr_dir);
  progress().flushed("Using isolated session (User: " + (id.user_id.empty() ? std::string("default") : id.user_id) +
                     ", Port: " + std::to_string(id.PORT) + ")");

  progress().flushed("Loading configuration...");
  const auto custom_driver_path = resolve_setting("CHROME_DRIVER_PATH", qr_dir);
  const bool is_headless = headless_from_setting(resolve_setting("DEBUG_HEADLESS", qr_dir));
  progress().flushed("Driver Path: " + driver_path_display(custom_driver_path));
  progress().flushed("Initializing Service...");

  auto service = browser::choose_driver_service(custom_driver_path, qr_dir, std::move(early_driver));
  if (options.close) {
    browser::run_close_mode(*service, id.PORT, id.SESSION_DIR);
    return 0;
  }

  sys::throw_if_interrupted();
  auto driver = browser::attach_or_launch(*service, {id.PORT, id.SESSION_DIR, is_headless, qr_dir});
  if (!driver) return 1;

  browser::SessionPhaseGuard guard(*service);
  run_session_phase(*driver, options, id, qr_dir);
  return 0;
}

}  // namespace

int run_main(int argc, char** argv) {
  // Process preparation: silence the provisioning facility, fix the storage
  // directory once.
  sys::set_env(provision::kProvisionerLogEnv, "0");
  sys::use_utf8_console();
  std::vector<std::string> args = sys::utf8_args(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  try {
    sys::install_interrupt_handlers();
    const std::string qr_dir = get_storage_dir();
    return run(args, qr_dir);
  } catch (const std::exception& e) {
    progress().flush();
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  } catch (const sys::Interrupted& stop) {
    // The guard has stopped the driver on the way here; the browser stays.
    progress().flush();
    std::fprintf(stderr, "Error: %s\n", stop.what());
    return stop.exit_status();
  } catch (...) {
    progress().flush();
    std::fprintf(stderr, "Error: unknown failure\n");
    return 1;
  }
}

}  // namespace quillomat
