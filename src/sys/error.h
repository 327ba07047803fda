#pragma once
// Base of every failure the tool describes in a progress line.

#include <stdexcept>
#include <string>

namespace quillomat {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace sys {

// A failure of the operating system glue (a process that cannot start, a
// file that cannot be written, ...).
class SysError : public Error {
 public:
  using Error::Error;
};

}  // namespace sys
}  // namespace quillomat
