#include "browser/profile_dir.h"

#include "sys/error.h"
#include "sys/fs.h"
#include "sys/private_dir.h"

namespace quillomat::browser {

// Apache 2.4 (mod_authz_core) and 2.2, where the server allows overrides.
const std::string_view kApacheDenyFile =
    "# Written by Quillomat: this folder is a browser profile that holds a\n"
    "# messaging login. No request may read it.\n"
    "<IfModule mod_authz_core.c>\n"
    "    Require all denied\n"
    "</IfModule>\n"
    "<IfModule !mod_authz_core.c>\n"
    "    Order deny,allow\n"
    "    Deny from all\n"
    "</IfModule>\n";

// IIS: request filtering is part of every IIS and here allows no file
// extension (extensionless names included); URL authorization, where
// installed, denies every user as well.
const std::string_view kIisDenyFile =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<!-- Written by Quillomat: this folder is a browser profile that holds a\n"
    "     messaging login. No request may read it. -->\n"
    "<configuration>\n"
    "  <system.webServer>\n"
    "    <directoryBrowse enabled=\"false\" />\n"
    "    <security>\n"
    "      <requestFiltering>\n"
    "        <fileExtensions allowUnlisted=\"false\">\n"
    "          <clear />\n"
    "        </fileExtensions>\n"
    "      </requestFiltering>\n"
    "      <authorization>\n"
    "        <clear />\n"
    "        <add accessType=\"Deny\" users=\"*\" />\n"
    "      </authorization>\n"
    "    </security>\n"
    "  </system.webServer>\n"
    "</configuration>\n";

void secure_profile_dir(const std::string& session_dir) {
  const auto dir = sys::u8path(session_dir);
  try {
    sys::make_private_dir(dir);
    sys::write_file_new(dir / sys::u8path(kApacheDenyName), kApacheDenyFile);
    sys::write_file_new(dir / sys::u8path(kIisDenyName), kIisDenyFile);
  } catch (const sys::SysError& e) {
    throw Error(std::string("the browser profile ") + session_dir + " cannot be kept private: " + e.what());
  }
}

}  // namespace quillomat::browser
