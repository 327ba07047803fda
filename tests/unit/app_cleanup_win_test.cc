// The start-up clean-up on Windows against real stand-ins named
// chromedriver.exe (under Wine in CI).

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>

#include "app/cleanup.h"
#include "sys/fs.h"
#include "sys/procinfo.h"
#include "sys/process.h"
#include "webdriver/driver_lease.h"
#include "win_stand_in.h"

namespace quillomat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WinStartupCleanup, EndsOnlyTheDriverOfARunThatDied) {
  const fs::path dir = fs::temp_directory_path() / ("qm_cleanup_" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  const auto driver = testing::helper_named(dir, "chromedriver.exe");
  auto live = testing::start_stand_in(driver, {"--port=1"});      // a run in progress holds its lease
  auto orphan = testing::start_stand_in(driver, {"--port=2"});    // its run died, the lease was left
  auto foreign = testing::start_stand_in(driver, {"--port=3"});   // never started by the tool
  ASSERT_FALSE(sys::process_start_token(orphan.pid).empty());

  // This process is the live run; the dead run's lease is the file alone.
  webdriver::lease_driver(live.pid);
  const fs::path leases = webdriver::driver_lease_dir();
  ASSERT_TRUE(fs::exists(webdriver::driver_lease_path(leases, live.pid)));
  sys::write_file_atomic(webdriver::driver_lease_path(leases, orphan.pid), sys::process_start_token(orphan.pid));

  run_startup_cleanup(real_cleanup_system());

  EXPECT_TRUE(testing::wait_until_gone(orphan.pid, 10s));
  EXPECT_FALSE(fs::exists(webdriver::driver_lease_path(leases, orphan.pid)));
  EXPECT_TRUE(sys::process_alive(live.pid));
  EXPECT_TRUE(fs::exists(webdriver::driver_lease_path(leases, live.pid)));
  EXPECT_TRUE(sys::process_alive(foreign.pid));

  webdriver::release_driver(live.pid);
  EXPECT_FALSE(fs::exists(webdriver::driver_lease_path(leases, live.pid)));
  live.child->kill();
  foreign.child->kill();
  orphan.child->kill();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace quillomat
