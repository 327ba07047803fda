// The forced shutdown on Windows ends this session's main browser by its
// process id and nothing else, told by real command lines of stand-ins
// (under Wine in CI).

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>

#include "browser/probes.h"
#include "browser/session_guard.h"
#include "sys/procinfo.h"
#include "sys/process.h"
#include "win_stand_in.h"

namespace quillomat {
namespace {

using namespace std::chrono_literals;

TEST(WinForcedShutdown, EndsOnlyTheSessionsMainBrowser) {
  const std::string profile = "C:\\Users\\q m\\kOrvan\\whatsapp_session_42";
  const auto program = testing::helper_program();
  auto browser = testing::start_stand_in(program, {"listen", "--remote-debugging-port=9282",
                                                   "--user-data-dir=" + profile, "--no-first-run"});
  auto renderer = testing::start_stand_in(program, {"--type=renderer", "--user-data-dir=" + profile});
  auto other_profile = testing::start_stand_in(program, {"listen", "--user-data-dir=" + profile + "3"});
  auto foreign = testing::start_stand_in(program, {"listen"});

  // netstat as real Windows prints it: every one of them on the port, one
  // twice (IPv4 and IPv6). Wine's netstat names no process, hence the seam.
  auto line = [](const std::string& local, long pid) {
    return "  TCP    " + local + "         0.0.0.0:0              LISTENING       " + std::to_string(pid) + "\r\n";
  };
  const std::string netstat = line("127.0.0.1:9282", browser.pid) + line("[::]:9282", browser.pid) +
                              line("127.0.0.1:9282", renderer.pid) + line("0.0.0.0:9282", other_profile.pid) +
                              line("127.0.0.1:9282", foreign.pid);
  // A record left from before names the foreign process (its id reused):
  // the command line, readable here, decides, not the record.
  const browser::BrowserRecord record{9282, "old-id", foreign.pid, std::nullopt, std::nullopt, false};
  const auto view = browser::real_host_view();
  browser::KillScope scope;
  scope.is_own = [&](long pid) { return browser::owns_process(pid, 9282, profile, record, view); };
  scope.listeners = [] { return sys::loopback_listener_pids(9282); };
  std::vector<long> ended;
  scope.kill = [&](long pid) {
    ended.push_back(pid);
    sys::kill_process(pid);
  };
  browser::force_kill_chrome_on_port(
      9282, [&](const std::string&) { return sys::ShellResult{0, netstat}; }, true, scope);

  EXPECT_EQ(ended, std::vector<long>{browser.pid});
  EXPECT_TRUE(testing::wait_until_gone(browser.pid, 10s));
  EXPECT_TRUE(sys::process_alive(renderer.pid));
  EXPECT_TRUE(sys::process_alive(other_profile.pid));
  EXPECT_TRUE(sys::process_alive(foreign.pid));
}

}  // namespace
}  // namespace quillomat
