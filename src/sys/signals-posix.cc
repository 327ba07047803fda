// SIGINT and SIGTERM through a self-pipe: the handler writes one byte that
// stays unread, so every later wait wakes at once.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "sys/error.h"
#include "sys/signals.h"

namespace quillomat::sys {
namespace {

int g_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  note_interrupt(sig);
  errno = saved;
}

}  // namespace

void wake_interrupt_waiters() noexcept {
  if (g_pipe[1] < 0) return;
  const char byte = 1;
  // A full pipe already wakes every waiter.
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
}

void install_interrupt_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw SysError("cannot create the signal pipe");
    for (int sig : {SIGINT, SIGTERM}) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_handler = on_stop_signal;
      sigemptyset(&sa.sa_mask);
      // Restarted system calls: the flag, not EINTR, carries the request.
      sa.sa_flags = SA_RESTART;
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

void wait_for_interrupt(std::chrono::milliseconds timeout) {
  const int ms = static_cast<int>(std::min<long long>(timeout.count(), 1 << 30));
  if (g_pipe[0] < 0) {
    struct timespec ts {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    ::nanosleep(&ts, nullptr);
    return;
  }
  struct pollfd fd {g_pipe[0], POLLIN, 0};
  ::poll(&fd, 1, ms);
}

const char* interrupt_name(int signal_number) noexcept {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "a signal";
  }
}

}  // namespace quillomat::sys
