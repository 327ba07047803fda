/*
 * Gives each provisioning test an empty temporary folder and builds ZIP archives in memory from
 * Member descriptions, so a test controls each member's name, Unix mode, stored or deflated data,
 * and the CRC-32 and uncompressed size written in its headers. make_zip writes each member's local
 * header and data into one buffer and gathers the matching central directory entries in a second
 * one. It then appends that directory and the end record after the last member. put16 and put32
 * write every field little-endian, as the ZIP format requires.
 */
#pragma once
// For the provisioning tests: a fresh temporary folder per test, and zip
// archives with the knobs an attacker or a broken mirror would turn: any
// member name, Unix modes, stored or deflated data, a CRC or size that lies.

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillomat::testzip {

// {temp}/qm-{tag}-{test name}-{random}, created empty.
inline std::filesystem::path fresh_dir(const std::string& tag) {
  // The name holds the running test's name and a random number, so different tests and repeated
  // runs get different folders. current_test_info() is null outside a running test, so this must
  // be called from inside one.
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() /
             ("qm-" + tag + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
              std::to_string(rd()));
  // Clears any leftover folder with the same name, so the caller always starts empty.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

struct Member {
  Member(std::string n, std::string d, bool packed = true) : name(std::move(n)), data(std::move(d)), deflate(packed) {}
  std::string name;
  std::string data;
  bool deflate = true;
  std::uint32_t unix_mode = 0100755;  // regular file, rwxr-xr-x
  std::optional<std::uint32_t> crc;   // a lie, when set
  std::optional<std::uint32_t> size;  // a lie, when set
};

// Low byte first: 0x0814 is written as 0x14 then 0x08.
inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
// The low half is written first, keeping the whole value little-endian.
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

inline std::string raw_deflate(const std::string& in) {
  z_stream zs{};
  // Window bits of -15 give a raw deflate stream with no zlib header or trailer, which is the form
  // ZIP method 8 stores.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Sized by deflateBound so that the single Z_FINISH call can write the whole output; the string
  // is then cut to total_out.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::string make_zip(const std::vector<Member>& members) {
  std::string out, central;
  for (const auto& m : members) {
    const std::string packed = m.deflate ? raw_deflate(m.data) : m.data;
    // The CRC and the size are computed from the uncompressed data unless the Member supplies a
    // false one.
    const auto crc = m.crc.value_or(static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()))));
    const auto size = m.size.value_or(static_cast<std::uint32_t>(m.data.size()));
    // Taken before the header is written, so the central entry can point back at where this member
    // starts.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t method = m.deflate ? 8 : 0;
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0), put16(out, method), put16(out, 0), put16(out, 0);
    // The compressed size is always the real length of packed; only the CRC and the uncompressed
    // size can be false.
    put32(out, crc), put32(out, static_cast<std::uint32_t>(packed.size())), put32(out, size);
    put16(out, static_cast<std::uint32_t>(m.name.size())), put16(out, 0);
    out += m.name;
    out += packed;

    put32(central, 0x02014b50);
    // An upper byte of 3 marks the entry as made on Unix, which is what lets a reader take the
    // external attributes below as a Unix mode.
    put16(central, (3u << 8) | 20), put16(central, 20), put16(central, 0), put16(central, method);
    put16(central, 0), put16(central, 0);
    put32(central, crc), put32(central, static_cast<std::uint32_t>(packed.size())), put32(central, size);
    put16(central, static_cast<std::uint32_t>(m.name.size())), put16(central, 0), put16(central, 0);
    put16(central, 0), put16(central, 0);
    // The mode goes in the upper 16 bits, as Unix ZIP writers place it; the tests use 0100755 for
    // a regular file and 0120777 for a symbolic link.
    put32(central, m.unix_mode << 16);
    put32(central, offset);
    central += m.name;
  }
  // The directory starts right after the last member's data.
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0);
  // The per-disk and total entry counts are both the member count; put16 keeps only the low 16
  // bits of a larger count.
  put16(out, static_cast<std::uint32_t>(members.size())), put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size())), put32(out, cd_offset);
  put16(out, 0);
  return out;
}

}  // namespace quillomat::testzip
