#pragma once
// Stop requests from outside the run: SIGINT and SIGTERM, or Ctrl+C and
// Ctrl+Break on Windows. The handler only records the request; the run sees
// it at its waits, sleeps and HTTP transfers and unwinds with Interrupted,
// so the session-phase guard still stops the driver service.

#include <chrono>

namespace quillomat::sys {

// Not a std::exception on purpose: the many steps that catch std::exception
// to report a failure and go on must not swallow a stop request.
class Interrupted {
 public:
  explicit Interrupted(int signal_number) : signal_number_(signal_number) {}
  int signal_number() const { return signal_number_; }
  // 128 + the signal number, as a shell reports a run ended by it.
  int exit_status() const { return 128 + signal_number_; }
  // "interrupted by SIGTERM"
  const char* what() const noexcept;

 private:
  int signal_number_;
};

// Installs the handlers (a signal that the parent left ignored stays
// ignored). Safe to call more than once.
void install_interrupt_handlers();

// The signal number of a pending stop request, or 0 when there is none or
// an InterruptShield is alive.
int interrupt_signal();
inline bool interrupted() { return interrupt_signal() != 0; }
// Throws Interrupted when interrupted().
void throw_if_interrupted();

// Sleeps for `duration`; a stop request ends the sleep at once and throws
// Interrupted (unless shielded: then it sleeps on).
void sleep_interruptible(std::chrono::steady_clock::duration duration);

// While one lives, stop requests wait: for the steps that must not be cut
// in half (a send and its marker). Keep its scope short and bounded.
class InterruptShield {
 public:
  InterruptShield();
  ~InterruptShield();
  InterruptShield(const InterruptShield&) = delete;
  InterruptShield& operator=(const InterruptShield&) = delete;
};

// Records a stop request as the handler does; for the handler and tests.
// Async-signal-safe.
void note_interrupt(int signal_number) noexcept;
// Forgets a pending request; for tests only.
void clear_interrupt_for_tests() noexcept;

// Platform part: a readable wake-up for sleep_interruptible. Waits until a
// stop request is noted or the time passes.
void wait_for_interrupt(std::chrono::milliseconds timeout);
// The signal's name for messages ("SIGINT", "Ctrl+Break", ...).
const char* interrupt_name(int signal_number) noexcept;
// Platform part of note_interrupt: wakes wait_for_interrupt. Async-signal-safe.
void wake_interrupt_waiters() noexcept;

}  // namespace quillomat::sys
