#pragma once
// SHA-256 and HMAC-SHA-256 from the platform's crypto library (OpenSSL's
// libcrypto on Linux, CNG on Windows).

#include <memory>
#include <string>
#include <string_view>

namespace quillomat::sys {

// The digest as 64 lower-case hex digits. Throws SysError if the library fails.
std::string sha256_hex(std::string_view data);

// The digest of data that arrives in slices (a file as it is sent), in
// memory that does not grow with it.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view slice);
  // The digest of everything given so far, as sha256_hex gives it; ends the hash.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// HMAC-SHA-256 of `data` under `key`, as 64 lower-case hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// `count` bytes from the system's secure random source. Throws SysError.
std::string random_bytes(std::size_t count);

}  // namespace quillomat::sys
