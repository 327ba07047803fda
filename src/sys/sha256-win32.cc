#include "sys/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include "sys/error.h"

namespace quillomat::sys {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[32];
  NTSTATUS status = BCryptHash(BCRYPT_SHA256_ALG_HANDLE, nullptr, 0,
                               reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                               static_cast<ULONG>(data.size()), digest, sizeof digest);
  if (status < 0) throw SysError("SHA-256 failed in CNG (status " + std::to_string(status) + ")");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

}  // namespace quillomat::sys
