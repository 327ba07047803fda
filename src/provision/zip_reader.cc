/*
 * Reads a zip archive held in memory. The constructor locates the end-of-central-directory record,
 * requires a single-disk, non-ZIP64 archive, and lists every central-directory entry. read finds
 * one entry's local header, checks that it agrees with the central record, and returns the stored
 * or inflated bytes after size and CRC-32 checks. zip_name_is_safe and the ZipEntry tests let a
 * caller reject path-escaping names, directories and symbolic links before extracting. Every fault
 * throws ZipError.
 */
#include "provision/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace quillomat::provision {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;

// Reads little-endian, as zip stores its numbers. The caller must leave two bytes (u16) or four
// bytes (u32) after at.
std::uint16_t u16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | (static_cast<unsigned char>(d[at + 1]) << 8));
}

std::uint32_t u32(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(u16(d, at)) | (static_cast<std::uint32_t>(u16(d, at + 2)) << 16);
}

// The end record is the last one whose comment runs exactly to the end of
// the data; a signature inside a comment does not count.
std::size_t find_end_record(std::string_view d) {
  if (d.size() < kEndSize) throw ZipError("not a zip archive: too short");
  // The end record is 22 bytes plus a comment of at most 0xFFFF bytes, so it starts within the
  // last 22 + 65535 bytes. The search runs backward from the latest possible start. For 100 bytes
  // it tries 78 down to 0, and a record at 78 with comment length 0 passes because 78 + 22 + 0 ==
  // 100.
  const std::size_t lowest = d.size() > kEndSize + 0xFFFF ? d.size() - kEndSize - 0xFFFF : 0;
  for (std::size_t at = d.size() - kEndSize + 1; at-- > lowest;) {
    if (u32(d, at) == kEndSig && at + kEndSize + u16(d, at + 20) == d.size()) return at;
  }
  throw ZipError("not a zip archive, or cut short: no end of central directory");
}

}  // namespace

// A trailing slash or backslash marks a directory entry.
bool ZipEntry::is_directory() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// The Unix mode sits in the high 16 bits of the external attributes. File-type bits (mask 0170000)
// equal to 0120000 mark a symbolic link.
bool ZipEntry::is_symlink() const { return ((external_attributes >> 16) & 0170000u) == 0120000u; }

bool zip_name_is_safe(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  // A ':' as the second character refuses drive-letter names such as "C:x".
  if (name.size() >= 2 && name[1] == ':') return false;
  std::size_t start = 0;
  // Splits on both separators. The <= lets the last, possibly empty, component be checked.
  // "a/../b" and "a\.." are refused, but "a/..b" is not.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

ZipReader::ZipReader(std::string_view data) : data_(data) {
  const std::size_t end = find_end_record(data);
  const std::uint16_t disk = u16(data, end + 4);
  const std::uint16_t cd_disk = u16(data, end + 6);
  const std::uint16_t count_here = u16(data, end + 8);
  const std::uint16_t count = u16(data, end + 10);
  const std::uint32_t cd_size = u32(data, end + 12);
  const std::uint32_t cd_offset = u32(data, end + 16);
  // 0xFFFF and 0xFFFFFFFF are the markers that point a reader to ZIP64 fields, which this reader
  // does not parse.
  if (count == 0xFFFF || cd_size == 0xFFFFFFFFu || cd_offset == 0xFFFFFFFFu)
    throw ZipError("ZIP64 archives are not supported");
  if (disk != 0 || cd_disk != 0 || count_here != count) throw ZipError("multi-disk zip archives are not supported");
  // The directory must end at or before the end record; the sum is taken in 64 bits so it cannot
  // wrap.
  if (std::uint64_t(cd_offset) + cd_size > end) throw ZipError("zip central directory lies outside the archive");

  std::size_t at = cd_offset;
  const std::size_t cd_end = std::size_t(cd_offset) + cd_size;
  for (std::uint16_t i = 0; i < count; ++i) {
    // Each fixed 46-byte header and its variable tail must fit inside the declared directory, so a
    // wrong count or length cannot read past it.
    if (at + kCentralSize > cd_end || u32(data, at) != kCentralSig)
      throw ZipError("zip central directory is damaged at entry " + std::to_string(i + 1));
    ZipEntry e;
    e.made_by = u16(data, at + 4);
    e.flags = u16(data, at + 8);
    e.method = u16(data, at + 10);
    e.crc32 = u32(data, at + 16);
    e.compressed_size = u32(data, at + 20);
    e.size = u32(data, at + 24);
    const std::size_t name_len = u16(data, at + 28);
    const std::size_t extra_len = u16(data, at + 30);
    const std::size_t comment_len = u16(data, at + 32);
    e.external_attributes = u32(data, at + 38);
    e.local_header_offset = u32(data, at + 42);
    const std::size_t next = at + kCentralSize + name_len + extra_len + comment_len;
    if (next > cd_end) throw ZipError("zip central directory is damaged at entry " + std::to_string(i + 1));
    // The name comes from the central directory; read checks that the local header repeats it
    // exactly.
    e.name.assign(data.substr(at + kCentralSize, name_len));
    if (e.compressed_size == 0xFFFFFFFFu || e.size == 0xFFFFFFFFu || e.local_header_offset == 0xFFFFFFFFu)
      throw ZipError("ZIP64 entries are not supported (" + e.name + ")");
    entries_.push_back(std::move(e));
    at = next;
  }
}

std::string ZipReader::read(const ZipEntry& e, std::uint64_t max_size) const {
  const std::string what = "zip entry " + e.name + ": ";
  // Bit 0 of the general-purpose flags marks encryption. Only stored (0) and deflate (8) entries
  // are handled.
  if (e.flags & 0x0001) throw ZipError(what + "encrypted entries are not supported");
  if (e.method != 0 && e.method != 8)
    throw ZipError(what + "compression method " + std::to_string(e.method) + " is not supported");
  // The declared size is tested before any inflating, and the inflater below holds the output to
  // it.
  if (e.size > max_size) throw ZipError(what + "larger than the limit of " + std::to_string(max_size) + " bytes");

  const std::size_t at = e.local_header_offset;
  if (at + kLocalSize > data_.size() || u32(data_, at) != kLocalSig) throw ZipError(what + "local header is missing");
  const std::size_t name_len = u16(data_, at + 26);
  const std::size_t extra_len = u16(data_, at + 28);
  if (at + kLocalSize + name_len > data_.size() || data_.substr(at + kLocalSize, name_len) != e.name)
    throw ZipError(what + "local header names another entry");
  if (u16(data_, at + 8) != e.method) throw ZipError(what + "local header disagrees on the compression method");
  // The local extra field may differ in length from the central one, so the data start uses the
  // local header's own lengths.
  const std::uint64_t start = std::uint64_t(at) + kLocalSize + name_len + extra_len;
  if (start + e.compressed_size > data_.size()) throw ZipError(what + "data runs past the end of the archive");
  const std::string_view packed = data_.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(e.compressed_size));

  std::string out;
  if (e.method == 0) {
    // Stored data is copied unchanged, so its two sizes must match.
    if (e.compressed_size != e.size) throw ZipError(what + "stored entry with two different sizes");
    out.assign(packed);
  } else {
    if (packed.size() >= std::numeric_limits<uInt>::max() || e.size >= std::numeric_limits<uInt>::max())
      throw ZipError(what + "too large for this reader");
    // One spare byte of room shows data beyond the declared size.
    out.resize(static_cast<std::size_t>(e.size) + 1);
    z_stream zs{};
    // Window bits of -15 select raw deflate, the form zip entries use, with no zlib header or
    // trailer.
    if (inflateInit2(&zs, -15) != Z_OK) throw ZipError(what + "cannot start zlib");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    const std::size_t produced = static_cast<std::size_t>(zs.total_out);
    const bool room_left = zs.avail_out > 0;
    inflateEnd(&zs);
    // Overflow into the spare byte is checked before the return code. A 1000-byte entry that fills
    // all 1001 bytes is refused as oversize.
    if (produced > e.size) throw ZipError(what + "inflates to more than its declared size");
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) throw ZipError(what + "deflate data is damaged");
    // Without the stream end, room still left in the buffer means the input ran out.
    if (rc != Z_STREAM_END) throw ZipError(what + (room_left ? "deflate data is cut short" : "cannot inflate"));
    if (produced != e.size) throw ZipError(what + "inflates to fewer bytes than declared");
    out.resize(produced);
  }

  // crc32 takes a uInt length, so the bytes go in chunks of at most 1 GiB. The result must equal
  // the CRC recorded in the central directory.
  std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0));
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = std::min<std::size_t>(out.size() - done, 1u << 30);
    crc = static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(out.data() + done), static_cast<uInt>(n)));
    done += n;
  }
  if (crc != e.crc32) throw ZipError(what + "CRC-32 mismatch, the archive is damaged");
  return out;
}

}  // namespace quillomat::provision
