// The deny files of a browser profile: added where missing, never in place
// of a host's file.

#include "browser/profile_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sys/error.h"
#include "sys/fs.h"

namespace quillomat::browser {
namespace {

namespace fs = std::filesystem;

TEST(ProfileDir, DenyFilesAddedButHostFilesKept) {
  const fs::path base = fs::temp_directory_path() / "qm-profile-test";
  fs::remove_all(base);
  const fs::path profile = base / "whatsapp_session_42";

  secure_profile_dir(sys::path_text(profile));
  EXPECT_EQ(sys::read_file(profile / ".htaccess"), kApacheDenyFile);
  EXPECT_EQ(sys::read_file(profile / "web.config"), kIisDenyFile);
  EXPECT_NE(kApacheDenyFile.find("Require all denied"), std::string::npos);
  EXPECT_NE(kIisDenyFile.find("<add accessType=\"Deny\" users=\"*\" />"), std::string::npos);

  // A host's own .htaccess stays as it is; the missing web.config comes back.
  sys::write_file_atomic(profile / ".htaccess", "# the host's\n");
  fs::remove(profile / "web.config");
  secure_profile_dir(sys::path_text(profile));
  EXPECT_EQ(sys::read_file(profile / ".htaccess"), "# the host's\n");
  EXPECT_EQ(sys::read_file(profile / "web.config"), kIisDenyFile);

  // A file where the profile should be: the run cannot go on.
  sys::write_file_atomic(base / "whatsapp_session_7", "x");
  try {
    secure_profile_dir(sys::path_text(base / "whatsapp_session_7"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("whatsapp_session_7"), std::string::npos) << e.what();
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace quillomat::browser
