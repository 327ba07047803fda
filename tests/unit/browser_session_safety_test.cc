/*
 * Unit tests for the guards around a session's browser: the record file that names the browser a
 * run launched, the checks of who holds a debugging port, the choice of a session's port, the
 * per-session lock, the two lock-wait settings, and reading loopback listeners from /proc. The
 * identity and port tests never touch real processes: each case fills a FakeHost's maps, and
 * check_port or choose_session_port asks about the machine only through the HostView lambdas built
 * from them. The lock and record tests work in ScratchDir directories under the temp directory.
 * Only the last test opens a real socket and reads the live /proc tables.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "provision/provision_parts.h"
#include "browser/session_guard.h"
#include "core/session_identity.h"
#include "scoped_env.h"
#include "sys/filelock.h"
#include "sys/fs.h"
#include "sys/procinfo.h"

namespace qb = quillomat::browser;
namespace qs = quillomat::sys;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The lock of a user id's session in the storage directory `storage_dir`.
std::unique_ptr<qs::FileLock> lock_for(const std::string& storage_dir, const std::string& user_id,
                                       std::chrono::milliseconds wait, bool closing = false) {
  // Goes through derive_identity, as the program does, so a user id such as "42" lands in the
  // profile directory whatsapp_session_42, which later tests check on disk.
  return qb::lock_session(quillomat::derive_identity(user_id, storage_dir).SESSION_DIR, wait, closing);
}

// Named by tag and pid so test processes running side by side do not share a directory; cleared
// before creation so leftovers from a crashed run cannot sway a result.
struct ScratchDir {
  fs::path path;
  explicit ScratchDir(const std::string& tag) {
    path = fs::temp_directory_path() / ("qm-" + tag + "-" + std::to_string(getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~ScratchDir() { fs::remove_all(path); }
  std::string text() const { return qs::path_text(path); }
};

// A machine of ports and processes for the identity checks.
struct FakeHost {
  // What answers on one port: the process id and the id its debugger reports.
  struct Listener {
    long pid;
    std::string id;  // empty: the debugger does not answer
  };
  // Port to listener; a port absent from this map counts as closed.
  std::map<int, Listener> ports;
  // Process id to its argument list.
  std::map<long, std::vector<std::string>> procs;
  // When false, listeners and arguments see nothing, while port_open and browser_id still answer.
  bool can_read_arguments = true;

  // Each lambda captures this, so the FakeHost must outlive the view, and changes made to the maps
  // after this call still show through it.
  qb::HostView view() {
    qb::HostView v;
    v.port_open = [this](int p) { return ports.count(p) > 0; };
    v.browser_id = [this](int p) -> std::optional<std::string> {
      auto it = ports.find(p);
      if (it == ports.end() || it->second.id.empty()) return std::nullopt;
      return it->second.id;
    };
    v.listeners = [this](int p) -> std::vector<long> {
      if (!can_read_arguments) return {};
      auto it = ports.find(p);
      return it == ports.end() ? std::vector<long>{} : std::vector<long>{it->second.pid};
    };
    v.arguments = [this](long pid) -> std::optional<std::vector<std::string>> {
      if (!can_read_arguments) return std::nullopt;
      // operator[] inserts an empty list for an unknown pid, so such a process reads as having no
      // arguments rather than as unreadable.
      return procs[pid];
    };
    return v;
  }
  // The argument shape of a Chromium main process: a debugging port and a profile, as
  // is_profile_browser expects.
  void browser(int port, long pid, const std::string& id, const std::string& profile) {
    ports[port] = {pid, id};
    procs[pid] = {"/usr/lib/chromium/chromium", "--remote-debugging-port=" + std::to_string(port),
                  "--user-data-dir=" + profile};
  }
  // A listener with no debugger id and no profile argument.
  void other_program(int port, long pid) {
    ports[port] = {pid, ""};
    procs[pid] = {"python3", "server.py"};
  }
};

}  // namespace

TEST(BrowserIdentity, RecordAndVersionId) {
  ScratchDir dir("record");
  EXPECT_EQ(qb::read_browser_record(dir.text()), std::nullopt);
  for (const std::optional<bool> sandbox : {std::optional<bool>(true), std::optional<bool>(false),
                                             std::optional<bool>()}) {
    // Fields in the order the JSON shows: port, browser id, pid, then the sandbox state, which
    // loops over true, false and unknown.
    const qb::BrowserRecord r{9283, "7f0c-11aa", 4242, sandbox, std::nullopt, false};
    qb::write_browser_record(dir.text(), r);
    EXPECT_EQ(qb::read_browser_record(dir.text()), r);
  }
  // An earlier version's record, without the field, or one that holds no
  // boolean there: the sandbox is not known.
  for (const char* text : {R"({"port": 9283, "browser_id": "7f0c-11aa", "pid": 4242})",
                           R"({"port": 9283, "browser_id": "7f0c-11aa", "pid": 4242, "sandbox": "yes"})"}) {
    // Written directly, so the record matches what an older writer left rather than what
    // write_browser_record produces.
    qs::write_file_atomic(qb::browser_record_path(dir.text()), text);
    EXPECT_EQ(qb::read_browser_record(dir.text()), (qb::BrowserRecord{9283, "7f0c-11aa", 4242, std::nullopt, std::nullopt, false}))
        << text;
  }
  // Truncated JSON gives no record at all, never a partly filled one.
  qs::write_file_atomic(qb::browser_record_path(dir.text()), "{\"port\": 9283");  // cut short
  EXPECT_EQ(qb::read_browser_record(dir.text()), std::nullopt);

  // The id is the last path segment of webSocketDebuggerUrl; without that field, or without JSON,
  // the result is an empty string.
  EXPECT_EQ(qb::browser_id_from_version(
                R"({"Browser":"Chrome/120","webSocketDebuggerUrl":"ws://127.0.0.1:9282/devtools/browser/ab-12"})"),
            "ab-12");
  EXPECT_EQ(qb::browser_id_from_version(R"({"Browser":"Chrome/120"})"), "");
  EXPECT_EQ(qb::browser_id_from_version("HTTP/1.1 200 OK"), "");
}

// Matching the whole argument keeps _4 and _420 from passing for _42, and a --type argument marks
// a child process, which never counts as the profile's browser.
TEST(BrowserIdentity, ProfileArgumentMustMatchWholeAndMainProcessOnly) {
  const std::string s = "/s/whatsapp_session_42";
  struct Case {
    std::vector<std::string> args;
    bool own;
  } cases[] = {
      {{"chromium", "--user-data-dir=/s/whatsapp_session_42"}, true},
      {{"chromium", "--user-data-dir=/s/whatsapp_session_42", "--type=renderer"}, false},
      {{"chromium", "--user-data-dir=/s/whatsapp_session_420"}, false},
      {{"chromium", "--user-data-dir=/s/whatsapp_session_4"}, false},
      {{"chromium", "--user-data-dir=/s/whatsapp_session"}, false},  // the default session is another
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(qb::is_profile_browser(c.args, s), c.own) << c.args.size();
}

TEST(BrowserIdentity, WhoHoldsThePort) {
  const std::string mine = "/s/whatsapp_session_a";
  const std::string theirs = "/s/whatsapp_session_b";
  // The record vouches for port 9282, browser id id-mine and pid 10.
  const qb::BrowserRecord rec{9282, "id-mine", 10, std::nullopt, std::nullopt, false};
  struct Case {
    const char* what;
    std::function<void(FakeHost&)> setup;
    std::optional<qb::BrowserRecord> record;
    qb::Holder holder;
    long pid;
  } cases[] = {
      {"nothing listens", [](FakeHost&) {}, rec, qb::Holder::Nobody, 0},
      {"the recorded browser", [&](FakeHost& h) { h.browser(9282, 10, "id-mine", mine); }, rec, qb::Holder::Own, 10},
      {"another session's browser", [&](FakeHost& h) { h.browser(9282, 20, "id-theirs", theirs); }, rec,
       qb::Holder::Other, 0},
      {"an earlier version's browser, no record", [&](FakeHost& h) { h.browser(9282, 11, "id-old", mine); },
       std::nullopt, qb::Holder::Own, 11},
      {"own browser frozen", [&](FakeHost& h) { h.browser(9282, 10, "", mine); }, rec, qb::Holder::Own, 10},
      {"another browser frozen", [&](FakeHost& h) { h.browser(9282, 20, "", theirs); }, rec, qb::Holder::Other, 0},
      {"a program that never answers", [](FakeHost& h) { h.other_program(9282, 30); }, rec, qb::Holder::Other, 0},
      {"the record's pid, reused by another program",
       [](FakeHost& h) { h.other_program(9282, 10); }, rec, qb::Holder::Other, 0},
      // Where listeners cannot be seen, only the record's id vouches.
      {"no process view, recorded id",
       [&](FakeHost& h) { h.browser(9282, 10, "id-mine", mine); h.can_read_arguments = false; }, rec,
       qb::Holder::Own, 10},
      {"no process view, unknown browser",
       [&](FakeHost& h) { h.browser(9282, 11, "id-old", mine); h.can_read_arguments = false; }, std::nullopt,
       qb::Holder::Other, 0},
  };
  // A fresh host per case, so no setup leaks into the next.
  for (const auto& c : cases) {
    FakeHost h;
    c.setup(h);
    const auto got = qb::check_port(9282, mine, c.record, h.view());
    EXPECT_EQ(got.holder, c.holder) << c.what;
    // The pid is only meaningful when the port is Own.
    if (c.holder == qb::Holder::Own) {
      EXPECT_EQ(got.pid, c.pid) << c.what;
    }
  }
  // A record of another port does not vouch for this one.
  FakeHost h;
  // Same id and pid as the record, but the record names port 9283, so nothing vouches for 9282 and
  // the profile argument names the other session.
  h.browser(9282, 10, "id-mine", theirs);
  EXPECT_EQ(qb::check_port(9282, mine, qb::BrowserRecord{9283, "id-mine", 10, std::nullopt, std::nullopt, false}, h.view()).holder,
            qb::Holder::Other);
}

TEST(PortChoice, NextFreeOrOwnPortWrappingAndFoundAgainFromTheRecord) {
  ScratchDir dir("choice");
  const std::string mine = dir.text();
  FakeHost h;
  auto choose = [&](int derived) { return qb::choose_session_port(derived, mine, h.view()); };

  // Nothing listens, so the derived port itself is taken and derived_held stays false.
  auto c = choose(9282);
  EXPECT_EQ(c.port, 9282);
  EXPECT_FALSE(c.derived_held);

  h.other_program(9282, 30);
  h.browser(9283, 20, "id-theirs", "/elsewhere/whatsapp_session_b");
  // 9282 is held by a foreign program and 9283 by another session's browser, so the search steps
  // on to 9284, which nobody holds.
  c = choose(9282);
  EXPECT_EQ(c.port, 9284);
  EXPECT_TRUE(c.derived_held);
  EXPECT_EQ(c.check.holder, qb::Holder::Nobody);

  // Wraps from the top of the range to its start.
  h.other_program(9989, 31);
  // The range runs from 9200 to 9989; when 9989 is taken, the next candidate is 9200.
  EXPECT_EQ(choose(9989).port, 9200);

  // Launched on 9284 and recorded: found there again, even once 9283 is free.
  h.browser(9284, 40, "id-mine", mine);
  // The record points the search at 9284 where its own browser answers, so freeing 9283 below does
  // not move the session.
  qb::write_browser_record(mine, {9284, "id-mine", 40, std::nullopt, std::nullopt, false});
  h.ports.erase(9283);
  c = choose(9282);
  EXPECT_EQ(c.port, 9284);
  EXPECT_TRUE(c.derived_held);
  EXPECT_EQ(c.check.holder, qb::Holder::Own);

  // Its browser gone: back to the first free port from the derived one.
  h.ports.erase(9284);
  // The record still names 9284, but with no listener there the search starts over from the
  // derived port: 9282 is still foreign, so 9283.
  EXPECT_EQ(choose(9282).port, 9283);

  // Every port someone else's: an error, not a port of someone else's.
  for (int p = 9200; p < 9990; ++p) h.other_program(p, 1000 + p);
  EXPECT_THROW(choose(9282), quillomat::Error);
}

TEST(SessionLock, SecondRunWaitsThenGivesUp) {
  ScratchDir dir("slock");
  const auto first = lock_for(dir.text(), "42", 0ms);
  // The lock file sits inside the profile directory, so each session has a lock of its own.
  EXPECT_TRUE(fs::exists(dir.path / "whatsapp_session_42" / "quillomat-session.lock"));
  // Made before Chrome makes it, and no more open than Chrome makes it.
  EXPECT_EQ(fs::status(dir.path / "whatsapp_session_42").permissions(), fs::perms::owner_all);

  // Another session is not held up: not even the one whose profile has the
  // name of the lock file of old, nor the default one.
  EXPECT_NO_THROW(lock_for(dir.text(), "43", 0ms));
  // User id "42.lock" gets a profile directory of that name, not a lock file beside the profile of
  // "42".
  EXPECT_NO_THROW(lock_for(dir.text(), "42.lock", 0ms));
  EXPECT_TRUE(fs::is_directory(dir.path / "whatsapp_session_42.lock"));
  // An empty user id maps to the default profile whatsapp_session, whose lock is separate from the
  // others.
  EXPECT_NO_THROW(lock_for(dir.text(), "", 0ms));
  EXPECT_TRUE(fs::exists(dir.path / "whatsapp_session" / "quillomat-session.lock"));

  // Flushed first so output buffered earlier does not end up in the captured text.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  const auto started = std::chrono::steady_clock::now();
  // first still holds the lock of "42", so this run prints the waiting line once and throws after
  // the 300 ms wait.
  EXPECT_THROW(lock_for(dir.text(), "42", 300ms), quillomat::Error);
  const auto waited = std::chrono::steady_clock::now() - started;
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Waiting for another run of this session to finish...\n");
  // Gives up only after the full wait has passed.
  EXPECT_GE(waited, 300ms);
}

TEST(SessionLock, LockOfOldInTheStorageDirIsIgnored) {
  ScratchDir dir("slock-old");
  // An old-style lock file beside the profile, held by this process, must not block the session.
  const qs::FileLock old(dir.path / "whatsapp_session_7.lock", 0ms);
  EXPECT_NO_THROW(lock_for(dir.text(), "7", 0ms));
}

TEST(SessionLock, OnlyClosingGoesOnWithoutALock) {
  ScratchDir dir("slock-ro");
  // A storage directory that cannot be made (a file stands in its way).
  qs::write_file_atomic(dir.path / "file", "");
  // A path under a regular file: creating the storage directory fails.
  const std::string storage = qs::path_text(dir.path / "file" / "storage");
  // Without closing, a lock that cannot be taken is a SysError.
  EXPECT_THROW(lock_for(storage, "42", 0ms), qs::SysError);

  std::fflush(stdout);
  testing::internal::CaptureStdout();
  // When closing, a failed lock yields nullptr and a warning, and the caller goes on unlocked.
  EXPECT_EQ(lock_for(storage, "42", 0ms, true), nullptr);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  // rfind at position 0 checks that the output begins with the warning.
  EXPECT_EQ(out.rfind("Warning: the session lock could not be taken (cannot open lock file ", 0), 0u) << out;
  EXPECT_NE(out.find("); closing anyway.\n"), std::string::npos) << out;
}

// Both lock waits read their setting alike: a malformed value is refused,
// naming the setting and the value, rather than taken for the default.
TEST(LockWaitSettings, SessionAndDriverWaitsAgree) {
  namespace qp = quillomat::provision::detail;
  // Both readers must accept and refuse the same strings: digits only, no sign, space or unit, and
  // at most 2147483647.
  const struct {
    const char* value;
    std::optional<long long> seconds;  // nothing: refused
  } cases[] = {
      {"", 300},  // empty counts as absent
      {"12", 12},
      {"0", 0},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-1", std::nullopt},
      {"abc", std::nullopt},
      {"1e3", std::nullopt},
      {"1.5", std::nullopt},
      {"5s", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"+12", std::nullopt},
      {"2147483648", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
  };
  // The driver settings reader is handed HOME so that no case fails on a missing home directory.
  const qp::Lookup home = [](const std::string& key) -> std::optional<std::string> {
    if (key == "HOME") return "/h";
    return std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("value \"") + c.value + "\"");
    // Only the driver wait setting carries the case value; every other key is absent.
    const qp::Lookup driver_setting = [&](const std::string& key) -> std::optional<std::string> {
      if (key == quillomat::provision::kDriverLockWaitSetting) return std::string(c.value);
      return std::nullopt;
    };
    // The session wait is read from the process environment, so the value is set there for the
    // span of this iteration.
    quillomat::testing::ScopedEnv env("QUILLOMAT_SESSION_LOCK_WAIT", std::string(c.value));
    if (c.seconds) {
      EXPECT_EQ(qb::session_lock_wait(quillomat::SettingValues::read()), std::chrono::seconds(*c.seconds));
      EXPECT_EQ(qp::read_settings(driver_setting, home, false).lock_wait, std::chrono::seconds(*c.seconds));
      // Refusal checks below apply only to values that should be refused.
      continue;
    }
    const std::string quoted = std::string("\"") + c.value + "\"";
    try {
      qb::session_lock_wait(quillomat::SettingValues::read());
      ADD_FAILURE() << "session lock wait accepted";
    } catch (const quillomat::Error& e) {
      EXPECT_NE(std::string(e.what()).find("QUILLOMAT_SESSION_LOCK_WAIT is " + quoted), std::string::npos) << e.what();
    }
    try {
      qp::read_settings(driver_setting, home, false);
      ADD_FAILURE() << "driver lock wait accepted";
    } catch (const quillomat::provision::ProvisionError& e) {
      // A malformed driver wait is reported as a settings error, not as some other provisioning
      // failure.
      EXPECT_EQ(e.kind(), quillomat::provision::ProvisionError::Kind::Settings);
      EXPECT_NE(std::string(e.what()).find("QUILLOMAT_DRIVER_LOCK_WAIT is " + quoted), std::string::npos) << e.what();
    }
  }
  // With the variable unset, the default of 300 seconds applies, the same as for the empty value.
  quillomat::testing::ScopedEnv unset("QUILLOMAT_SESSION_LOCK_WAIT", std::nullopt);
  EXPECT_EQ(qb::session_lock_wait(quillomat::SettingValues::read()), std::chrono::seconds(300));
}


// In /proc/net/tcp the port is hex, 2442 being 9282, and state 0A is LISTEN while 01 is
// ESTABLISHED.
TEST(ProcNet, LoopbackListenersOnly) {
  // 127.0.0.1:9282 listening, 0.0.0.0:9283 listening, 127.0.0.1:9282
  // connected (state 01), 10.0.0.5:9282 listening.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:2442 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1\n"
      "   1: 00000000:2443 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 222 1\n"
      "   2: 0100007F:2442 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 333 1\n"
      "   3: 0500000A:2442 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 444 1\n";
  EXPECT_EQ(qs::loopback_listener_inodes(tcp, 9282, false), (std::vector<unsigned long>{111}));
  EXPECT_EQ(qs::loopback_listener_inodes(tcp, 9283, false), (std::vector<unsigned long>{222}));
  // [::1] is not where 127.0.0.1 lands; [::] and ::ffff:127.0.0.1 are.
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:2442 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 555 1\n"
      "   1: 00000000000000000000000000000000:2442 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 666 1\n"
      "   2: 0000000000000000FFFF00000100007F:2442 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 777 1\n";
  // The last argument marks the IPv6 table, where the wildcard and the IPv4-mapped loopback
  // address count and ::1 does not.
  EXPECT_EQ(qs::loopback_listener_inodes(tcp6, 9282, true), (std::vector<unsigned long>{666, 777}));
}

TEST(ProcNet, FindsThisProcessListening) {
  // A real socket: the whole path from /proc/net to /proc/*/fd.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Value-initialised, so sin_port is 0 and the kernel picks a free port, read back by
  // getsockname.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  // Only this process listens on that port.
  EXPECT_EQ(qs::loopback_listener_pids(port), (std::vector<long>{getpid()}));
  close(fd);
  // Once the socket is closed, no listener remains on the port.
  EXPECT_TRUE(qs::loopback_listener_pids(port).empty());
}
