#pragma once
// A secret of one storage directory that keys the digests the tool keeps of
// numbers and texts: a one-time code or a phone number is found from a
// plain digest by trying every likely value, but not from a keyed one
// without the secret, which only the tool's user can read.

#include <filesystem>
#include <string>
#include <string_view>

namespace quillomat::core {

class StorageSecret {
 public:
  // The secret in {storage_dir}/quillomat_digest_key (64 hex digits), made
  // there (mode 0600) on first use. Throws sys::SysError when it cannot be
  // read or made, and sys::FileRefused for a file that is not the tool's
  // (a link, a FIFO, the wrong size or content): replacing it would make
  // every digest kept so far unreadable.
  static StorageSecret of_storage(const std::filesystem::path& storage_dir);
  explicit StorageSecret(std::string key) : key_(std::move(key)) {}

  // HMAC-SHA-256 under the secret, 64 lower-case hex digits.
  std::string digest(std::string_view text) const;

 private:
  std::string key_;
};

}  // namespace quillomat::core
