/*
 * Environment, home-directory and argument helpers for POSIX hosts. Here the environment and argv
 * are already byte strings, so they pass through unchanged, and console setup has nothing to do.
 */
#include "sys/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sys/error.h"

namespace quillomat::sys {

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

void set_env(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0)
    throw SysError("cannot set environment variable " + name + ": " + std::strerror(errno));
}

void unset_env(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0)
    throw SysError("cannot unset environment variable " + name + ": " + std::strerror(errno));
}

std::string home_dir() {
  // A set, non-empty HOME wins; otherwise the password database entry for the real user id is
  // asked, and an empty text comes back when that fails too.
  if (auto home = get_env("HOME"); home && !home->empty()) return *home;
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size_hint > 0 ? static_cast<size_t>(size_hint) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
    // ERANGE means the buffer was too small, so it doubles from the sysconf hint (or 16384 when
    // there is none), e.g. 16384 up to 1048576, and then gives up with the empty result.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  if (result && result->pw_dir) return result->pw_dir;
  return {};
}

bool is_windows() { return false; }

std::vector<std::string> utf8_args(int argc, char** argv) {
  // A negative argc yields no arguments instead of a reversed range.
  return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
}

void use_utf8_console() {}

}  // namespace quillomat::sys
