/*
 * Unit tests for the browser host layer: finding the browser executable, reading netstat output,
 * the forced shutdown of whatever listens on a port, building launch arguments, choosing a sandbox
 * plan, recognising sandbox and version failures, and reading the profile's SingletonLock.
 * Discovery and shutdown take every system call as a function. FakeSystem and KillFixture
 * therefore answer from plain containers and record what was asked. StdoutCapture points standard
 * output at a temporary file so the progress lines the shutdown prints can be compared. Only the
 * lock test creates directories and processes of its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

#include "browser/chrome_discovery.h"
#include "browser/launch.h"
#include "browser/probes.h"
#include "browser/session_guard.h"
#include "sys/filelock.h"
#include "sys/fs.h"
#include "sys/procscan.h"

namespace qb = quillomat::browser;
namespace fs = std::filesystem;
using quillomat::sys::RegistryRoot;
using quillomat::sys::ShellResult;

namespace {

// Captures what the code under test prints to standard output.
class StdoutCapture {
 public:
  // Standard output is flushed before the swap so text already buffered goes to the real output.
  // The original descriptor is kept in saved_, and stdout's descriptor is then pointed at a
  // temporary file.
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = dup(fileno(stdout));
    file_ = std::tmpfile();
    dup2(fileno(file_), fileno(stdout));
  }
  // Restoring on destruction puts the real output back even when a test leaves the scope early
  // through a failed ASSERT.
  ~StdoutCapture() { restore(); }
  // Restores first, which flushes everything printed into the file, then reads the file from its
  // start. A second call reads the same file again, because restore does nothing once saved_ is
  // -1.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  // A saved_ of -1 marks a capture that is already restored, so the swap back runs at most once,
  // whether text() or the destructor calls it first.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, fileno(stdout));
    close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// Answers each DiscoverySystem query from its own sets and maps. The lambdas capture this, so
// tests can change the members after make() and later calls see the change; the object must
// outlive the returned system.
struct FakeSystem {
  std::set<std::string> files;
  // Maps a name looked up on the executable path to the path it resolves to. A hit is only taken
  // if it is also present in files.
  std::map<std::string, std::string> path_hits;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> registry;  // "HKLM|key" -> value
  // Every registry key asked for, in the order asked, so tests can check which keys were read and
  // where the search stopped.
  std::vector<std::string> registry_reads;

  qb::DiscoverySystem make(bool windows) {
    qb::DiscoverySystem s;
    s.windows = windows;
    s.find_executable = [this](const std::string& n) -> std::optional<std::string> {
      auto it = path_hits.find(n);
      if (it == path_hits.end()) return std::nullopt;
      return it->second;
    };
    s.exists = [this](const std::string& p) { return files.count(p) > 0; };
    s.get_env = [this](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.registry_default = [this](RegistryRoot root, const std::string& key) -> std::optional<std::string> {
      // Prefixing the root keeps HKLM and HKCU reads of the same key apart, both in the map and in
      // registry_reads.
      std::string k = (root == RegistryRoot::LocalMachine ? "HKLM|" : "HKCU|") + key;
      registry_reads.push_back(k);
      auto it = registry.find(k);
      if (it == registry.end()) return std::nullopt;
      return it->second;
    };
    // Joins with a backslash as on Windows, and gives b alone when a is empty. That is how an
    // empty variable yields a bare relative path in the tests below.
    s.join = [](const std::string& a, const std::string& b) { return a.empty() ? b : a + "\\" + b; };
    return s;
  }
};

// The App Paths key that the Windows search reads under both roots; the second constant is the
// same key under the 32-bit view.
const std::string kAppPaths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";
const std::string kAppPathsWow = "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";

}  // namespace

TEST(ChromeDiscovery, SearchOrderOnLinux) {
  FakeSystem f;
  auto sys = f.make(false);
  // No path hits and no fixed place present, so nothing is found.
  EXPECT_EQ(qb::get_chrome_path(std::nullopt, sys), std::nullopt);
  EXPECT_TRUE(f.registry_reads.empty()) << "Linux never reads the registry";

  f.files = {"/usr/bin/chromium", "/usr/bin/google-chrome-stable"};
  // Both fixed places exist and google-chrome-stable is returned, so it is checked before
  // chromium.
  EXPECT_EQ(qb::get_chrome_path(std::nullopt, sys), "/usr/bin/google-chrome-stable");

  // The executable path comes before the fixed places, in name order.
  f.path_hits = {{"chromium", "/opt/x/chromium"}, {"chrome", "/opt/y/chrome"}};
  // Both path hits are made to exist, because a hit is checked with exists before it is taken.
  f.files.insert("/opt/x/chromium");
  f.files.insert("/opt/y/chrome");
  EXPECT_EQ(qb::get_chrome_path(std::nullopt, sys), "/opt/x/chromium");

  // A hit on the path that does not exist is skipped.
  f.files.erase("/opt/x/chromium");
  EXPECT_EQ(qb::get_chrome_path(std::nullopt, sys), "/opt/y/chrome");

  // An existing custom path wins unchanged (even a directory); a missing one falls through.
  f.files.insert("/some/dir");
  EXPECT_EQ(qb::get_chrome_path(std::string("/some/dir"), sys), "/some/dir");
  EXPECT_EQ(qb::get_chrome_path(std::string("/missing"), sys), "/opt/y/chrome");
  // An empty custom path is treated like a missing one, and the search goes on.
  EXPECT_EQ(qb::get_chrome_path(std::string(""), sys), "/opt/y/chrome");
}

// Registry values are tried in order: HKLM then HKCU for the App Paths key, then HKLM under the
// 32-bit view. A value naming a missing file and an empty value are both passed over. The reads
// stop at the first value whose file exists, so the 32-bit key under HKCU is never asked for.
TEST(ChromeDiscovery, WindowsRegistryThenInstallPlaces) {
  FakeSystem f;
  auto sys = f.make(true);
  f.registry["HKLM|" + kAppPaths] = "C:\\deleted\\chrome.exe";  // names a missing file
  f.registry["HKCU|" + kAppPaths] = "";
  f.registry["HKLM|" + kAppPathsWow] = "D:\\Chrome\\chrome.exe";
  f.files = {"D:\\Chrome\\chrome.exe", "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"};
  EXPECT_EQ(qb::get_chrome_path(std::nullopt, sys), "D:\\Chrome\\chrome.exe");
  EXPECT_EQ(f.registry_reads,
            (std::vector<std::string>{"HKLM|" + kAppPaths, "HKCU|" + kAppPaths, "HKLM|" + kAppPathsWow}));

  f.registry.clear();
  // With no registry values and no environment, ProgramFiles falls back to C:\Program Files, and
  // that install place is found.
  EXPECT_EQ(qb::get_chrome_path(std::nullopt, sys), "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");

  // Set-but-empty variables count as set; an unset LocalAppData leaves a relative path.
  f.env = {{"ProgramFiles", "E:\\PF"}, {"ProgramFiles(x86)", ""}};
  f.files = {"Google\\Chrome\\Application\\chrome.exe"};
  // ProgramFiles(x86) set but empty joins to the bare relative path, which is the only file
  // present. LocalAppData, being unset, gives the same path.
  EXPECT_EQ(qb::get_chrome_path(std::nullopt, sys), "Google\\Chrome\\Application\\chrome.exe");
  // windows_candidates exposes the three install paths the search builds, so each can be checked
  // whichever of them exists.
  auto c = qb::windows_candidates(sys);
  EXPECT_EQ(c.pf_path, "E:\\PF\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(c.pf86_path, "Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(c.local_path, "Google\\Chrome\\Application\\chrome.exe");
}

// The report names the custom path and the three Windows install paths even on Linux, then tells
// how to fix the problem.
TEST(ChromeDiscovery, NotFoundReport) {
  FakeSystem f;
  auto sys = f.make(false);
  // A slash join shows where join is used: only between the install root and the relative part,
  // which keeps its own backslashes.
  sys.join = [](const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; };
  auto lines = qb::chrome_not_found_report(std::string("/my/chrome"), sys);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Error: Chrome not found.",
                       "Paths searched:",
                       "  - Custom config path: /my/chrome",
                       "  - ProgramFiles: C:\\Program Files/Google\\Chrome\\Application\\chrome.exe",
                       "  - ProgramFiles(x86): C:\\Program Files (x86)/Google\\Chrome\\Application\\chrome.exe",
                       "  - LocalAppData: Google\\Chrome\\Application\\chrome.exe",
                       "Please install Google Chrome or specify CHROME_PATH in the environment.",
                   }));
  // Without a custom path, its line is left out, leaving six lines.
  EXPECT_EQ(qb::chrome_not_found_report(std::nullopt, sys).size(), 6u);
}

// Only LISTENING lines whose local address ends in exactly this port count. A process listening on
// both IPv4 and IPv6 gives its id twice; 92231 does not match 9223; established and TIME_WAIT
// lines, even on the port, are skipped.
TEST(Netstat, ListeningLinesOfThePortOnly) {
  const std::string out =
      "  TCP    0.0.0.0:9223           0.0.0.0:0              LISTENING       4242\r\n"
      "  TCP    [::]:9223              [::]:0                 LISTENING       4242\r\n"
      "  TCP    127.0.0.1:9223         127.0.0.1:50123        ESTABLISHED     4242\r\n"
      "  TCP    127.0.0.1:50123        127.0.0.1:9223         ESTABLISHED     777\r\n"
      "  TCP    0.0.0.0:92231          0.0.0.0:0              LISTENING       999\r\n"
      "  TCP    127.0.0.1:61000        127.0.0.1:9223         TIME_WAIT       0\r\n";
  // Ids come back as strings, duplicates kept; WindowsPaths below shows the shutdown still ends
  // such a process once.
  EXPECT_EQ(qb::parse_netstat_listening_pids(out, 9223), (std::vector<std::string>{"4242", "4242"}));
  EXPECT_EQ(qb::parse_netstat_listening_pids(out, 92231), (std::vector<std::string>{"999"}));
  EXPECT_TRUE(qb::parse_netstat_listening_pids("", 9223).empty());
}

// The forced shutdown ends only what the scope calls this session's browser,
// whichever tool listed it.
struct KillFixture {
  // Ids the scope treats as this session's browser; every other id must survive.
  std::set<long> own;
  // What the platform's own listener query returns, taken alongside whatever lsof or fuser listed.
  std::vector<long> listeners;
  // Ids passed to kill, in order; no process is really ended.
  std::vector<long> killed;
  qb::KillScope scope() {
    qb::KillScope s;
    s.is_own = [this](long pid) { return own.count(pid) > 0; };
    s.listeners = [this] { return listeners; };
    s.kill = [this](long pid) { killed.push_back(pid); };
    return s;
  }
};

// lsof runs first, and fuser runs only when lsof exits nonzero; the last printed line names the
// tool that produced the list. Every listed id, including the platform's listeners, passes the
// owner filter before kill.
TEST(ForceKill, LinuxEndsOnlyTheSessionsBrowser) {
  struct Case {
    ShellResult lsof;
    ShellResult fuser;
    std::set<long> own;
    std::vector<long> listeners;
    std::vector<std::string> commands;
    std::vector<long> killed;
    std::string last_line;
  } cases[] = {
      // A foreign listener (123) lives on beside the session's browser (456).
      {{0, "123\n 456 \n\n"}, {}, {456}, {}, {"lsof -sTCP:LISTEN -t -i :9300"}, {456},
       "Processes terminated on Linux via lsof."},
      {{0, "123\n"}, {}, {}, {}, {"lsof -sTCP:LISTEN -t -i :9300"}, {}, "Processes terminated on Linux via lsof."},
      // fuser only lists (no -k); its pids go through the same filter.
      {{1, ""}, {0, " 123 456e"}, {123}, {}, {"lsof -sTCP:LISTEN -t -i :9300", "fuser 9300/tcp"}, {123},
       "Processes terminated on Linux via fuser."},
      // Neither tool present: the platform's own view of the listeners still counts.
      {{127, ""}, {127, ""}, {77}, {77, 78}, {"lsof -sTCP:LISTEN -t -i :9300", "fuser 9300/tcp"}, {77},
       "Processes terminated on Linux via fuser."},
      // Nothing but process ids is ever taken from the output.
      {{0, "12; rm -rf /\n"}, {}, {12}, {}, {"lsof -sTCP:LISTEN -t -i :9300"}, {},
       "Processes terminated on Linux via lsof."},
  };
  for (const auto& c : cases) {
    // killed starts empty so each row sees only its own kills.
    KillFixture f{c.own, c.listeners, {}};
    std::vector<std::string> ran;
    // The capture is made before the call, so everything the shutdown prints lands in the file.
    StdoutCapture cap;
    qb::force_kill_chrome_on_port(
        9300,
        [&](const std::string& cmd) {
          ran.push_back(cmd);
          // Answers by the command's first word, so any command other than lsof gets fuser's
          // result. ran records each command so their order can be checked.
          return cmd.rfind("lsof", 0) == 0 ? c.lsof : c.fuser;
        },
        false, f.scope());
    auto text = cap.text();
    EXPECT_EQ(ran, c.commands);
    EXPECT_EQ(f.killed, c.killed);
    // The whole printed text is exactly two lines: the opening notice and the line naming the
    // tool.
    EXPECT_EQ(text, "Force closing any browser on port 9300...\n" + c.last_line + "\n");
  }
}

// On Windows only netstat piped through findstr is run. A row that fails prints a message starting
// "Force kill failed: ", so only that prefix is compared.
TEST(ForceKill, WindowsPaths) {
  const std::string two_listeners =
      "  TCP    0.0.0.0:9300  0.0.0.0:0  LISTENING  11\n  TCP    [::]:9300  [::]:0  LISTENING  11\n";
  struct Case {
    ShellResult netstat;
    std::set<long> own;
    std::vector<long> killed;
    std::string last_line_prefix;
  } cases[] = {
      {{0, two_listeners}, {11}, {11}, "Processes terminated on Windows."},  // once, not per socket
      {{0, two_listeners}, {}, {}, "Processes terminated on Windows."},
      {{0, "  TCP    127.0.0.1:9300  127.0.0.1:5  ESTABLISHED  11\n"}, {11}, {}, "Processes terminated on Windows."},
      {{1, ""}, {11}, {}, "Force kill failed: "},
      {{0, "  TCP    0.0.0.0:9300  0.0.0.0:0  LISTENING  \xff\xfe\n"}, {11}, {}, "Force kill failed: "},
  };
  for (const auto& c : cases) {
    // No platform listeners are given here, so only the ids netstat lists reach the owner filter.
    KillFixture f{c.own, {}, {}};
    StdoutCapture cap;
    qb::force_kill_chrome_on_port(
        9300,
        [&](const std::string& cmd) {
          EXPECT_EQ(cmd, "netstat -ano | findstr :9300");
          return c.netstat;
        },
        true, f.scope());
    auto text = cap.text();
    EXPECT_EQ(f.killed, c.killed);
    const std::string first = "Force closing any browser on port 9300...\n";
    // ASSERT stops the row when the opening line is missing, since the substr below would then
    // compare the wrong part of the text.
    ASSERT_EQ(text.rfind(first, 0), 0u) << text;
    EXPECT_EQ(text.substr(first.size(), c.last_line_prefix.size()), c.last_line_prefix) << text;
  }
}

// Checks chrome_args as a list: the program first, then flags. Headless and sandbox choices each
// add only their own flag.
TEST(Launch, ChromeArguments) {
  // Counts a flag's exact occurrences; comparing the count with a bool makes a flag given twice
  // fail.
  const auto has = [](const std::vector<std::string>& a, const std::string& arg) {
    return std::count(a.begin(), a.end(), arg);
  };
  // Collects the value of every argument that starts with prefix, so a flag given twice shows as
  // two values.
  const auto with_prefix = [](const std::vector<std::string>& a, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& arg : a) {
      if (arg.rfind(prefix, 0) == 0) found.push_back(arg.substr(prefix.size()));
    }
    return found;
  };
  // Shown and sandboxed: the base list that every other combination must equal once its extra
  // flags are removed.
  const auto base = qb::chrome_args("/usr/bin/chromium", 9282, "/s/whatsapp_session_42", false, true);
  ASSERT_FALSE(base.empty());
  EXPECT_EQ(base.front(), "/usr/bin/chromium");
  // The session's port and profile, each once.
  EXPECT_EQ(with_prefix(base, "--remote-debugging-port="), std::vector<std::string>{"9282"});
  EXPECT_EQ(with_prefix(base, "--user-data-dir="), std::vector<std::string>{"/s/whatsapp_session_42"});
  // An English page whatever the machine's locale or the profile prefer.
  ASSERT_EQ(with_prefix(base, "--lang=").size(), 1u);
  EXPECT_EQ(with_prefix(base, "--lang=")[0].rfind("en", 0), 0u);
  ASSERT_EQ(with_prefix(base, "--accept-lang=").size(), 1u);
  EXPECT_EQ(with_prefix(base, "--accept-lang=")[0].rfind("en", 0), 0u);
  // No argument may start with --remote-allow-origins.
  for (const auto& arg : base) EXPECT_EQ(arg.rfind("--remote-allow-origins", 0), std::string::npos) << arg;

  // Headless and without the sandbox: those flags added, nothing else
  // changed, and the browser still names itself as a desktop one would.
  for (const bool headless : {false, true}) {
    for (const bool sandbox : {false, true}) {
      SCOPED_TRACE(std::string(headless ? "headless" : "shown") + (sandbox ? ", sandbox" : ", no sandbox"));
      const auto a = qb::chrome_args("/usr/bin/chromium", 9282, "/s/whatsapp_session_42", headless, sandbox);
      EXPECT_EQ(has(a, "--headless=new"), headless);
      EXPECT_EQ(has(a, "--no-sandbox"), !sandbox);
      std::vector<std::string> rest;
      for (const auto& arg : a) {
        if (arg != "--headless=new" && arg != "--no-sandbox") rest.push_back(arg);
      }
      // Removing the two flags keeps the order of the rest, so this also checks that nothing else
      // moved.
      EXPECT_EQ(rest, base);
      const auto agent = with_prefix(a, "--user-agent=");
      ASSERT_EQ(agent.size(), 1u);
      EXPECT_EQ(agent[0].find("Headless"), std::string::npos) << agent[0];
      EXPECT_NE(agent[0].find("Chrome/"), std::string::npos) << agent[0];
    }
  }
}

// The plan is {sandbox, fallback}; only Auto for a user who is not root on Linux gets both true.
// Auto on Windows keeps the sandbox with no fallback, and Auto as root goes without it.
TEST(Launch, SandboxPlan) {
  using quillomat::ChromeSandbox;
  const struct {
    ChromeSandbox setting;
    bool windows;
    bool superuser;
    qb::SandboxPlan plan;
  } cases[] = {
      // Off: always --no-sandbox, as before the setting.
      {ChromeSandbox::Off, false, false, {false, false}},
      {ChromeSandbox::Off, false, true, {false, false}},
      {ChromeSandbox::Off, true, false, {false, false}},
      // On: never --no-sandbox, nothing to fall back to.
      {ChromeSandbox::On, false, false, {true, false}},
      {ChromeSandbox::On, false, true, {true, false}},
      {ChromeSandbox::On, true, false, {true, false}},
      // Auto: root gets --no-sandbox at once, others try the sandbox first.
      {ChromeSandbox::Auto, false, false, {true, true}},
      {ChromeSandbox::Auto, false, true, {false, false}},
      {ChromeSandbox::Auto, true, false, {true, false}},
  };
  for (const auto& c : cases) {
    const auto plan = qb::plan_sandbox(c.setting, c.windows, c.superuser);
    EXPECT_EQ(plan, c.plan) << static_cast<int>(c.setting) << " windows " << c.windows << " root " << c.superuser
                            << ": got sandbox " << plan.sandbox << " fallback " << plan.fallback;
  }
}

// sandbox_failure_in returns only the matching words of a sandbox failure line, not the whole
// line, or nullopt. A fatal check from the credentials file is taken with its file location. A
// fatal line from another file, other errors, a started browser and empty output all give nullopt.
TEST(Launch, SandboxFailureInChromeOutput) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> words;
  } cases[] = {
      {"no usable sandbox",
       "/usr/bin/chromium: 9: [: 25275899904: unexpected operator\n"
       "[1:1:1217/104104.029665:FATAL:content/browser/zygote_host/zygote_host_impl_linux.cc:132] No usable "
       "sandbox! If this is a Debian system, please install the chromium-sandbox package to solve this problem.\n",
       "No usable sandbox!"},
      {"root",
       "[13236:13236:1217/104104.029665:ERROR:content/browser/zygote_host/zygote_host_impl_linux.cc:103] Running as "
       "root without --no-sandbox is not supported. See https://crbug.com/638180.\n",
       "Running as root without --no-sandbox is not supported"},
      {"misconfigured setuid helper",
       "[FATAL:zygote_host_impl_linux.cc(117)] The SUID sandbox helper binary was found, but is not configured "
       "correctly. Rather than run without sandboxing I'm aborting now.",
       "The SUID sandbox helper binary was found, but is not configured correctly"},
      // Chrome 156 where a seccomp profile answers ENOSYS to new user
      // namespaces; its condition text is left out of release builds.
      {"namespaces refused with an errno Chrome does not expect",
       "[635:635:1217/123820.597037:FATAL:sandbox/linux/services/credentials.cc:137] Check failed: . : Function not "
       "implemented (38)\r\n[1217/123820.634808:ERROR:third_party/crashpad/crashpad/util/file/file_io_posix.cc:145] "
       "open /sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq: No such file or directory (2)\n",
       "sandbox/linux/services/credentials.cc:137] Check failed: . : Function not implemented (38)"},
      {"a browser that started", "\nDevTools listening on ws://127.0.0.1:9282/devtools/browser/ab-12\n",
       std::nullopt},
      {"another file's fatal line",
       "[1:1:1217/104104.029665:FATAL:content/browser/browser_main_loop.cc:301] Check failed: . : Bad file descriptor\n",
       std::nullopt},
      {"other errors",
       "[14730:14802:1217/104204.620768:ERROR:dbus/bus.cc:405] Failed to connect to the bus: Failed to connect to "
       "socket /run/dbus/system_bus_socket: No such file or directory\n",
       std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qb::sandbox_failure_in(c.text), c.words) << c.name;
}

// Chrome at --log-level=3 says nothing of a sandbox that cannot start for
// want of user namespaces; the system is asked instead, and only once
// nothing of the browser is left and its words and its user say nothing.
TEST(Launch, SandboxFailureOfAnEarlyEnd) {
  using Answer = quillomat::sys::UserNamespaceProbe::Answer;
  const std::string fatal =
      "[1:1:1217/104104.029665:FATAL:content/browser/zygote_host/zygote_host_impl_linux.cc:132] No usable sandbox!\n";
  // One refused answer shared by every row, so a call that should not happen shows in asked rather
  // than in the reason.
  const quillomat::sys::UserNamespaceProbe refused{Answer::Refused, "clone(CLONE_NEWUSER): Operation not permitted"};
  // The probe is asked only when the output says nothing and neither flag of the end is set.
  // Output naming a failure, or the first flag set, gives its reason without asking; the second
  // flag set alone gives nullopt without asking.
  const struct {
    const char* name;
    qb::EarlyEnd end;
    quillomat::sys::UserNamespaceProbe probe;
    std::optional<std::string> reason;
    int asked;
  } cases[] = {
      {"Chrome's words", {fatal, false, true}, refused, "it said \"No usable sandbox!\"", 0},
      {"a wrapper's Chrome still running", {"", false, true}, refused, std::nullopt, 0},
      {"root", {"", true, false}, refused, "it ended at once, and Chrome does not run its sandbox as root", 0},
      {"namespaces refused",
       {"", false, false},
       refused,
       "it ended at once, and this system refuses the user namespaces that its sandbox needs: clone(CLONE_NEWUSER): "
       "Operation not permitted",
       1},
      {"namespaces allowed: another early end", {"", false, false}, {Answer::Allowed, ""}, std::nullopt, 1},
      {"a probe that could not run", {"", false, false}, {Answer::Unknown, "waitpid: No child processes"},
       std::nullopt, 1},
      {"Windows", {"", false, false}, {Answer::NotApplicable, ""}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    int asked = 0;
    // The probe is passed as a function, so the count shows whether it ran at all.
    const auto reason = qb::sandbox_failure_of(c.end, [&] {
      ++asked;
      return c.probe;
    });
    // Among probe answers, only Refused yields a reason, with the probe's message appended;
    // Allowed, Unknown and NotApplicable all give nullopt.
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

// browser_version_mismatch reads the supported and current versions out of a session-not-created
// error. A trailing " with binary path" is cut off, and a missing current version is left empty.
// The same text under another code, or in the tool's own Error, gives nothing.
TEST(Launch, VersionMismatchOfABrowserFromBeforeAnUpgrade) {
  using quillomat::webdriver::WdCode;
  using quillomat::webdriver::WebDriverError;
  // Builds the error with "session not created" as its error string and status 500, varying only
  // the code and the message.
  const auto refused = [](WdCode code, const std::string& message) {
    return WebDriverError(code, "session not created", message, 500);
  };
  const struct {
    const char* name;
    std::function<void()> raise;
    std::optional<qb::VersionMismatch> expected;
  } cases[] = {
      {"older browser, as ChromeDriver words it",
       [&] {
         throw refused(WdCode::SessionNotCreated,
                       "session not created: cannot connect to chrome at 127.0.0.1:9282\n"
                       "from session not created: This version of ChromeDriver only supports Chrome version 156\n"
                       "Current browser version is 100.0.4896.60");
       },
       qb::VersionMismatch{"156", "100.0.4896.60"}},
      {"newer browser, with its binary path",
       [&] {
         throw refused(WdCode::SessionNotCreated,
                       "session not created: This version of ChromeDriver only supports Chrome version 114\n"
                       "Current browser version is 120.0.6099.109 with binary path /usr/bin/google-chrome");
       },
       qb::VersionMismatch{"114", "120.0.6099.109"}},
      {"no current version",
       [&] {
         throw refused(WdCode::SessionNotCreated, "This version of ChromeDriver only supports Chrome version 156.");
       },
       qb::VersionMismatch{"156", ""}},
      {"browser unreachable",
       [&] {
         throw refused(WdCode::SessionNotCreated,
                       "session not created: cannot connect to chrome at 127.0.0.1:9282\nfrom chrome not reachable");
       },
       std::nullopt},
      {"the text under another code",
       [&] { throw refused(WdCode::UnknownError, "This version of ChromeDriver only supports Chrome version 156"); },
       std::nullopt},
      {"the text in a failure of the tool's own",
       [] { throw quillomat::Error("This version of ChromeDriver only supports Chrome version 156"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Catching as std::exception checks that the function works from the base class a caller
      // holds.
      c.raise();
      FAIL() << "nothing thrown";
    } catch (const std::exception& e) {
      const auto got = qb::browser_version_mismatch(e);
      ASSERT_EQ(got.has_value(), c.expected.has_value());
      if (got) {
        EXPECT_EQ(got->supported, c.expected->supported);
        EXPECT_EQ(got->current, c.expected->current);
      }
    }
  }
}

// singleton_lock_state reads the SingletonLock link, whose target is host-pid. This host with a
// live process is Live, a zombie or another host's lock is Stale, and no link is Absent.
TEST(Launch, SingletonLockOwnership) {
  // The directory name carries this process's id so concurrent runs do not share it.
  auto dir = fs::temp_directory_path() / ("qm-lock-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto lock = dir / "SingletonLock";
  const auto host = quillomat::sys::host_name();

  EXPECT_EQ(qb::singleton_lock_state(dir), qb::LockState::Absent);

  // The test's own id, which is alive for the whole check.
  fs::create_symlink(host + "-" + std::to_string(getpid()), lock);  // held by this live process
  EXPECT_EQ(qb::singleton_lock_state(dir), qb::LockState::Live);
  fs::remove(lock);

  // A zombie is not alive.
  pid_t child = fork();
  if (child == 0) _exit(0);
  // Waits 100 ms so the child has exited before the link is read.
  usleep(100000);
  fs::create_symlink(host + "-" + std::to_string(child), lock);
  EXPECT_EQ(qb::singleton_lock_state(dir), qb::LockState::Stale);
  fs::remove(lock);
  // Reaps the child so no zombie outlives the test.
  waitpid(child, nullptr, 0);

  // Another host's lock with no local user of the profile.
  fs::create_symlink("other-host-1", lock);
  EXPECT_EQ(qb::singleton_lock_state(dir), qb::LockState::Stale);
  fs::remove(lock);

  // Removes the directory and anything left in it.
  fs::remove_all(dir);
}
