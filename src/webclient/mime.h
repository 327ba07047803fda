#pragma once
// Content types by file-name extension: the system's mime.types where there
// is one, filled in by a built-in table of common types.

#include <map>
#include <string>
#include <string_view>

namespace quillomat::webclient {

inline constexpr const char* DEFAULT_CONTENT_TYPE = "application/octet-stream";

class MimeTable {
 public:
  // The built-in table only.
  MimeTable();
  // Adds the entries of a mime.types text ("type ext ext ..." lines, '#'
  // comments). Its entries win over the built-in ones; within the text the
  // first mention of an extension wins.
  void add_mime_types(std::string_view text);
  // The type for the extension of `file_name` (case-insensitive), or
  // DEFAULT_CONTENT_TYPE when it has none or the table does not know it.
  std::string lookup(std::string_view file_name) const;

 private:
  std::map<std::string, std::string> by_extension_;
};

// The process-wide table: built-in, plus /etc/mime.types when readable.
const MimeTable& system_mime_table();

inline std::string guess_content_type(std::string_view file_name) {
  return system_mime_table().lookup(file_name);
}

}  // namespace quillomat::webclient
