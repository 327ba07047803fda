// User namespaces on Linux: probed the way Chrome's sandbox checks for them
// on start, in a child, since making one changes the caller's own
// credentials and unshare() refuses a process with threads.

#include "sys/userns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quillomat::sys {
namespace {

using Answer = UserNamespaceProbe::Answer;

// The child's exit status: 0, the errno of its nested unshare(), or this
// plus the errno of its id maps. Errno values fit in 7 bits.
constexpr int kMapFailed = 128;

int errno_status(int err) { return err > 0 && err < kMapFailed ? err : kMapFailed - 1; }

struct ChildPlan {
  char uid_map[64];
  char gid_map[64];
};

// Only system calls: the child is a copy of a process with threads.
bool write_proc_file(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto size = static_cast<ssize_t>(std::strlen(text));
  const bool whole = ::write(fd, text, static_cast<size_t>(size)) == size;
  const int err = errno;
  ::close(fd);
  errno = err;
  return whole;
}

// Runs in the new namespace. Chrome maps the user's ids there, then makes
// a namespace inside it for its renderers; a kernel that allows the first
// to the superuser only, or a profile that refuses unshare(), stops it
// there.
int in_new_namespace(void* arg) {
  const auto* plan = static_cast<const ChildPlan*>(arg);
  // An unprivileged process maps its group only once setgroups() is off;
  // kernels before 3.19 have no such file.
  if (!write_proc_file("/proc/self/setgroups", "deny") && errno != ENOENT) return kMapFailed + errno_status(errno);
  if (!write_proc_file("/proc/self/gid_map", plan->gid_map) || !write_proc_file("/proc/self/uid_map", plan->uid_map)) {
    return kMapFailed + errno_status(errno);
  }
  if (::unshare(CLONE_NEWUSER) != 0) return errno_status(errno);
  return 0;
}

}  // namespace

UserNamespaceProbe probe_user_namespaces() {
  ChildPlan plan{};
  std::snprintf(plan.uid_map, sizeof plan.uid_map, "%u %u 1\n", ::geteuid(), ::geteuid());
  std::snprintf(plan.gid_map, sizeof plan.gid_map, "%u %u 1\n", ::getegid(), ::getegid());
  // The child runs on a copy of this buffer, which the stack grows down from.
  std::vector<char> stack(64 * 1024);
  const auto top = reinterpret_cast<std::uintptr_t>(stack.data() + stack.size()) & ~std::uintptr_t{15};
  const pid_t pid = ::clone(in_new_namespace, reinterpret_cast<void*>(top), CLONE_NEWUSER | SIGCHLD, &plan);
  if (pid < 0) {
    const int err = errno;
    // Out of processes or memory says nothing of namespaces.
    const Answer answer = err == EAGAIN || err == ENOMEM ? Answer::Unknown : Answer::Refused;
    return {answer, std::string("clone(CLONE_NEWUSER): ") + std::strerror(err)};
  }
  int status = 0;
  pid_t waited = 0;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) return {Answer::Unknown, std::string("waitpid: ") + std::strerror(errno)};
  if (WIFSIGNALED(status)) {
    // A seccomp filter may kill rather than refuse.
    if (WTERMSIG(status) == SIGSYS) return {Answer::Refused, "a new user namespace: killed by SIGSYS"};
    return {Answer::Unknown, "the probe's child was killed by signal " + std::to_string(WTERMSIG(status))};
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 0) return {Answer::Allowed, {}};
  if (code >= kMapFailed) {
    return {Answer::Refused, std::string("mapping the user's ids in a new user namespace: ") +
                                 std::strerror(code - kMapFailed)};
  }
  if (code > 0) {
    return {Answer::Refused, std::string("unshare(CLONE_NEWUSER) in a new user namespace: ") + std::strerror(code)};
  }
  return {Answer::Unknown, "the probe's child ended with status " + std::to_string(status)};
}

}  // namespace quillomat::sys
