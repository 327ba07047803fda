// The ChromeDriver service: start-up failures are reported and reaped; with
// Debian's chromedriver installed, a real start, a command and a stop; the
// lease that marks a driver as a live run's.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "webdriver/driver_lease.h"
#include "webdriver/webdriver.h"
#include "sys/filelock.h"
#include "sys/fs.h"
#include "sys/procinfo.h"
#include "sys/process.h"

namespace quillomat::webdriver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path fake_driver(const std::string& name, const std::string& script) {
  fs::path dir = fs::temp_directory_path() / ("qm-driver-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path p = dir / name;
  sys::write_file_atomic(p, "#!/bin/sh\n" + script);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST(DriverService, ExitBeforeReadyNamesStatusAndLine) {
  auto exe = fake_driver("exits", "echo 'Starting ChromeDriver 1.0 on port 0'\necho 'bind() failed: Address in use (98)'\nexit 3\n");
  DriverService svc(exe.string());
  try {
    svc.start();
    FAIL();
  } catch (const Error& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("exited with status 3"), std::string::npos) << what;
    EXPECT_NE(what.find("bind() failed"), std::string::npos) << what;
  }
  EXPECT_FALSE(svc.started());
  EXPECT_NO_THROW(svc.stop());
}

TEST(DriverService, MissingExecutable) {
  DriverService svc("/no/such/chromedriver");
  try {
    svc.start();
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("/no/such/chromedriver"), std::string::npos) << e.what();
  }
}

TEST(DriverService, PortLineThenExitIsReaped) {
  // Reports a port where nothing answers and ends: start() notices the exit
  // while polling /status and names it.
  auto exe = fake_driver("portline", "echo 'ChromeDriver was started successfully on port 9.'\nsleep 0.2\nexit 0\n");
  DriverService svc(exe.string());
  auto start = std::chrono::steady_clock::now();
  try {
    svc.start();
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("exited with status 0 before it was ready"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(svc.started());
}

TEST(DriverService, RealChromeDriverStartsAndStops) {
  const char* exe = "/usr/bin/chromedriver";
  if (!fs::exists(exe)) GTEST_SKIP() << "no chromedriver";
  DriverService svc(exe);
  auto start = std::chrono::steady_clock::now();
  svc.start();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s);
  ASSERT_TRUE(svc.started());
  svc.start();  // idempotent
  EXPECT_EQ(svc.base_url().rfind("http://127.0.0.1:", 0), 0u);

  Session bogus(svc, "no-such-session");
  try {
    bogus.current_url();
    FAIL();
  } catch (const WebDriverError& e) {
    EXPECT_EQ(e.code(), WdCode::InvalidSessionId);
    EXPECT_EQ(e.http_status(), 404);
  }
  svc.stop();
  EXPECT_FALSE(svc.started());
  svc.stop();  // twice is fine
}

TEST(DriverLease, HeldWhileLeasedGoneWhenReleased) {
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  const auto lease = driver_lease_path(driver_lease_dir(), child);
  lease_driver(child);
  ASSERT_TRUE(fs::exists(lease));
  EXPECT_EQ(sys::read_file(lease), sys::process_start_token(child));
  EXPECT_FALSE(sys::process_start_token(child).empty());
  // Held: another process's clean-up cannot take it. flock keeps two opens
  // of one process apart too, so this stands for it.
  EXPECT_THROW(sys::FileLock(lease, 0ms), sys::LockTimeout);
  release_driver(child);
  EXPECT_FALSE(fs::exists(lease));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace quillomat::webdriver
