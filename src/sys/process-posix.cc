// Processes on POSIX: posix_spawn everywhere (no fork of a large process),
// every descriptor the tool opens is close-on-exec, and the children get
// /dev/null for whatever they are not meant to share with the tool.

#include "sys/process.h"

#include "sys/line_buffer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "sys/env.h"

extern char** environ;

namespace quillomat::sys {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SysError("cannot create a pipe: " + errno_text(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// How the child's standard streams are set up.
struct StdioPlan {
  int stdout_fd = -1;  // -1: /dev/null
  int stderr_fd = -1;  // -1: /dev/null
};

// Owns the posix_spawn attribute and file-action objects.
class SpawnSetup {
 public:
  explicit SpawnSetup(const StdioPlan& plan) {
    if (int rc = posix_spawn_file_actions_init(&actions_)) throw SysError("posix_spawn: " + errno_text(rc));
    if (int rc = posix_spawnattr_init(&attr_)) {
      posix_spawn_file_actions_destroy(&actions_);
      throw SysError("posix_spawn: " + errno_text(rc));
    }
    check(posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
    if (plan.stdout_fd >= 0) {
      check(posix_spawn_file_actions_adddup2(&actions_, plan.stdout_fd, 1));
    } else {
      check(posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0));
    }
    if (plan.stderr_fd >= 0) {
      check(posix_spawn_file_actions_adddup2(&actions_, plan.stderr_fd, 2));
    } else {
      check(posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0));
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Belt and braces next to O_CLOEXEC: descriptors opened by libraries
    // without it (or inherited by the tool itself) do not reach the child.
    check(posix_spawn_file_actions_addclosefrom_np(&actions_, 3));
#endif
    // The child starts with default signal dispositions and an empty mask,
    // whatever the tool ignores or blocks. No new session or process group.
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigset_t none;
    sigemptyset(&none);
    check(posix_spawnattr_setsigdefault(&attr_, &all));
    check(posix_spawnattr_setsigmask(&attr_, &none));
    check(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  pid_t spawn(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) throw SysError("cannot start a process: empty command");
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH for a bare name and takes a name with a
    // slash as it is. glibc reports a failed exec as the return value.
    int rc = posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), environ);
    if (rc != 0) throw SysError("cannot start " + argv[0] + ": " + errno_text(rc));
    return pid;
  }

 private:
  static void check(int rc) {
    if (rc != 0) throw SysError("posix_spawn setup failed: " + errno_text(rc));
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    return "killed by signal " + std::to_string(WTERMSIG(status)) + (name ? std::string(" (") + name + ")" : "");
  }
  return "ended with wait status " + std::to_string(status);
}

// waitpid retried on EINTR. Returns the pid, 0 (WNOHANG, still running) or -1.
pid_t wait_pid(pid_t pid, int* status, int flags) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, flags);
    if (r >= 0 || errno != EINTR) return r;
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  wait_pid(pid, &status, 0);
}

// A pre-check for a program named by path, so that its failure reads well
// even where posix_spawn cannot report a failed exec.
void check_runnable(const std::string& program) {
  if (program.find('/') == std::string::npos) return;  // PATH search: posix_spawnp reports
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) throw SysError("cannot start " + program + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) throw SysError("cannot start " + program + ": not a regular file");
  if (::access(program.c_str(), X_OK) != 0)
    throw SysError("cannot start " + program + ": " + errno_text(errno));
}

// Reads the child's standard output until it ends, the child exits, or the
// deadline passes (then the child is killed). Always reaps the child.
struct Collected {
  int status = 0;
  bool timed_out = false;
  std::string output;
};

Collected collect(pid_t pid, Fd out, std::optional<Clock::time_point> deadline) {
  Collected result;
  bool reaped = false;
  bool eof = false;
  char buf[65536];
  auto drain_available = [&] {
    // The child has exited: take what is already in the pipe and stop, even
    // if a grandchild still holds the write end.
    int flags = ::fcntl(out.get(), F_GETFL);
    ::fcntl(out.get(), F_SETFL, flags | O_NONBLOCK);
    for (;;) {
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  };
  while (!eof) {
    int wait_ms = 100;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, wait_ms));
    }
    pollfd p{out.get(), POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        eof = true;
        break;
      }
      if (errno != EINTR && errno != EAGAIN) break;
      continue;
    }
    // Nothing to read for a while: has the child itself ended?
    int status = 0;
    if (wait_pid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      result.status = decode_status(status);
      drain_available();
      break;
    }
  }
  if (reaped) return result;
  if (result.timed_out) {
    kill_and_reap(pid);
    result.status = -1;
    return result;
  }
  // Output ended: wait for the exit, within the deadline if there is one.
  int status = 0;
  for (;;) {
    pid_t r = wait_pid(pid, &status, deadline ? WNOHANG : 0);
    if (r == pid) {
      result.status = decode_status(status);
      return result;
    }
    if (r < 0) {
      result.status = -1;
      return result;
    }
    if (Clock::now() >= *deadline) {
      result.timed_out = true;
      kill_and_reap(pid);
      result.status = -1;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Detached children: reaped by process_alive once they have ended, so that a
// browser that died during the run is not mistaken for a live one.
std::set<long>& detached_pids() {
  static std::set<long> pids;
  return pids;
}

class PosixChild : public ChildProcess {
 public:
  PosixChild(pid_t pid, Fd out) : pid_(pid), out_(std::move(out)) {}
  ~PosixChild() override { kill(); }

  long pid() const override { return pid_; }

  std::optional<std::string> read_line(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto line = lines_.next_line()) return line;
      if (eof_ || out_.get() < 0) {
        return lines_.rest();
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) left = 0;
      pollfd p{out_.get(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (r == 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n > 0) {
        lines_.pending.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        eof_ = true;
      } else if (errno != EINTR && errno != EAGAIN) {
        eof_ = true;
      }
    }
  }

  bool running() override {
    if (reaped_) return false;
    int status = 0;
    pid_t r = wait_pid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    reaped_ = true;
    if (r == pid_) status_text_ = describe_status(status);
    return false;
  }

  void kill() override {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      if (wait_pid(pid_, &status, 0) == pid_ && status_text_.empty()) status_text_ = describe_status(status);
      reaped_ = true;
    }
    out_.reset();
  }

  std::string status_text() const override { return status_text_; }

 private:
  pid_t pid_;
  Fd out_;
  LineBuffer lines_;
  bool eof_ = false;
  bool reaped_ = false;
  std::string status_text_;
};

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

ShellResult run_shell_capture(const std::string& command_line) {
  Pipe pipe = make_pipe();
  pid_t pid;
  {
    SpawnSetup setup(StdioPlan{pipe.write.get()});
    pid = setup.spawn({"/bin/sh", "-c", command_line});
  }
  pipe.write.reset();
  Collected c = collect(pid, std::move(pipe.read), std::nullopt);
  return ShellResult{c.status, std::move(c.output)};
}

CaptureResult run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (!argv.empty()) check_runnable(argv[0]);
  Pipe pipe = make_pipe();
  pid_t pid;
  const auto deadline = Clock::now() + limit;
  {
    SpawnSetup setup(StdioPlan{pipe.write.get()});
    pid = setup.spawn(argv);
  }
  pipe.write.reset();
  Collected c = collect(pid, std::move(pipe.read), deadline);
  return CaptureResult{c.status, c.timed_out, std::move(c.output)};
}

long spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& error_file) {
  if (!argv.empty()) check_runnable(argv[0]);
  Fd error_fd;
  if (!error_file.empty()) {
    // Appended to, since every process of the program shares the one file
    // position; never through a link planted in its place.
    error_fd = Fd(::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                         0600));
    if (error_fd.get() < 0) throw SysError("cannot open " + error_file.string() + ": " + errno_text(errno));
  }
  SpawnSetup setup(StdioPlan{-1, error_fd.get()});
  pid_t pid = setup.spawn(argv);
  detached_pids().insert(pid);
  return pid;
}

std::unique_ptr<ChildProcess> start_child(const std::vector<std::string>& argv) {
  if (!argv.empty()) check_runnable(argv[0]);
  Pipe pipe = make_pipe();
  pid_t pid;
  {
    SpawnSetup setup(StdioPlan{pipe.write.get()});
    pid = setup.spawn(argv);
  }
  pipe.write.reset();
  return std::make_unique<PosixChild>(pid, std::move(pipe.read));
}

std::optional<std::string> find_executable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return name;
    return std::nullopt;
  }
  std::string path_list;
  if (auto p = get_env("PATH")) {
    path_list = *p;
  } else {
    path_list = "/usr/local/bin:/usr/bin:/bin";
  }
  size_t start = 0;
  for (;;) {
    size_t colon = path_list.find(':', start);
    std::string dir = path_list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";  // an empty entry is the working directory
    std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

bool process_alive(long pid) {
  // kill(0) and kill(-1) would address process groups: never a valid id here.
  if (pid <= 0 || pid != static_cast<long>(static_cast<pid_t>(pid))) return false;
  auto& detached = detached_pids();
  if (detached.count(pid)) {
    int status = 0;
    pid_t r = wait_pid(static_cast<pid_t>(pid), &status, WNOHANG);
    if (r == static_cast<pid_t>(pid) || (r < 0 && errno == ECHILD)) {
      detached.erase(pid);
      if (r == static_cast<pid_t>(pid)) return false;
    }
  }
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; it only waits for its parent to collect it.
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  Fd stat_fd(::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (stat_fd.get() < 0) return errno != ENOENT || ::access("/proc/self/stat", R_OK) != 0;
  std::string content;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(stat_fd.get(), buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  auto close_paren = content.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= content.size()) return true;
  char state = content[close_paren + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace quillomat::sys
