// The storage's digest key: made once, kept, never replaced.

#include "core/storage_secret.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sys/owned_file.h"
#include "sys/sha256.h"

namespace fs = std::filesystem;
using quillomat::core::StorageSecret;

namespace {

TEST(StorageSecret, MadeOnceKeptAndPrivate) {
  const fs::path dir = fs::temp_directory_path() / "qm_secret_test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string first = StorageSecret::of_storage(dir).digest("9876543210");
  EXPECT_EQ(StorageSecret::of_storage(dir).digest("9876543210"), first);
  EXPECT_NE(first, quillomat::sys::sha256_hex("9876543210"));
  EXPECT_NE(StorageSecret::of_storage(dir).digest("9876543211"), first);
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir / "quillomat_digest_key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  std::ofstream(dir / "quillomat_digest_key", std::ios::trunc) << "short";
  EXPECT_THROW(StorageSecret::of_storage(dir), quillomat::sys::FileRefused);
  {
    // Closed before the folder goes: Windows removes no open file.
    std::ifstream in(dir / "quillomat_digest_key");
    const std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "short");  // not replaced
  }
  fs::remove_all(dir);
}

TEST(Sha256, SlicesGiveTheWholeDigestAndHmacMatchesItsVector) {
  quillomat::sys::Sha256 h;
  h.update("ab");
  h.update("");
  h.update("c");
  EXPECT_EQ(h.finish_hex(), quillomat::sys::sha256_hex("abc"));
  // RFC 4231, test case 2.
  EXPECT_EQ(quillomat::sys::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
