// What the Windows process layer tells of other processes, against real
// stand-in processes (under Wine in CI).

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sys/procinfo.h"
#include "sys/procscan.h"
#include "sys/process.h"
#include "win_stand_in.h"

namespace quillomat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::start_stand_in;

bool contains(const std::vector<long>& pids, long pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

// One stand-in, started the way the tool starts a browser, answers every
// question; then it is ended and every answer says "gone".
TEST(WinProcInfo, ArgumentsNameTokenAndListenerOfAStandIn) {
  const std::vector<std::string> args = {
      "listen", "--user-data-dir=C:\\Users\\q m\\whatsapp_session_42", "with blank", "q\"uote", "trailing\\",
      "", "back\\\\\"slash", "za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 \xE2\x9C\x93"};
  auto s = start_stand_in(testing::helper_program(), args);
  ASSERT_GT(s.port, 0);

  std::vector<std::string> expected{sys::path_text(testing::helper_program())};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(sys::process_arguments(s.pid), expected);
  EXPECT_EQ(sys::process_name(s.pid), "win_test_helper.exe");
  EXPECT_TRUE(contains(sys::processes_named("win_test_helper.exe"), s.pid));
  EXPECT_TRUE(contains(sys::processes_named("WIN_TEST_HELPER.EXE"), s.pid));
  EXPECT_FALSE(contains(sys::processes_named("win_test_helper"), s.pid));
  EXPECT_EQ(sys::find_processes_with_argument("--user-data-dir=C:\\Users\\q m\\whatsapp_session_42"),
            std::vector<long>{s.pid});
  EXPECT_TRUE(sys::find_processes_with_argument("--user-data-dir=C:\\Users\\q m\\whatsapp_session_4").empty());

  // A token is stable for one process and differs between two.
  const std::string token = sys::process_start_token(s.pid);
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(sys::process_start_token(s.pid), token);
  EXPECT_NE(sys::process_start_token(static_cast<long>(GetCurrentProcessId())), token);

  const auto listeners = sys::loopback_listener_pids(s.port);
  if (testing::under_wine()) {
    EXPECT_TRUE(listeners.empty()) << "an owner that Wine does not name is no process to end";
  } else {
    EXPECT_EQ(listeners, std::vector<long>{s.pid});
  }

  const long pid = s.pid;
  s.child->kill();
  EXPECT_EQ(sys::process_arguments(pid), std::vector<std::string>{});
  EXPECT_EQ(sys::process_name(pid), "");
  EXPECT_EQ(sys::process_start_token(pid), "");
  EXPECT_FALSE(contains(sys::processes_named("win_test_helper.exe"), pid));
  EXPECT_TRUE(sys::loopback_listener_pids(s.port).empty());
  EXPECT_FALSE(sys::kill_process(pid));
}

TEST(WinProcInfo, IdsThatNameNoProcess) {
  for (long pid : {0L, -4L, 0x7ffffff0L}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(sys::process_arguments(pid), std::vector<std::string>{});
    EXPECT_EQ(sys::process_name(pid), "");
    EXPECT_EQ(sys::process_start_token(pid), "");
    EXPECT_FALSE(sys::kill_process(pid));
    EXPECT_FALSE(sys::terminate_process(pid));
  }
}

// A process without a window cannot be asked to close (a headless browser):
// the caller then ends it.
TEST(WinProcInfo, TerminateNeedsAWindowKillDoesNot) {
  auto s = start_stand_in(testing::helper_program(), {});
  EXPECT_FALSE(sys::terminate_process(s.pid));
  EXPECT_TRUE(sys::process_alive(s.pid));
  EXPECT_TRUE(sys::kill_process(s.pid));
  EXPECT_TRUE(testing::wait_until_gone(s.pid, 5s));
}

}  // namespace
}  // namespace quillomat
