/*
 * Owns the temporary copy's lifetime: destruction or move assignment removes it. A move hands over
 * the copied flag, so only one holder deletes the file.
 */
#include <system_error>
#include <utility>

#include "sys/readable_file.h"

namespace quillomat::sys {

ReadableFile::~ReadableFile() { remove_copy(); }

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : path_(std::move(other.path_)), copied_(std::exchange(other.copied_, false)) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    remove_copy();
    path_ = std::move(other.path_);
    copied_ = std::exchange(other.copied_, false);
  }
  return *this;
}

void ReadableFile::remove_copy() noexcept {
  if (!copied_) return;
  // Clearing the flag first makes a second call do nothing.
  copied_ = false;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

}  // namespace quillomat::sys
