/*
 * Builds the digest functions on libcrypto. The one-shot digest and the Sha256 class share one
 * fetched SHA-256 implementation, and Sha256 keeps an EVP context that takes update calls and then
 * one finish_hex. Every result is rendered by hex_of, and any library failure becomes a SysError.
 */
#include "sys/sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "sys/error.h"

namespace quillomat::sys {
namespace {

std::string hex_of(const unsigned char* digest, unsigned int size) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first: a byte 0x3a becomes "3a", so a 32-byte digest gives 64 characters.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

// Fetched once: OpenSSL 3 looks the implementation up among its providers
// at every use of EVP_sha256(), at a cost many times the digest of a text.
const EVP_MD* sha256() {
  // A static local is set only once; if the fetch fails it stays null and every call throws.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) throw SysError("SHA-256 is not available from libcrypto");
  return md;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // size receives the digest length, 32 for SHA-256.
  if (EVP_Digest(data.data(), data.size(), digest, &size, sha256(), nullptr) != 1) {
    throw SysError("SHA-256 failed in libcrypto");
  }
  return hex_of(digest, size);
}

struct Sha256::State {
  // EVP_MD_CTX_new can return null; the Sha256 constructor checks this before use.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, sha256(), nullptr) != 1)
    throw SysError("SHA-256 failed in libcrypto");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view slice) {
  if (EVP_DigestUpdate(state_->ctx, slice.data(), slice.size()) != 1) throw SysError("SHA-256 failed in libcrypto");
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest, &size) != 1) throw SysError("SHA-256 failed in libcrypto");
  return hex_of(digest, size);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // HMAC returns a null pointer on failure.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), digest, &size))
    throw SysError("HMAC-SHA-256 failed in libcrypto");
  return hex_of(digest, size);
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw SysError("no random bytes from libcrypto");
  return out;
}

}  // namespace quillomat::sys
