// Stop requests: every wait of the run gives way to one at once, except
// inside a shield; an HTTP transfer in flight is aborted too.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "webdriver/wait.h"
#include "sys/env.h"
#include "sys/filelock.h"
#include "sys/http.h"
#include "sys/signals.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace sys = quillomat::sys;

class StopRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys::install_interrupt_handlers();
    sys::clear_interrupt_for_tests();
  }
  void TearDown() override { sys::clear_interrupt_for_tests(); }

  // Notes a stop request after `delay`, from another thread, as a signal
  // arriving mid-wait would.
  std::thread later(std::chrono::milliseconds delay, int sig = 15) {
    return std::thread([=] {
      std::this_thread::sleep_for(delay);
      sys::note_interrupt(sig);
    });
  }
};

TEST_F(StopRequest, EndsWaitsAndSleepsAtOnceWithTheFirstSignal) {
  auto never = [] { return std::optional<int>{}; };
  const auto lock_path = std::filesystem::temp_directory_path() /
                         ("qm_stop_lock_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::optional<sys::FileLock> held(std::in_place, lock_path, 0ms);
  struct Case {
    const char* what;
    std::function<void()> wait;
  } cases[] = {
      {"wait_until", [&] { quillomat::webdriver::wait_until(20.0, "nothing", never); }},
      {"sleep", [] { sys::sleep_interruptible(20s); }},
      {"lock held by another", [&] { sys::FileLock second(lock_path, 20s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sys::clear_interrupt_for_tests();
    auto t = later(150ms);
    const auto start = Clock::now();
    try {
      c.wait();
      ADD_FAILURE() << "the wait ran to its end";
    } catch (const sys::Interrupted& stop) {
      EXPECT_EQ(stop.exit_status(), 143);
      EXPECT_STREQ(stop.what(), sys::is_windows() ? "interrupted by Ctrl+Break" : "interrupted by SIGTERM");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the wait ended with: " << e.what();
    }
    t.join();
    EXPECT_LT(Clock::now() - start, 2s);
  }
  // A second request does not replace the first: the exit status names the
  // one that started the stop.
  sys::note_interrupt(2);
  EXPECT_EQ(sys::interrupt_signal(), 15);
  held.reset();
  std::error_code ec;
  std::filesystem::remove(lock_path, ec);
}

TEST_F(StopRequest, WaitsForTheShieldToEnd) {
  sys::note_interrupt(2);
  {
    const sys::InterruptShield shield;
    EXPECT_FALSE(sys::interrupted());
    const auto start = Clock::now();
    EXPECT_NO_THROW(sys::sleep_interruptible(300ms));
    EXPECT_GE(Clock::now() - start, 300ms);
    int polls = 0;
    EXPECT_EQ(quillomat::webdriver::wait_until(5.0, "three polls",
                                             [&]() -> std::optional<int> {
                                               return ++polls == 3 ? std::optional<int>(polls) : std::nullopt;
                                             }),
              3);
  }
  EXPECT_THROW(sys::throw_if_interrupted(), sys::Interrupted);
}

#ifndef _WIN32
TEST_F(StopRequest, RealSignalEndsASleep) {
  std::thread t([] {
    std::this_thread::sleep_for(150ms);
    ::kill(::getpid(), SIGINT);
  });
  const auto start = Clock::now();
  try {
    sys::sleep_interruptible(20s);
    ADD_FAILURE() << "the sleep ran to its end";
  } catch (const sys::Interrupted& stop) {
    EXPECT_EQ(stop.exit_status(), 130);
  }
  t.join();
  EXPECT_LT(Clock::now() - start, 2s);
}

#endif

// A loopback server that takes connections (the system's backlog does) and
// never answers.
class SilentServer {
 public:
#ifdef _WIN32
  using Socket = SOCKET;
  static constexpr Socket kNone = INVALID_SOCKET;
  SilentServer() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listen_on_loopback();
  }
  ~SilentServer() {
    if (fd_ != kNone) ::closesocket(fd_);
    WSACleanup();
  }
#else
  using Socket = int;
  static constexpr Socket kNone = -1;
  SilentServer() { listen_on_loopback(); }
  ~SilentServer() {
    if (fd_ != kNone) ::close(fd_);
  }
#endif
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  // 0 when the socket could not be set up.
  int port() const { return port_; }

 private:
  void listen_on_loopback() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ == kNone) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
    int len = sizeof addr;
#else
    socklen_t len = sizeof addr;
#endif
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
  }
  Socket fd_ = kNone;
  int port_ = 0;
};

// Without the abort the request would hang for its whole timeout (and under
// Wine for good: its WinHTTP ignores the receive timeout).
TEST_F(StopRequest, AbortsAnHttpRequestInFlight) {
  SilentServer server;
  ASSERT_NE(server.port(), 0);
  auto http = sys::make_http_client();
  sys::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/status";
  req.timeout = 20s;
  auto t = later(300ms, 2);
  const auto start = Clock::now();
  try {
    http->send(req);
    ADD_FAILURE() << "a silent server answered";
  } catch (const sys::Interrupted& stop) {
    EXPECT_EQ(stop.exit_status(), 130);
  }
  t.join();
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_LT(Clock::now() - start, 3s);
  // Once stopped, no new request goes out at all.
  EXPECT_THROW(http->send(req), sys::Interrupted);
}

}  // namespace
