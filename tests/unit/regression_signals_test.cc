// Stop requests: every wait of the run gives way to one at once, except
// inside a shield; an HTTP transfer in flight is aborted too.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "browser/wait.h"
#include "sys/env.h"
#include "sys/http.h"
#include "sys/signals.h"

#ifndef _WIN32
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
  struct Case {
    const char* what;
    std::function<void()> wait;
  } cases[] = {
      {"wait_until", [&] { quillomat::browser::wait_until(20.0, "nothing", never); }},
      {"sleep", [] { sys::sleep_interruptible(20s); }},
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
    }
    t.join();
    EXPECT_LT(Clock::now() - start, 2s);
  }
  // A second request does not replace the first: the exit status names the
  // one that started the stop.
  sys::note_interrupt(2);
  EXPECT_EQ(sys::interrupt_signal(), 15);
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
    EXPECT_EQ(quillomat::browser::wait_until(5.0, "three polls",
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

// A server that accepts and never answers: the request would hang for its
// whole timeout without the abort.
TEST_F(StopRequest, AbortsAnHttpRequestInFlight) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  auto http = sys::make_http_client();
  sys::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/status";
  req.timeout = 20s;
  auto t = later(300ms, 2);
  const auto start = Clock::now();
  EXPECT_THROW(http->send(req), sys::Interrupted);
  t.join();
  EXPECT_LT(Clock::now() - start, 3s);
  // Once stopped, no new request goes out at all.
  EXPECT_THROW(http->send(req), sys::Interrupted);
  ::close(fd);
}
#endif

}  // namespace
