#include "sys/signals.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace quillomat::sys {
namespace {

// Lock-free, so the signal handler may touch them.
std::atomic<int> g_pending{0};
std::atomic<int> g_shield{0};
static_assert(std::atomic<int>::is_always_lock_free);

thread_local char g_what[64];

}  // namespace

const char* Interrupted::what() const noexcept {
  std::snprintf(g_what, sizeof g_what, "interrupted by %s", interrupt_name(signal_number_));
  return g_what;
}

void note_interrupt(int signal_number) noexcept {
  int none = 0;
  // The first request is the one the exit status reports.
  g_pending.compare_exchange_strong(none, signal_number);
  wake_interrupt_waiters();
}

void clear_interrupt_for_tests() noexcept { g_pending.store(0); }

int interrupt_signal() { return g_shield.load() > 0 ? 0 : g_pending.load(); }

void throw_if_interrupted() {
  if (int sig = interrupt_signal()) throw Interrupted(sig);
}

void sleep_interruptible(std::chrono::steady_clock::duration duration) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + duration;
  for (;;) {
    throw_if_interrupted();
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return;
    if (g_pending.load() != 0) {
      // Shielded with a request pending: the wake-up stays signalled, so
      // waiting on it would spin.
      std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(20)));
      continue;
    }
    // Rounded up, so a sub-millisecond rest does not spin either.
    wait_for_interrupt(std::chrono::ceil<std::chrono::milliseconds>(left));
  }
}

InterruptShield::InterruptShield() { g_shield.fetch_add(1); }
InterruptShield::~InterruptShield() { g_shield.fetch_sub(1); }

}  // namespace quillomat::sys
