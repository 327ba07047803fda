// File writing, the loopback probe and the libcurl client against a tiny
// in-process HTTP server.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "sys/env.h"
#include "sys/fs.h"
#include "sys/http.h"
#include "sys/net.h"
#include "sys/private_dir.h"
#include "sys/process.h"
#include "sys/stream_file.h"
#include "sys/readable_file.h"
#include "sys/signals.h"

namespace quillomat::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path temp_dir(const std::string& tag) {
  // Named by tag and process id, so concurrent test processes differ, while two calls with one tag
  // in one process share and reset the same folder.
  fs::path d = fs::temp_directory_path() / ("qm-io-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(Fs, WriteAtomicCreatesAndReplaces) {
  auto dir = temp_dir("write");
  auto target = dir / "marker.txt";
  write_file_atomic(target, "success");
  EXPECT_EQ(read_file(target), "success");
  // Over 3 MiB with an embedded NUL, so both the length and the byte content have to survive; the
  // empty write then replaces the file with an empty one.
  std::string big(3 * 1024 * 1024 + 7, 'x');
  big[12345] = '\0';
  write_file_atomic(target, big);
  EXPECT_EQ(read_file(target), big);
  write_file_atomic(target, "");
  EXPECT_EQ(read_file(target), "");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary left behind
  fs::remove_all(dir);
}

TEST(Fs, WriteFailureNamesTheCause) {
  auto dir = temp_dir("fail");
  try {
    write_file_atomic(dir / "missing-dir" / "f.png", "x");
    FAIL();
  } catch (const SysError& e) {
    // The message carries both the system's error text and the file name.
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("f.png"), std::string::npos) << e.what();
  }
  fs::create_directory(dir / "a-dir");
  EXPECT_THROW(write_file_atomic(dir / "a-dir", "x"), SysError);  // rename onto a directory
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);  // only a-dir: the temporary was removed
  fs::remove_all(dir);
}

TEST(Fs, WriteNewNeverReplaces) {
  auto dir = temp_dir("new");
  // true only when the call created the file; anything already at the path gives false and leaves
  // it untouched.
  EXPECT_TRUE(write_file_new(dir / "a", "first"));
  EXPECT_FALSE(write_file_new(dir / "a", "second"));
  EXPECT_EQ(read_file(dir / "a"), "first");
  // A link, even a dangling one, and a folder are someone's too.
  fs::create_symlink(dir / "nowhere", dir / "link");
  // A dangling link is not followed: its target is still not created.
  EXPECT_FALSE(write_file_new(dir / "link", "x"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  fs::create_directory(dir / "d");
  EXPECT_FALSE(write_file_new(dir / "d", "x"));
  // A missing parent folder is an error, not false; afterwards the folder holds a, link and d.
  EXPECT_THROW(write_file_new(dir / "missing" / "f", "x"), SysError);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 3);  // no temporary left behind
  fs::remove_all(dir);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission bits together with the setuid, setgid and sticky bits.
  return st.st_mode & 07777;
}

// Private from its creation: no moment in which another user could open it.
TEST(Fs, WritePrivateIsOwnerOnlyWhateverTheMask) {
  auto dir = temp_dir("private-file");
  // With a mask of 0, any narrowing has to come from the write itself, which the 0666 of the plain
  // atomic write shows.
  const mode_t old_mask = ::umask(0);
  write_file_private(dir / "code.txt", "ABCD-EFGH\n");
  write_file_atomic(dir / "open.txt", "x");
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir / "code.txt"), 0600u);
  EXPECT_EQ(mode_of(dir / "open.txt"), 0666u);
  // Rewriting the file keeps it at 0600.
  write_file_private(dir / "code.txt", "WXYZ-2345\n");
  EXPECT_EQ(read_file(dir / "code.txt"), "WXYZ-2345\n");
  EXPECT_EQ(mode_of(dir / "code.txt"), 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2);  // no temporary left behind
  fs::remove_all(dir);
}

// A file served to others gets the mode a new file gets, under any mask.
TEST(Fs, WriteServedTakesTheMaskOnceWhole) {
  auto dir = temp_dir("served-file");
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    const mode_t old_mask = ::umask(mask);
    write_file_served(dir / "QR.jpg", "jpeg");
    ::umask(old_mask);
    // 022 gives 0644, 027 gives 0640 and 0 gives 0666. The same file is rewritten each round, so
    // its mode follows the current mask, not the one the file had before.
    EXPECT_EQ(mode_of(dir / "QR.jpg"), 0666u & ~mask) << std::oct << mask;
  }
  EXPECT_EQ(read_file(dir / "QR.jpg"), "jpeg");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary left behind
  fs::remove_all(dir);
}

TEST(PrivateDir, NewIsOwnerOnlyAndWiderOnesAreNarrowed) {
  auto dir = temp_dir("private");
  // Under a mask of 0 the new folder still comes out 0700; the second call returns false because
  // the folder exists.
  const mode_t old_mask = ::umask(0);  // what a careless host might run with
  EXPECT_TRUE(make_private_dir(dir / "parent" / "new"));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir / "parent" / "new"), 0700u);
  EXPECT_FALSE(make_private_dir(dir / "parent" / "new"));

  struct Case {
    mode_t before, after;
  };
  // Existing folders lose their group and other bits (0755, 0770 and 0701 all become 0700), and
  // owner bits are never widened, so 0500 stays 0500.
  for (const Case c : {Case{0755, 0700}, Case{0770, 0700}, Case{0701, 0700}, Case{0700, 0700}, Case{0500, 0500}}) {
    const fs::path p = dir / ("m" + std::to_string(c.before));
    fs::create_directory(p);
    ASSERT_EQ(::chmod(p.c_str(), c.before), 0);
    EXPECT_FALSE(make_private_dir(p));
    EXPECT_EQ(mode_of(p), c.after) << std::oct << c.before;
  }

  write_file_atomic(dir / "file", "x");
  // A regular file at the path is an error whose message names it.
  try {
    make_private_dir(dir / "file");
    FAIL();
  } catch (const SysError& e) {
    EXPECT_NE(std::string(e.what()).find("file"), std::string::npos) << e.what();
  }
  fs::remove_all(dir);
}

TEST(Fs, ReadFailures) {
  auto dir = temp_dir("read");
  EXPECT_THROW(read_file(dir / "nope"), SysError);
  try {
    read_file(dir);
    FAIL();
  } catch (const SysError& e) {
    // Reading a directory fails with the system's "Is a directory" text.
    EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
  }
  fs::remove_all(dir);
}

TEST(Fs, Utf8Paths) {
  // Non-ASCII UTF-8 bytes; path_text must give them back unchanged, both alone and after a join.
  const std::string name = "caf\xC3\xA9 \xE2\x82\xAC.txt";
  auto p = u8path(name);
  EXPECT_EQ(path_text(p), name);
  EXPECT_EQ(path_text(u8path("a/b") / u8path(name)), "a/b/" + name);
}

// A host hands over a pipe as /dev/fd/N; each write arrives whole, and a
// host that stops reading ends the stream, not the run (no SIGPIPE).
TEST(StreamFile, PipeByDescriptorPathAndGoneReader) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Opened by its /dev/fd path; the writing end is closed right after, and the write below still
  // arrives, so the stream holds a descriptor of its own.
  auto stream = StreamFile::open("/dev/fd/" + std::to_string(fds[1]));
  ::close(fds[1]);
  ASSERT_TRUE(stream->write_all("{\"a\":1}\n"));
  char buf[64] = {};
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 8);
  EXPECT_EQ(std::string(buf), "{\"a\":1}\n");

  ::close(fds[0]);
  // With the reader gone the write returns false. No SIGPIPE may be pending either, which also
  // covers a run in which that signal is blocked.
  EXPECT_FALSE(stream->write_all("more\n"));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(StreamFile, TruncatesAFileAndNamesAFailure) {
  const fs::path dir = temp_dir("stream");
  const fs::path file = dir / "status.jsonl";
  write_file_atomic(file, "old content that is longer\n");
  ::chmod(file.c_str(), 0644);
  // The existing file is truncated and keeps its 0644, while a file the stream creates under a
  // mask of 0 gets 0600.
  StreamFile::open(path_text(file))->write_all("new\n");
  EXPECT_EQ(read_file(file), "new\n");
  EXPECT_EQ(mode_of(file), 0644u);  // the host's file keeps its mode
  // One the run creates is its user's only, whatever the mask.
  const mode_t old_mask = ::umask(0);
  StreamFile::open(path_text(dir / "new.jsonl"));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir / "new.jsonl"), 0600u);
  try {
    StreamFile::open(path_text(dir / "missing" / "s.jsonl"));
    FAIL() << "opened a file in a missing folder";
  } catch (const SysError& e) {
    // The message joins the path with the system's error text.
    EXPECT_NE(std::string(e.what()).find("missing/s.jsonl: No such file"), std::string::npos) << e.what();
  }
  fs::remove_all(dir);
}

// ------------------------------------------------------ files for the browser

int entries_in(const fs::path& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Returns the SysError's message, or "(no error)" so that the find checks fail visibly when
// nothing throws; exceptions of other types pass through.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const SysError& e) {
    return e.what();
  }
  return "(no error)";
}

// A 1 MiB byte cap and a 2 s quiet time, as the messages "gave more than 1 MiB" and "nothing came
// for" below show.
constexpr StreamCopyLimits kLimits{1 << 20, 2000ms};

TEST(ReadableFile, RegularFileIsItselfAndUnreadableOnesAreRefused) {
  auto dir = temp_dir("readable");
  auto copies = dir / "copies";
  fs::create_directory(copies);
  write_file_atomic(dir / "report.pdf", "content");
  write_file_atomic(dir / "empty.txt", "");
  for (const char* name : {"report.pdf", "empty.txt"}) {
    // Regular files, empty ones included, are used where they are, and nothing appears in the
    // copies folder.
    ReadableFile f = open_readable_file(dir / name, copies, kLimits);
    EXPECT_EQ(f.path(), dir / name);
    EXPECT_FALSE(f.copied());
  }
  EXPECT_TRUE(fs::exists(dir / "report.pdf"));  // not a copy: left in place

  // Root opens files of any mode, but not this write-only kernel setting.
  const fs::path unreadable = ::geteuid() == 0 ? fs::path("/proc/sys/vm/drop_caches") : dir / "locked.pdf";
  if (::geteuid() != 0) {
    write_file_atomic(unreadable, "secret");
    // No permissions at all, so opening fails for a user other than root.
    fs::permissions(unreadable, fs::perms::none);
  }
  const std::pair<fs::path, const char*> refused[] = {
      {dir / "missing.pdf", "No such file or directory"}, {copies, "Is a directory"}, {unreadable, "Permission denied"}};
  for (const auto& [path, cause] : refused) {
    const std::string what = error_of([&] { open_readable_file(path, copies, kLimits); });
    EXPECT_NE(what.find(cause), std::string::npos) << what;
    EXPECT_NE(what.find(path_text(path)), std::string::npos) << what;
  }
  EXPECT_EQ(entries_in(copies), 0);
  fs::remove_all(dir);
}

TEST(ReadableFile, FifoIsCopiedWholeWhetherTheWriterCameFirstOrLater) {
  auto dir = temp_dir("fifo");
  const fs::path fifo = dir / "pipe";
  std::string data;
  // About 700 KiB, below the 1 MiB cap of kLimits.
  for (int i = 0; data.size() < 700 * 1024; ++i) data += std::to_string(i) + ",";
  for (bool writer_first : {true, false}) {
    SCOPED_TRACE(writer_first ? "writer first" : "writer later");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
      // In the later case the writer opens 300 ms after the reader has begun waiting; in the first
      // case the main thread sleeps instead, so the writer is already blocked in open.
      if (!writer_first) std::this_thread::sleep_for(300ms);
      int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
      if (fd < 0) return;
      // In two parts with a pause: a quiet pipe is not its end.
      size_t half = data.size() / 2;
      [[maybe_unused]] auto a = ::write(fd, data.data(), half);
      // This 300 ms gap is shorter than the 2 s quiet time, so the copy must keep reading through
      // it.
      std::this_thread::sleep_for(300ms);
      [[maybe_unused]] auto b = ::write(fd, data.data() + half, data.size() - half);
      ::close(fd);
    });
    if (writer_first) std::this_thread::sleep_for(200ms);
    fs::path copy_path;
    {
      // Returns only once the whole stream is copied, and so only after the writer has closed.
      ReadableFile f = open_readable_file(fifo, dir, kLimits);
      writer.join();
      EXPECT_TRUE(f.copied());
      copy_path = f.path();
      EXPECT_EQ(copy_path.parent_path(), dir);
      EXPECT_EQ(read_file(copy_path), data);
      // The copy is readable and writable by its owner alone.
      EXPECT_EQ(fs::status(copy_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      ReadableFile moved = std::move(f);
      EXPECT_EQ(moved.path(), copy_path);
    }
    // The copy is removed once the ReadableFile holding it goes out of scope, the moved-to one
    // included.
    EXPECT_FALSE(fs::exists(copy_path));
    fs::remove(fifo);
  }
  fs::remove_all(dir);
}

TEST(ReadableFile, NewCopyRemovesTheCopiesOfRunsThatHaveGone) {
  auto dir = temp_dir("orphans");
  // A pid that is surely gone: a child that has exited and been reaped.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = ".quillomat-stream-" + std::to_string(child) + "-0.tmp";
  // The parent of the test process is still running, so its copy must survive.
  const std::string alive = ".quillomat-stream-" + std::to_string(::getppid()) + "-3.tmp";
  // Names that do not match the pid pattern are kept whatever their age.
  for (const std::string& name : {gone, alive, std::string("report.tmp"), std::string(".quillomat-stream-x-1.tmp")}) {
    write_file_atomic(dir / name, "left over");
  }
  {
    // Opening a new copy is what triggers the removal of copies left by runs that have gone.
    ReadableFile f = open_readable_file("/proc/self/status", dir, kLimits);
    EXPECT_TRUE(f.copied());
  }
  EXPECT_FALSE(fs::exists(dir / gone));
  for (const char* kept : {"report.tmp", ".quillomat-stream-x-1.tmp"}) EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  EXPECT_TRUE(fs::exists(dir / alive));
  fs::remove_all(dir);
}

TEST(ReadableFile, StreamsBeyondTheLimitsAreRefusedWithoutACopy) {
  auto dir = temp_dir("endless");
  const fs::path fifo = dir / "no-writer";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  // No writer ever opens this FIFO, so the 500 ms quiet time ends the wait with an error, well
  // within 5 s.
  std::string what = error_of([&] { open_readable_file(fifo, dir, {1 << 20, 500ms}); });
  EXPECT_NE(what.find("nothing came for"), std::string::npos) << what;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // /dev/zero never ends, so it is refused once it passes the 1 MiB cap.
  what = error_of([&] { open_readable_file("/dev/zero", dir, kLimits); });
  EXPECT_NE(what.find("/dev/zero is not a regular file and gave more than 1 MiB"), std::string::npos) << what;

  // A stop request ends a wait for a writer at once.
  note_interrupt(SIGTERM);
  // A pending stop request ends the wait for a writer even with a 60 s quiet time; the clear
  // afterwards keeps it from reaching later tests.
  EXPECT_THROW(open_readable_file(fifo, dir, {1 << 20, 60s}), Interrupted);
  clear_interrupt_for_tests();

  // The refused streams left no copies behind.
  EXPECT_EQ(entries_in(dir), 1);  // the FIFO alone
  fs::remove_all(dir);
}

TEST(ReadableFile, KernelFileOfUnknownSizeIsCopied) {
  auto dir = temp_dir("proc");
  // Kernel files under /proc report a size of zero, so they are copied rather than used in place.
  ReadableFile f = open_readable_file("/proc/self/status", dir, kLimits);
  EXPECT_TRUE(f.copied());
  EXPECT_NE(read_file(f.path()).find("VmRSS:"), std::string::npos);
  fs::remove_all(dir);
}

TEST(Env, GetSetAndHome) {
  // An empty value is present, not the same as unset.
  set_env("QM_TEST_VAR", "");
  EXPECT_EQ(get_env("QM_TEST_VAR"), std::optional<std::string>(""));
  set_env("QM_TEST_VAR", "v\xC3\xA9");
  EXPECT_EQ(get_env("QM_TEST_VAR"), std::optional<std::string>("v\xC3\xA9"));
  unset_env("QM_TEST_VAR");
  EXPECT_EQ(get_env("QM_TEST_VAR"), std::nullopt);
  auto home = get_env("HOME");
  set_env("HOME", "/some/home");
  EXPECT_EQ(home_dir(), "/some/home");
  // With HOME empty, home_dir still returns a path; HOME is restored only if it was set before.
  set_env("HOME", "");
  EXPECT_FALSE(home_dir().empty());  // from the password database
  if (home) set_env("HOME", *home);
  EXPECT_FALSE(is_windows());
}

// A listening socket on an ephemeral loopback port.
struct Listener {
  int fd = -1;
  int port = 0;
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(Net, ProbeOpenAndClosed) {
  int closed_port;
  {
    Listener l;
    EXPECT_TRUE(tcp_probe_loopback(l.port, 1000ms));
    closed_port = l.port;
  }
  auto start = std::chrono::steady_clock::now();
  // The port of a closed listener is refused at once, long before the 1000 ms limit; ports 0 and
  // 70000 are outside the valid range and give false.
  EXPECT_FALSE(tcp_probe_loopback(closed_port, 1000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);  // refused at once
  EXPECT_FALSE(tcp_probe_loopback(0, 100ms));
  EXPECT_FALSE(tcp_probe_loopback(70000, 100ms));
}

// Serves HTTP/1.1 requests on one thread; the handler gets the raw request
// (head and body) and returns the raw response, or "" to hang up.
class TinyServer {
 public:
  using Handler = std::function<std::string(const std::string& head, const std::string& body)>;
  explicit TinyServer(Handler h) : handler_(std::move(h)) {
    // Serves one connection at a time on this thread; every member is initialized before the body
    // starts the thread.
    thread_ = std::thread([this] { loop(); });
  }
  ~TinyServer() {
    // The loops poll in 20 ms slices, so the thread sees stop_ and ends within about that long,
    // and join does not hang.
    stop_ = true;
    thread_.join();
  }
  int port() const { return listener_.port; }
  int connections() const { return connections_; }
  // Under the mutex because the server thread writes last_head_.
  std::string last_head() {
    std::lock_guard<std::mutex> g(mu_);
    return last_head_;
  }

 private:
  // Returns false only when a stop is requested; a quiet socket just loops.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void loop() {
    while (wait_readable(listener_.fd)) {
      int c = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      serve(c);
      ::close(c);
    }
  }
  void serve(int c) {
    std::string buf;
    for (;;) {
      size_t head_end;
      // Reads until the blank line that ends the head.
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!wait_readable(c)) return;
        char tmp[65536];
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      std::string head = buf.substr(0, head_end);
      size_t length = 0;
      auto cl = head.find("Content-Length: ");
      // The offset 16 is the length of "Content-Length: ". Only that exact spelling is looked for,
      // and a request without it is taken as having no body.
      if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
      while (buf.size() < head_end + 4 + length) {
        if (!wait_readable(c)) return;
        char tmp[65536];
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      std::string body = buf.substr(head_end + 4, length);
      // A request takes head_end + 4 + length bytes. Those are removed, and whatever follows is
      // kept as the start of the next request on the same connection.
      buf.erase(0, head_end + 4 + length);
      {
        std::lock_guard<std::mutex> g(mu_);
        last_head_ = head;
      }
      std::string response = handler_(head, body);
      // An empty response ends serve, and loop then closes the connection.
      if (response.empty()) return;
      ::send(c, response.data(), response.size(), MSG_NOSIGNAL);
    }
  }

  Listener listener_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string last_head_;
  std::thread thread_;
};

std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nX-Test: yes\r\n\r\n" + body;
}

TEST(Http, KeepAliveHeadersAndMethods) {
  // Replies with the method and the body size, so each check sees what arrived.
  TinyServer server([](const std::string& head, const std::string& body) {
    auto sp = head.find(' ');
    return ok(head.substr(0, sp) + ":" + std::to_string(body.size()));
  });
  auto client = make_http_client();
  HttpRequest get;
  get.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/status";
  auto r1 = client->send(get);
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "GET:0");
  bool saw = false;
  for (const auto& [k, v] : r1.headers) saw |= (k == "X-Test" && v == "yes");
  EXPECT_TRUE(saw);

  HttpRequest post = get;
  post.method = "POST";
  // A client that sent Expect: 100-continue would wait for an interim response this server never
  // sends. The 800 ms bound and the missing Expect header together show that the client does not
  // ask for it.
  post.body = std::string(2 * 1024 * 1024, 'a');  // large: no 100-continue round
  post.headers.emplace_back("Content-Type", "application/json");
  auto start = std::chrono::steady_clock::now();
  auto r2 = client->send(post);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);
  EXPECT_EQ(r2.body, "POST:" + std::to_string(post.body.size()));
  EXPECT_EQ(server.last_head().find("Expect"), std::string::npos) << server.last_head();

  HttpRequest del = get;
  del.method = "DELETE";
  EXPECT_EQ(client->send(del).body, "DELETE:0");
  // All three requests went over one connection, so the client keeps connections alive.
  EXPECT_EQ(server.connections(), 1);  // one connection for all three
}

TEST(Http, StatusIsAResponse) {
  TinyServer server([](const std::string&, const std::string&) {
    return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope");
  });
  auto client = make_http_client();
  HttpRequest get;
  get.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  auto r = client->send(get);
  // A 404 arrives as a response with its body, not as an HttpError.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "nope");
}

TEST(Http, RefusedIsConnect) {
  int port;
  {
    Listener l;
    port = l.port;
  }
  auto client = make_http_client();
  HttpRequest get;
  get.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  try {
    client->send(get);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Connect) << e.what();
    // The message names the port that refused.
    EXPECT_NE(std::string(e.what()).find(std::to_string(port)), std::string::npos) << e.what();
  }
}

TEST(Http, SilentServerIsTimeout) {
  TinyServer server([](const std::string&, const std::string&) {
    // The handler never answers within the 200 ms limits, so the timeout must fire before 550 ms.
    std::this_thread::sleep_for(600ms);
    return std::string();
  });
  auto client = make_http_client();
  HttpRequest get;
  get.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/slow";
  get.connect_timeout = 200ms;
  get.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  try {
    client->send(get);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Timeout) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 550ms);
}

TEST(Http, LoopbackIgnoresProxyEnvironment) {
  TinyServer server([](const std::string&, const std::string&) { return ok("direct"); });
  auto old = get_env("http_proxy");
  // The proxy variable points at a port where nothing listens, so the request succeeds only if
  // loopback traffic skips the proxy; the old value is restored afterwards.
  set_env("http_proxy", "http://127.0.0.1:9/");  // nothing listens on the discard port
  auto client = make_http_client();
  HttpRequest get;
  get.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  EXPECT_EQ(client->send(get).body, "direct");
  if (old) set_env("http_proxy", *old); else unset_env("http_proxy");
}

// HTTPS against openssl s_server with a CA of the test's own: trusted through
// ca_file, refused without it (verification is never off).
TEST(Http, TlsWithExtraCa) {
  if (!find_executable("openssl")) GTEST_SKIP() << "no openssl";
  auto dir = temp_dir("tls");
  const std::string d = "'" + dir.string() + "'";
  auto made = run_shell_capture(
      "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
      "-out ca.pem -days 2 -subj /CN=qm-test-ca && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext");
  ASSERT_EQ(made.exit_status, 0);
  auto server = start_child({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", (dir / "srv.pem").string(),
                             "-key", (dir / "srv.key").string(), "-www"});
  int port = 0;
  for (int i = 0; i < 5 && port == 0; ++i) {
    auto line = server->read_line(3s);
    if (!line) break;
    if (line->rfind("ACCEPT 127.0.0.1:", 0) == 0) port = std::stoi(line->substr(17));
  }
  ASSERT_NE(port, 0);
  auto client = make_http_client();
  HttpRequest get;
  get.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  // Without ca_file the server's chain cannot be verified, so the send fails with a Tls error.
  try {
    client->send(get);
    ADD_FAILURE() << "an unknown CA was accepted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Tls) << e.what();
  }
  // With the test's CA given, the same request succeeds.
  get.ca_file = (dir / "ca.pem").string();
  auto r = client->send(get);
  EXPECT_EQ(r.status, 200);
  server->kill();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillomat::sys
