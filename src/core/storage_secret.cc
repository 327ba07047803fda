/*
 * Reads the storage directory's key file, or makes it from fresh random bytes written as hex, and
 * keys HMAC-SHA-256 digests with the key text it holds.
 */
#include "core/storage_secret.h"

#include "sys/fs.h"
#include "sys/owned_file.h"
#include "sys/sha256.h"

namespace quillomat::core {
namespace {

constexpr std::size_t kHexDigits = 64;

// Only lower-case hex passes, so a key written with upper-case digits is refused rather than read.
bool is_key(const std::string& text) {
  return text.size() == kHexDigits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Two digits per byte, high nibble first: byte 0xA7 gives "a7".
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

}  // namespace

StorageSecret StorageSecret::of_storage(const std::filesystem::path& storage_dir) {
  const auto path = storage_dir / "quillomat_digest_key";
  const sys::OwnedFileRules rules{.max_bytes = 1024, .follow_link = false, .trusted_owner = false};
  // A pass that reads nothing tries to make the file, and the next pass reads whatever is there
  // then: this run's file or another run's. After two passes with nothing read, the SysError below
  // is thrown.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto text = sys::read_owned_file(path, rules)) {
      if (!is_key(*text))
        throw sys::FileRefused(sys::path_text(path) + " is not a key of the tool's (64 hex digits); it is left as it is");
      return StorageSecret(*text);
    }
    // Two runs may make it at once: the second keeps the first's.
    if (sys::write_file_new(path, hex(sys::random_bytes(kHexDigits / 2)), true)) continue;
  }
  throw sys::SysError("cannot make " + sys::path_text(path));
}

// The key is the hex text itself, not the bytes it spells.
std::string StorageSecret::digest(std::string_view text) const { return sys::hmac_sha256_hex(key_, text); }

}  // namespace quillomat::core
