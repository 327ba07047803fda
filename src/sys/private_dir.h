#pragma once
// Folders that only the tool's own user may open.

#include <filesystem>

namespace quillomat::sys {

// Makes `dir` a folder that only the current user can open, before anything
// secret is put in it; missing parents are created with the default access.
// POSIX: a new folder is 0700, an existing one whose mode gives the group or
// others any access is set to 0700. Windows: a new folder gets a protected
// ACL that gives full control to the current user, SYSTEM and the
// Administrators only (what a folder in the user's own profile inherits);
// the ACL of an existing folder is left as it is. Returns whether the folder
// was created. Throws SysError naming the folder and the cause.
bool make_private_dir(const std::filesystem::path& dir);

}  // namespace quillomat::sys
