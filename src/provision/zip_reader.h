#pragma once
// A small reader for zip archives held in memory: stored and deflated
// entries, CRC-32 checked. No ZIP64, no encryption, no multi-disk archives;
// the ChromeDriver archives need none of them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace quillomat::provision {

class ZipError : public Error {
 public:
  using Error::Error;
};

struct ZipEntry {
  std::string name;
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t local_header_offset = 0;

  bool is_directory() const;
  // Unix file types travel in the upper half of the external attributes.
  bool is_symlink() const;
};

// False for names that could land outside the folder they are extracted to:
// empty, absolute ("/x", "\x", "C:x"), any ".." part, or a NUL byte.
bool zip_name_is_safe(std::string_view name);

class ZipReader {
 public:
  // Reads the central directory; `data` must outlive the reader. Throws
  // ZipError for anything malformed.
  explicit ZipReader(std::string_view data);

  const std::vector<ZipEntry>& entries() const { return entries_; }

  // The entry's content, checked against its size and CRC-32. Throws
  // ZipError when it is damaged or larger than `max_size`.
  std::string read(const ZipEntry& entry, std::uint64_t max_size) const;

 private:
  std::string_view data_;
  std::vector<ZipEntry> entries_;
};

}  // namespace quillomat::provision
