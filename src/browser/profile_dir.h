#pragma once
// A session's browser profile holds the service's login (cookies, local
// storage), and the storage directory it lies in is often served by the
// host's web server. Before a browser uses it, the profile is made private
// to the tool's user and given the deny files that web servers honour.

#include <string>
#include <string_view>

namespace quillomat::browser {

inline constexpr std::string_view kApacheDenyName = ".htaccess";
inline constexpr std::string_view kIisDenyName = "web.config";
extern const std::string_view kApacheDenyFile;
extern const std::string_view kIisDenyFile;

// Creates the profile folder private (sys::make_private_dir) or narrows an
// existing one, and adds each deny file that is missing; a file of that name
// already there is the host's and stays untouched. Throws Error naming the
// profile.
void secure_profile_dir(const std::string& session_dir);

}  // namespace quillomat::browser
