/*
 * Gives the same functions on Windows CNG: each cng::Hash opens its own SHA-256 provider and hash
 * object, keyed when opened with the HMAC flag. The one-shot functions make a temporary Hash, and
 * Sha256 keeps one in its State. A negative status from any call becomes a SysError.
 */
#include "sys/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include "sys/error.h"

namespace quillomat::sys {
// Named, not anonymous: Sha256::State, declared in the header, holds a Hash.
namespace cng {

std::string hex_of(const unsigned char* digest, std::size_t size) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

// CNG's input pointers are non-const. random_bytes also passes its own string's buffer through
// this, so the generator writes into that string.
PUCHAR bytes(std::string_view data) { return reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())); }

// One hash object of CNG, plain or keyed.
class Hash {
 public:
  Hash(ULONG flags, std::string_view key) {
    if (BCryptOpenAlgorithmProvider(&alg_, BCRYPT_SHA256_ALGORITHM, nullptr, flags) < 0) {
      alg_ = nullptr;
      throw SysError("SHA-256 is not available from CNG");
    }
    // An empty key passes no secret, and a null object buffer of length 0 lets CNG allocate the
    // hash object itself.
    if (BCryptCreateHash(alg_, &hash_, nullptr, 0, key.empty() ? nullptr : bytes(key), static_cast<ULONG>(key.size()),
                         0) < 0) {
      // A throwing constructor runs no destructor, so the open provider is closed here.
      BCryptCloseAlgorithmProvider(alg_, 0);
      throw SysError("SHA-256 failed in CNG");
    }
  }
  ~Hash() {
    BCryptDestroyHash(hash_);
    BCryptCloseAlgorithmProvider(alg_, 0);
  }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  void update(std::string_view data) {
    if (BCryptHashData(hash_, bytes(data), static_cast<ULONG>(data.size()), 0) < 0)
      throw SysError("SHA-256 failed in CNG");
  }
  std::string finish_hex() {
    // A SHA-256 digest is 32 bytes, which gives 64 hex digits.
    unsigned char digest[32];
    if (BCryptFinishHash(hash_, digest, sizeof digest, 0) < 0) throw SysError("SHA-256 failed in CNG");
    return hex_of(digest, sizeof digest);
  }

 private:
  BCRYPT_ALG_HANDLE alg_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace cng

using cng::bytes;
using cng::Hash;

std::string sha256_hex(std::string_view data) {
  Hash h(0, {});
  h.update(data);
  return h.finish_hex();
}

struct Sha256::State {
  Hash hash{0, {}};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
void Sha256::update(std::string_view slice) { state_->hash.update(slice); }
std::string Sha256::finish_hex() { return state_->hash.finish_hex(); }

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  Hash h(BCRYPT_ALG_HANDLE_HMAC_FLAG, key);
  h.update(data);
  return h.finish_hex();
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // A null algorithm handle with this flag draws from the system's preferred generator.
  if (BCryptGenRandom(nullptr, bytes(out), static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
    throw SysError("no random bytes from CNG");
  return out;
}

}  // namespace quillomat::sys
