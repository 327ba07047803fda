// The POSIX process glue: shell capture, time-limited capture, owned
// children, detached children, the executable search and liveness.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "sys/env.h"
#include "sys/fs.h"
#include "sys/procinfo.h"
#include "sys/process.h"

// Needed for the direct posix_spawn call in ZombieIsNotAlive, which passes the test's own
// environment.
extern char** environ;

namespace quillomat::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The folder name includes the process id, and any leftover of the same name is removed first, so
// each test starts from an empty folder.
fs::path temp_dir(const std::string& tag) {
  fs::path d = fs::temp_directory_path() / ("qm-sys-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Returns the text of the /proc link for that descriptor. Missing or unreadable entries give "",
// which never equals a real target.
std::string fd_target(long pid, int fd) {
  std::error_code ec;
  auto t = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? "" : t.string();
}

TEST(RunShellCapture, CapturesOutputAndStatus) {
  // "oops" goes to standard error and is absent from the output, so only standard output is
  // captured; exit 3 comes back as the status.
  auto r = run_shell_capture("echo hello; echo oops >&2; printf 'two\\n'; exit 3");
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.output, "hello\ntwo\n");
}

TEST(RunShellCapture, MissingCommandIs127AndStdinIsNull) {
  EXPECT_EQ(run_shell_capture("no-such-command-qm-xyz").exit_status, 127);
  // cat reads standard input; with it on the null device, cat sees end of input at once and the
  // shell goes on to "end".
  auto r = run_shell_capture("cat; echo end");  // would hang on a terminal or the host's pipe
  EXPECT_EQ(r.output, "end\n");
  EXPECT_EQ(r.exit_status, 0);
}

TEST(RunShellCapture, DoesNotWaitForBackgroundHolders) {
  auto start = Clock::now();
  // The backgrounded sleep can keep the output open for 3 seconds, so finishing under 2 seconds
  // shows the capture returns when the shell exits.
  auto r = run_shell_capture("sleep 3 & echo quick");
  EXPECT_EQ(r.output, "quick\n");
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(RunCapture, CapturesArgv) {
  // The argv is passed without a shell, so "a b" stays one argument. The second call shows that a
  // bare name is looked up on PATH.
  auto r = run_capture({"/bin/echo", "a b", "c"}, 5s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "a b c\n");
  auto found = run_capture({"sh", "-c", "echo via-path; exit 5"}, 5s);
  EXPECT_EQ(found.output, "via-path\n");
  EXPECT_EQ(found.exit_status, 5);
}

TEST(RunCapture, KillsAtTheLimit) {
  auto start = Clock::now();
  // exec makes sleep take over the shell's process, so the kill at the limit ends the process
  // holding the output. Text written before the limit is kept.
  auto r = run_capture({"/bin/sh", "-c", "echo started; exec sleep 10"}, 300ms);
  auto took = Clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.output, "started\n");
  // The lower bound allows a little timer slack below 300ms; the upper bound shows the 10-second
  // sleep was not waited out.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
}

TEST(RunCapture, CannotStartIsSysError) {
  // An absolute path that is missing, a name not found on PATH and an empty argv all throw, rather
  // than returning a result.
  EXPECT_THROW(run_capture({"/no/such/program"}, 1s), SysError);
  EXPECT_THROW(run_capture({"no-such-program-qm-xyz"}, 1s), SysError);
  EXPECT_THROW(run_capture({}, 1s), SysError);
}

TEST(StartChild, ReadsLinesAndKills) {
  // Only standard output is read: "two" on standard error never shows up, and the \r before the
  // newline is stripped from "three".
  auto child = start_child({"/bin/sh", "-c", "echo one; echo two >&2; printf 'three\\r\\n'; exec sleep 10"});
  EXPECT_EQ(child->read_line(5s), std::optional<std::string>("one"));
  EXPECT_EQ(child->read_line(5s), std::optional<std::string>("three"));
  auto start = Clock::now();
  // The child is still sleeping, so the read times out after about 100ms with no line rather than
  // returning early.
  EXPECT_EQ(child->read_line(100ms), std::nullopt);
  EXPECT_GE(Clock::now() - start, 90ms);
  EXPECT_TRUE(child->running());
  long pid = child->pid();
  child->kill();
  // kill waits for the child, so right after it returns the child is no longer running, its status
  // names signal 9, and process_alive reports it gone.
  EXPECT_FALSE(child->running());
  EXPECT_NE(child->status_text().find("signal 9"), std::string::npos) << child->status_text();
  EXPECT_FALSE(process_alive(pid));
  child->kill();  // twice is fine
}

TEST(StartChild, EndOfStreamAndExitStatus) {
  auto child = start_child({"/bin/sh", "-c", "echo last; printf 'no-newline'; exit 4"});
  EXPECT_EQ(child->read_line(5s), std::optional<std::string>("last"));
  // An unterminated final chunk is still returned as a line at end of stream; the next read then
  // gives nullopt.
  EXPECT_EQ(child->read_line(5s), std::optional<std::string>("no-newline"));
  EXPECT_EQ(child->read_line(5s), std::nullopt);
  auto deadline = Clock::now() + 5s;
  while (child->running() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(child->running());
  EXPECT_EQ(child->status_text(), "exited with status 4");
}

TEST(SpawnDetached, NullStdioAndNoInheritedDescriptors) {
  // A descriptor the test opens without close-on-exec must not reach the child.
  int leak[2];
  // pipe() sets no close-on-exec flag, so only spawn_detached's own handling can keep these
  // descriptors out of the child.
  ASSERT_EQ(::pipe(leak), 0);
  // The /proc link text names this particular pipe, so a child descriptor with the same text would
  // be this pipe.
  std::string leaked = fd_target(::getpid(), leak[0]);
  long pid = spawn_detached({"/bin/sleep", "10"});
  ASSERT_GT(pid, 0);
  // posix_spawn returns after the exec, but the new image's loader and
  // setlocale still open and close files for a moment: wait for it to settle.
  // A leaked descriptor never goes away, so the loop cannot hide one.
  auto open_fds = [pid] {
    std::set<std::string> fds;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) fds.insert(e.path().filename());
    return fds;
  };
  std::set<std::string> fds = open_fds();
  // Each pass checks every open descriptor for the pipe, and the loop stops once only three remain
  // or 2 seconds pass.
  for (auto settle = Clock::now() + 2s; fds.size() > 3 && Clock::now() < settle;) {
    for (const auto& fd : fds)
      ASSERT_NE(fd_target(pid, std::stoi(fd)), leaked) << "the test's pipe reached the child as descriptor " << fd;
    std::this_thread::sleep_for(5ms);
    fds = open_fds();
  }
  ::close(leak[0]);
  ::close(leak[1]);
  // After settling, only descriptors 0, 1 and 2 may remain, and all three must point at the null
  // device.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(fd_target(pid, fd), "/dev/null") << fd;
  // Same process group as the tool: no new session or group.
  EXPECT_EQ(::getpgid(static_cast<pid_t>(pid)), ::getpgrp());
  EXPECT_TRUE(process_alive(pid));
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // process_alive counts a zombie as gone (see ZombieIsNotAlive), so this wait ends once the kill
  // lands, whether or not the child has been reaped.
  auto deadline = Clock::now() + 5s;
  while (process_alive(pid) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(process_alive(pid));
}

TEST(SpawnDetached, ShellReportsNullStdio) {
  auto dir = temp_dir("spawn");
  auto out = dir / "fds.txt";
  // Output goes to a .part file that is renamed only when done, so read_file never sees a
  // half-written file. The single quotes assume the path contains no quote character.
  long pid = spawn_detached(
      {"/bin/sh", "-c", "{ readlink /proc/self/fd/0; readlink /proc/self/fd/2; } > '" + out.string() + ".part' && mv '" +
                            out.string() + ".part' '" + out.string() + "'"});
  auto deadline = Clock::now() + 5s;
  while (process_alive(pid) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(read_file(out), "/dev/null\n/dev/null\n");
  fs::remove_all(dir);
}

TEST(SpawnDetached, StandardErrorIntoAFile) {
  auto dir = temp_dir("errfile");
  const auto err = dir / "err.log";
  const auto wait_gone = [](long pid) {
    auto deadline = Clock::now() + 5s;
    while (process_alive(pid) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  };
  // The old 4096 bytes must be gone afterwards, so the log is emptied on open. The subshell's line
  // following the parent's shows that both write to the end of the file.
  write_file_atomic(err, std::string(4096, 'x'));  // a longer one from an earlier start
  // The child's children write into it too, each adding to the end;
  // standard output stays on the null device.
  long pid = spawn_detached({"/bin/sh", "-c", "echo first >&2; (echo second >&2); echo out"}, err);
  wait_gone(pid);
  EXPECT_EQ(read_file(err), "first\nsecond\n");

  const auto fresh = dir / "fresh.log";
  pid = spawn_detached({"/bin/sh", "-c", "echo only >&2"}, fresh);
  wait_gone(pid);
  EXPECT_EQ(read_file(fresh), "only\n");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // A log that spawn_detached creates gets mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Never through a link put in its place, and a file that cannot be opened
  // starts nothing.
  const auto link = dir / "link.log";
  fs::create_symlink(fresh, link);
  // Both refusals happen before anything starts; fresh.log staying "only\n" shows that nothing was
  // written through the link.
  EXPECT_THROW(spawn_detached({"/bin/sh", "-c", "echo no >&2"}, link), SysError);
  EXPECT_THROW(spawn_detached({"/bin/sh", "-c", "echo no >&2"}, dir / "missing" / "err.log"), SysError);
  EXPECT_EQ(read_file(fresh), "only\n");
  fs::remove_all(dir);
}

TEST(SpawnDetached, FailureToStartIsSysError) {
  auto dir = temp_dir("noexec");
  auto plain = dir / "not-executable";
  write_file_atomic(plain, "#!/bin/sh\necho hi\n");
  EXPECT_THROW(spawn_detached({plain.string()}), SysError);
  EXPECT_THROW(spawn_detached({(dir / "missing").string()}), SysError);
  EXPECT_THROW(spawn_detached({dir.string()}), SysError);  // a directory
  EXPECT_THROW(spawn_detached({"no-such-program-qm-xyz"}), SysError);
  fs::remove_all(dir);
}

TEST(ProcessAlive, ZombieIsNotAlive) {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  // This uses posix_spawn directly, not spawn_detached, so that the test itself decides when the
  // child is reaped.
  ASSERT_EQ(posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ), 0);
  // Wait until it has exited but is not yet reaped.
  auto deadline = Clock::now() + 5s;
  siginfo_t info{};
  while (Clock::now() < deadline) {
    info.si_pid = 0;
    // WNOWAIT reports the exit without reaping, leaving a zombie. si_pid is reset on each pass
    // because WNOHANG with no exited child leaves it 0.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    if (info.si_pid == pid) break;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(info.si_pid, pid);
  EXPECT_EQ(::kill(pid, 0), 0);  // still in the table...
  EXPECT_FALSE(process_alive(pid));  // ...but not alive
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_TRUE(process_alive(::getpid()));
  // For kill, 0 and -1 address the caller's process group and every process, yet process_alive
  // must report both as not alive.
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(-1));
}

TEST(FindExecutable, SearchesPath) {
  auto sh = find_executable("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(fs::path(*sh).filename(), "sh");
  EXPECT_EQ(find_executable("no-such-program-qm-xyz"), std::nullopt);
  EXPECT_EQ(find_executable(""), std::nullopt);
  // A name containing a slash comes back as given.
  EXPECT_EQ(find_executable("/bin/sh"), std::optional<std::string>("/bin/sh"));

  auto dir = temp_dir("path");
  write_file_atomic(dir / "qm-tool", "#!/bin/sh\n");  // not executable
  fs::create_directory(dir / "qm-dir");
  auto old_path = get_env("PATH");
  // With the temporary folder first on PATH, a file without execute permission and a folder of the
  // same name are both skipped; /bin has neither name, so the search gives nullopt.
  set_env("PATH", dir.string() + ":/bin");
  EXPECT_EQ(find_executable("qm-tool"), std::nullopt);
  EXPECT_EQ(find_executable("qm-dir"), std::nullopt);
  // owner_all sets mode 0700, and the same search now returns the full path in the temporary
  // folder.
  fs::permissions(dir / "qm-tool", fs::perms::owner_all);
  EXPECT_EQ(find_executable("qm-tool"), std::optional<std::string>((dir / "qm-tool").string()));
  // An unset PATH is restored as an empty one.
  set_env("PATH", old_path.value_or(""));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillomat::sys


namespace quillomat::sys {
namespace {

// A browser's memory is summed over its whole tree, grandchildren too.
TEST(ProcessTree, HoldsTheDescendantsAndEachHasItsMemory) {
  // The outer shell backgrounds an inner shell that runs sleep, then sleeps itself and waits, so
  // the tree reaches grandchildren.
  long pid = spawn_detached({"/bin/sh", "-c", "/bin/sh -c 'sleep 10' & sleep 10; wait"});
  ASSERT_GT(pid, 0);
  std::vector<long> tree;
  // The descendants appear only after spawn_detached returns, so the tree is sampled every 10ms
  // for up to 3 seconds.
  for (auto settle = Clock::now() + 3s; Clock::now() < settle; std::this_thread::sleep_for(10ms)) {
    tree = process_tree(pid);
    if (tree.size() >= 4) break;
  }
  ASSERT_GE(tree.size(), 4u);  // sh, its sh and sleep, that sh's sleep
  // The spawned process comes first, followed by its descendants.
  EXPECT_EQ(tree.front(), pid);
  for (long p : tree) {
    const auto kib = process_memory_kib(p);
    ASSERT_TRUE(kib.has_value()) << p;
    EXPECT_GT(*kib, 0) << p;
  }
  // Each member is killed by id, because killing only the root would leave its children running.
  for (long p : tree) ::kill(static_cast<pid_t>(p), SIGKILL);
  // An id this large is taken to match no process: the tree is then empty and no memory figure is
  // returned.
  EXPECT_TRUE(process_tree(999999999).empty());
  EXPECT_FALSE(process_memory_kib(999999999).has_value());
}

}  // namespace
}  // namespace quillomat::sys
