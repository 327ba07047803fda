// The Windows system layer against the real system (under Wine in CI):
// processes, environment, registry, sockets, HTTP, file names, and Chrome
// discovery on top of them.

#include <gtest/gtest.h>

#include "scoped_env.h"

#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser/chrome_discovery.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/http.h"
#include "sys/net.h"
#include "sys/private_dir.h"
#include "sys/process.h"
#include "sys/registry.h"

namespace quillomat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kHelperEnv = "QM_WIN_TEST_HELPER";

// This binary doubles as the child the process tests start: with the helper
// variable set it does its errand before any test runs.
const bool helper_mode = [] {
  auto mode = sys::get_env(kHelperEnv);
  if (!mode) return false;
  if (*mode == "echo-args") {
    const auto args = sys::utf8_args(0, nullptr);
    for (size_t i = 1; i < args.size(); ++i) std::printf("[%s]\n", args[i].c_str());
    std::fflush(stdout);
    ExitProcess(0);
  }
  if (*mode == "grep") {  // findstr's part in "netstat -ano | findstr :{port}"
    const auto args = sys::utf8_args(0, nullptr);
    const std::string needle = args.size() > 1 ? args[1] : "";
    char line[4096];
    bool matched = false;
    while (std::fgets(line, sizeof line, stdin)) {
      if (std::string(line).find(needle) == std::string::npos) continue;
      std::fputs(line, stdout);
      matched = true;
    }
    std::fflush(stdout);
    ExitProcess(matched ? 0 : 1);
  }
  if (*mode == "sleep") {
    Sleep(60000);
    ExitProcess(0);
  }
  return false;
}();

std::string self_path() {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return sys::path_text(fs::path(path));
}

using quillomat::testing::ScopedEnv;

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("qm_win_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string text() const { return sys::path_text(path_); }
  // Creates an empty file (with its folders) below the directory.
  std::string touch(const std::string& relative) const {
    fs::path p = path_ / sys::u8path(relative);
    fs::create_directories(p.parent_path());
    std::ofstream(p).put('x');
    return sys::path_text(p);
  }

 private:
  fs::path path_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool wait_until_gone(long pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (!sys::process_alive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !sys::process_alive(pid);
}

// ---------------------------------------------------------------- processes

TEST(WinProcess, ArgumentsReachTheChildUnchanged) {
  ScopedEnv helper(kHelperEnv, "echo-args");
  const std::vector<std::string> args = {
      "plain", "with space", "quote\"inside", "trailing\\", "back\\\\\"quote", "", "tab\there", "za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 \xE2\x9C\x93",
      "C:\\Program Files\\x\\"};
  std::vector<std::string> argv{self_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = sys::run_capture(argv, 20s);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  std::vector<std::string> expected;
  for (const auto& a : args) expected.push_back("[" + a + "]");
  EXPECT_EQ(lines_of(r.output), expected);
}

// Wine's findstr is a stub, so this binary stands in for it in the pipe.
TEST(WinProcess, ShellRunsCommandLinesWithPipesAndStatuses) {
  ScopedEnv helper(kHelperEnv, "grep");
  const std::string grep = "\"" + self_path() + "\"";
  struct Case {
    std::string command;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {"echo one", 0, "one"},
      {"echo one& exit /b 3", 3, "one"},
      {"echo TCP 127.0.0.1:9223 LISTENING 42| " + grep + " :9223", 0, "TCP 127.0.0.1:9223 LISTENING 42"},
      {"echo TCP 127.0.0.1:9223 LISTENING 42| " + grep + " :9999", 1, ""},
  };
  for (const auto& c : cases) {
    auto r = sys::run_shell_capture(c.command);
    EXPECT_EQ(r.exit_status, c.status) << c.command;
    auto lines = lines_of(r.output);
    EXPECT_EQ(lines.empty() ? std::string() : lines.front(), c.output) << c.command;
  }
}

TEST(WinProcess, CaptureIsCutAtItsTimeLimit) {
  ScopedEnv helper(kHelperEnv, "sleep");
  const auto start = Clock::now();
  auto r = sys::run_capture({self_path()}, 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_status, -1);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(WinProcess, StartFailuresAreSysErrors) {
  EXPECT_THROW(sys::run_capture({"C:\\qm\\no\\such\\program.exe"}, 5s), sys::SysError);
  EXPECT_THROW(sys::spawn_detached({"C:\\qm\\no\\such\\program.exe"}), sys::SysError);
  EXPECT_THROW(sys::start_child({}), sys::SysError);
}

TEST(WinProcess, DetachedChildLivesUntilTaskkillEndsIt) {
  ScopedEnv helper(kHelperEnv, "sleep");
  const long pid = sys::spawn_detached({self_path()});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(sys::process_alive(pid));
  auto r = sys::run_shell_capture("taskkill /F /PID " + std::to_string(pid));
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_TRUE(wait_until_gone(pid, 10s));
}

TEST(WinProcess, ProcessAliveRejectsIdsThatNameNoProcess) {
  EXPECT_TRUE(sys::process_alive(static_cast<long>(GetCurrentProcessId())));
  EXPECT_FALSE(sys::process_alive(0));
  EXPECT_FALSE(sys::process_alive(-4));
}

// The driver service's way of running: a child whose output is read line by
// line, created without a console window.
TEST(WinProcess, ChildOutputIsReadLineByLine) {
  auto child = sys::start_child({"cmd.exe", "/d", "/c", "echo first&& echo second"});
  EXPECT_GT(child->pid(), 0);
  EXPECT_EQ(child->read_line(10s), "first");
  EXPECT_EQ(child->read_line(10s), "second");
  EXPECT_EQ(child->read_line(10s), std::nullopt);  // the stream has ended
  const auto deadline = Clock::now() + 10s;
  while (child->running() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(child->running());
  EXPECT_EQ(child->status_text(), "exited with status 0");
}

TEST(WinProcess, KilledChildStopsAndSaysSo) {
  ScopedEnv helper(kHelperEnv, "sleep");
  auto child = sys::start_child({self_path()});
  const auto start = Clock::now();
  EXPECT_EQ(child->read_line(200ms), std::nullopt);  // silent: the wait runs out
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_TRUE(child->running());
  const long pid = child->pid();
  child->kill();
  child->kill();
  EXPECT_FALSE(child->running());
  EXPECT_EQ(child->status_text(), "killed by the tool");
  EXPECT_TRUE(wait_until_gone(pid, 5s));
}

TEST(WinProcess, FindExecutableUsesPathAndPathext) {
  TempDir dir;
  dir.touch("qmtool.cmd");
  dir.touch("qmdata.txt");
  fs::create_directories(dir.path() / "qmdir.exe");
  const std::string old_path = sys::get_env("PATH").value_or("");
  ScopedEnv path("PATH", "C:\\qm-missing-dir;" + dir.text() + ";" + old_path);
  ScopedEnv pathext("PATHEXT", ".COM;.EXE;.BAT;.CMD");

  auto tool = sys::find_executable("qmtool");
  ASSERT_TRUE(tool);
  EXPECT_TRUE(fs::equivalent(sys::u8path(*tool), dir.path() / "qmtool.cmd")) << *tool;
  EXPECT_TRUE(sys::find_executable("QMTOOL.CMD"));
  EXPECT_FALSE(sys::find_executable("qmdata"));  // .txt is not in PATHEXT
  EXPECT_FALSE(sys::find_executable("qmdir"));   // a directory is no program
  EXPECT_FALSE(sys::find_executable("qm-no-such-tool"));
  auto cmd = sys::find_executable("cmd");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(lowered(sys::path_text(sys::u8path(*cmd).filename())), "cmd.exe");
  // A name with a directory is tested as it is, with PATHEXT.
  auto by_path = sys::find_executable(dir.text() + "\\qmtool");
  ASSERT_TRUE(by_path);
  EXPECT_TRUE(fs::equivalent(sys::u8path(*by_path), dir.path() / "qmtool.cmd")) << *by_path;
}

// -------------------------------------------------------------- environment

TEST(WinEnv, UnsetEmptyAndNonAsciiValues) {
  const std::string name = "QM_WIN_TEST_VAR";
  ScopedEnv scope(name, std::nullopt);
  EXPECT_EQ(sys::get_env(name), std::nullopt);
  sys::set_env(name, "");
  EXPECT_EQ(sys::get_env(name), std::string());
  const std::string text = "\xC5\xBC\xC3\xB3\xC5\x82w \xE2\x9C\x93 " + std::string(600, 'x');
  sys::set_env(name, text);
  EXPECT_EQ(sys::get_env(name), text);
  EXPECT_TRUE(sys::is_windows());
}

TEST(WinEnv, HomeIsTheUserProfile) {
  {
    ScopedEnv profile("USERPROFILE", "C:\\Users\\qm \xC3\xA9");
    EXPECT_EQ(sys::home_dir(), "C:\\Users\\qm \xC3\xA9");
  }
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv drive("HOMEDRIVE", "D:");
  ScopedEnv path("HOMEPATH", "\\home\\qm");
  EXPECT_EQ(sys::home_dir(), "D:\\home\\qm");
}

// ------------------------------------------------------------------ registry

class WinRegistry : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kKey = L"Software\\QuillomatTest";
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kKey); }
  void set(const std::wstring& subkey, DWORD type, const std::wstring& value) {
    const std::wstring key = std::wstring(kKey) + L"\\" + subkey;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, type, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
};

TEST_F(WinRegistry, DefaultValues) {
  set(L"plain", REG_SZ, L"C:\\Chrome\\chrome.exe");
  set(L"wide", REG_SZ, L"C:\\Gr\u00fc\u00dfe\\\u2713.exe");
  ScopedEnv base("QM_REG_BASE", "C:\\Base");
  set(L"expand", REG_EXPAND_SZ, L"%QM_REG_BASE%\\chrome.exe");
  set(L"empty", REG_SZ, L"");
  const std::string root = "Software\\QuillomatTest\\";
  struct Case {
    std::string key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {root + "plain", "C:\\Chrome\\chrome.exe"},
      {root + "wide", "C:\\Gr\xC3\xBC\xC3\x9F" "e\\\xE2\x9C\x93.exe"},
      {root + "expand", "C:\\Base\\chrome.exe"},
      {root + "empty", ""},
      {root + "missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::registry_default_value(sys::RegistryRoot::CurrentUser, c.key), c.value) << c.key;
  EXPECT_EQ(sys::registry_default_value(sys::RegistryRoot::LocalMachine, root + "plain"), std::nullopt);
}

// ----------------------------------------------------------- chrome discovery

// Chrome discovery on the real system: App Paths in the registry, then the
// install places under ProgramFiles, ProgramFiles(x86) and LocalAppData.
class WinChromeDiscovery : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kAppPaths = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";
  void SetUp() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, kAppPaths);
    // Nothing on the executable path may answer first.
    path_.emplace("PATH", dir_.text() + "\\empty-bin");
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kAppPaths); }
  void set_app_path(const std::string& value) {
    const std::wstring w = sys::u8path(value).wstring();
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kAppPaths, nullptr, REG_SZ, w.c_str(),
                              static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  TempDir dir_;
  std::optional<ScopedEnv> path_;
};

TEST_F(WinChromeDiscovery, RegistryThenInstallPlaces) {
  const std::string registered = dir_.touch("Reg Chr\xC3\xB4me\\chrome.exe");
  const std::string pf = dir_.text() + "\\pf";
  const std::string in_pf = dir_.touch("pf\\Google\\Chrome\\Application\\chrome.exe");
  ScopedEnv e1("ProgramFiles", pf);
  ScopedEnv e2("ProgramFiles(x86)", dir_.text() + "\\pf86");
  ScopedEnv e3("LocalAppData", dir_.text() + "\\local");

  set_app_path(registered);
  EXPECT_EQ(browser::get_chrome_path(std::nullopt), registered);

  // A value naming a file that is gone is passed over.
  set_app_path(dir_.text() + "\\deleted\\chrome.exe");
  EXPECT_EQ(browser::get_chrome_path(std::nullopt), in_pf);

  // The custom path still comes first.
  EXPECT_EQ(browser::get_chrome_path(registered), registered);
}

TEST_F(WinChromeDiscovery, LaterInstallPlacesAndNotFoundReport) {
  ScopedEnv e1("ProgramFiles", dir_.text() + "\\pf");
  ScopedEnv e2("ProgramFiles(x86)", dir_.text() + "\\pf86");
  ScopedEnv e3("LocalAppData", dir_.text() + "\\local");
  EXPECT_EQ(browser::get_chrome_path(std::nullopt), std::nullopt);

  const auto report = browser::chrome_not_found_report(std::string("C:\\nowhere\\chrome.exe"),
                                                       browser::real_discovery_system());
  const std::string rel = "\\Google\\Chrome\\Application\\chrome.exe";
  const std::vector<std::string> expected = {
      "Error: Chrome not found.",
      "Paths searched:",
      "  - Custom config path: C:\\nowhere\\chrome.exe",
      "  - ProgramFiles: " + dir_.text() + "\\pf" + rel,
      "  - ProgramFiles(x86): " + dir_.text() + "\\pf86" + rel,
      "  - LocalAppData: " + dir_.text() + "\\local" + rel,
      "Please install Google Chrome or specify CHROME_PATH in the environment.",
  };
  EXPECT_EQ(report, expected);

  const std::string in_local = dir_.touch("local\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(browser::get_chrome_path(std::nullopt), in_local);
  const std::string in_pf86 = dir_.touch("pf86\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(browser::get_chrome_path(std::nullopt), in_pf86);
}

TEST_F(WinChromeDiscovery, UnsetVariablesFallBackToTheDefaultPlaces) {
  ScopedEnv e1("ProgramFiles", std::nullopt);
  ScopedEnv e2("ProgramFiles(x86)", std::nullopt);
  ScopedEnv e3("LocalAppData", std::nullopt);
  const auto c = browser::windows_candidates(browser::real_discovery_system());
  EXPECT_EQ(c.pf_path, "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(c.pf86_path, "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(c.local_path, "Google\\Chrome\\Application\\chrome.exe");
}

// ------------------------------------------------------------ files, sockets

TEST(WinFiles, NonAsciiNamesRoundTrip) {
  TempDir dir;
  const fs::path file = dir.path() / sys::u8path("\xC5\xBC\xC3\xB3\xC5\x82w \xE2\x9C\x93.txt");
  sys::write_file_atomic(file, "success");
  EXPECT_EQ(sys::read_file(file), "success");
  sys::write_file_atomic(file, "again");
  EXPECT_EQ(sys::read_file(file), "again");
  EXPECT_EQ(sys::path_text(file.filename()), "\xC5\xBC\xC3\xB3\xC5\x82w \xE2\x9C\x93.txt");
  EXPECT_THROW(sys::read_file(dir.path() / "missing"), sys::SysError);
}

// The folder's DACL as SDDL text ("D:P(A;OICI;FA;;;SY)...").
std::wstring dacl_text(const fs::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS) {
    return L"<unreadable>";
  }
  wchar_t* text = nullptr;
  std::wstring out = L"<unconvertible>";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    out = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

std::wstring current_user_sid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buffer[256];
  DWORD size = sizeof buffer;
  GetTokenInformation(token, TokenUser, buffer, size, &size);
  CloseHandle(token);
  wchar_t* text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  std::wstring sid(text ? text : L"");
  LocalFree(text);
  return sid;
}

// Whether this system keeps the ACL a folder is created with: Wine 8 does
// not (it reports one made up from the Unix mode).
bool acls_kept(const fs::path& scratch) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)", SDDL_REVISION_1, &sd, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  const bool made = CreateDirectoryW(scratch.c_str(), &sa);
  LocalFree(sd);
  return made && dacl_text(scratch) == L"D:P(A;OICI;FA;;;SY)";
}

TEST(WinFiles, PrivateDirGrantsOnlyUserSystemAndAdministrators) {
  TempDir dir;
  const fs::path profile = dir.path() / "kOrvan" / "whatsapp_session_42";
  EXPECT_TRUE(sys::make_private_dir(profile));
  EXPECT_FALSE(sys::make_private_dir(profile));
  // The no-replace write on Windows' rename.
  EXPECT_TRUE(sys::write_file_new(profile / "web.config", "deny"));
  EXPECT_FALSE(sys::write_file_new(profile / "web.config", "other"));
  EXPECT_EQ(sys::read_file(profile / "web.config"), "deny");

  if (!acls_kept(dir.path() / "probe")) GTEST_SKIP() << "this system does not keep folder ACLs";
  const std::wstring sid = current_user_sid();
  ASSERT_FALSE(sid.empty());
  // Protected: nothing of the parent's (Users, Authenticated Users) applies.
  EXPECT_EQ(dacl_text(profile), L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  // Chrome's own folders inside inherit the same three entries.
  ASSERT_TRUE(CreateDirectoryW((profile / "Default").c_str(), nullptr));
  const std::wstring inner = dacl_text(profile / "Default");
  for (const wchar_t* wide : {L";;;BU)", L";;;WD)", L";;;AU)"}) {
    EXPECT_EQ(inner.find(wide), std::wstring::npos) << sys::path_text(fs::path(inner));
  }
  EXPECT_NE(inner.find(sid), std::wstring::npos) << sys::path_text(fs::path(inner));
  // An existing folder keeps its ACL.
  const std::wstring before = dacl_text(dir.path());
  EXPECT_FALSE(sys::make_private_dir(dir.path()));
  EXPECT_EQ(dacl_text(dir.path()), before);
}

// A loopback listener on a free port. Each connection gets a fixed reply (or
// none when it is empty) and is then held open, silent, for `hold` or until
// the listener ends.
class Listener {
 public:
  explicit Listener(std::string reply = {}, std::chrono::milliseconds hold = 0ms)
      : reply_(std::move(reply)), hold_(hold) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    sock_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int len = sizeof addr;
    getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(sock_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    closesocket(sock_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      SOCKET c = accept(sock_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      if (!reply_.empty()) {
        char buf[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
          int n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        send(c, reply_.data(), static_cast<int>(reply_.size()), 0);
      }
      bool stop;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        stop = stopped_.wait_for(lock, hold_, [this] { return stop_; });
      }
      shutdown(c, SD_SEND);
      closesocket(c);
      if (stop) return;
    }
  }
  std::string reply_;
  std::chrono::milliseconds hold_;
  SOCKET sock_ = INVALID_SOCKET;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

int closed_port() {
  int port;
  {
    Listener l;
    port = l.port();
  }
  return port;
}

TEST(WinNet, ProbeTellsOpenFromClosed) {
  Listener open;
  EXPECT_TRUE(sys::tcp_probe_loopback(open.port(), 1000ms));
  const int port = closed_port();
  EXPECT_FALSE(sys::tcp_probe_loopback(port, 1000ms));
  EXPECT_FALSE(sys::tcp_probe_loopback(0, 1000ms));
  EXPECT_FALSE(sys::tcp_probe_loopback(70000, 1000ms));
}

TEST(WinHttp, StatusHeadersAndBody) {
  Listener server(
      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nX-Qm: one two\r\nContent-Length: 14\r\n"
      "Connection: close\r\n\r\n{\"value\":null}");
  auto client = sys::make_http_client();
  sys::HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/session?x=1";
  req.body = "{}";
  req.headers = {{"Content-Type", "application/json"}};
  auto res = client->send(req);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "{\"value\":null}");
  bool found = false;
  for (const auto& [name, value] : res.headers) found |= name == "X-Qm" && value == "one two";
  EXPECT_TRUE(found);
}

TEST(WinHttp, TransportFailuresHaveKinds) {
  auto client = sys::make_http_client();
  sys::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/json/version";
  try {
    client->send(req);
    ADD_FAILURE() << "a closed port answered";
  } catch (const sys::HttpError& e) {
    EXPECT_EQ(e.kind(), sys::HttpError::Kind::Connect) << e.what();
  }

  // A server that never answers, and one that stalls in the middle of the
  // body. The client keeps the time itself: Wine's WinHTTP would wait for
  // the body whatever its receive timeout says.
  struct Case {
    const char* what;
    std::string reply;
  };
  const Case cases[] = {
      {"silent", ""},
      {"stalled body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"value\":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Listener server(c.reply, 10s);
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/json/version";
    req.connect_timeout = 300ms;
    req.timeout = 300ms;
    const auto start = Clock::now();
    try {
      client->send(req);
      ADD_FAILURE() << "the request ended without a timeout";
    } catch (const sys::HttpError& e) {
      EXPECT_EQ(e.kind(), sys::HttpError::Kind::Timeout) << e.what();
    }
    EXPECT_LT(Clock::now() - start, 3s);
  }
}

}  // namespace
}  // namespace quillomat
