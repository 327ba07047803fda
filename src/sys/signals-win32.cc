// Ctrl+C and Ctrl+Break through SetConsoleCtrlHandler. The handler runs on
// a thread of its own; a manual-reset event wakes the run's sleeps. The
// requests are reported as SIGINT (Ctrl+C) and SIGTERM (the others), so the
// exit statuses match Linux: 130 and 143.

#include <windows.h>

#include <algorithm>
#include <mutex>

#include "sys/error.h"
#include "sys/signals.h"

namespace quillomat::sys {
namespace {

constexpr int kSigInt = 2;
constexpr int kSigTerm = 15;
HANDLE g_event = nullptr;

BOOL WINAPI on_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      note_interrupt(kSigInt);
      return TRUE;
    case CTRL_BREAK_EVENT:
      note_interrupt(kSigTerm);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the process when this returns (or after 5 s): leave
      // the run a moment to stop its driver.
      note_interrupt(kSigTerm);
      Sleep(4000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void wake_interrupt_waiters() noexcept {
  if (g_event) SetEvent(g_event);
}

void install_interrupt_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_event) throw SysError("cannot create the interrupt event");
    SetConsoleCtrlHandler(on_console_event, TRUE);
  });
}

void wait_for_interrupt(std::chrono::milliseconds timeout) {
  const auto ms = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, 0x7fffffff));
  if (!g_event) {
    Sleep(ms);
    return;
  }
  WaitForSingleObject(g_event, ms);
}

const char* interrupt_name(int signal_number) noexcept {
  switch (signal_number) {
    case kSigInt: return "Ctrl+C";
    case kSigTerm: return "Ctrl+Break";
    default: return "a console event";
  }
}

}  // namespace quillomat::sys
