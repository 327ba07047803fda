#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "sys/error.h"
#include "sys/stream_file.h"

namespace quillomat::sys {
namespace {

// A pipe whose reader has closed raises SIGPIPE, which would end the run in
// the middle of a send. It is held back for the write and any instance it
// raised is taken from the pending set, so the signal's disposition (which
// children inherit) stays as the parent left it.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeHold() {
    if (!already_pending_) {
      const struct timespec zero {0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool already_pending_ = false;
};

class PosixStreamFile final : public StreamFile {
 public:
  explicit PosixStreamFile(int fd) : fd_(fd) {}
  ~PosixStreamFile() override { ::close(fd_); }

  bool write_all(std::string_view data) override {
    const SigpipeHold hold;
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<StreamFile> StreamFile::open(const std::string& path) {
  // Owner-only when the run creates it: it carries every setting and a
  // pairing code. A file the host made keeps its own mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw SysError("cannot open " + path + ": " + std::strerror(errno));
  return std::make_unique<PosixStreamFile>(fd);
}

}  // namespace quillomat::sys
