/*
 * Maps a file name's extension to a content type. Each MimeTable starts from the built-in pairs,
 * add_mime_types lays lines in the mime.types format over them, and lookup lowercases the text
 * after the base name's last dot, falling back to DEFAULT_CONTENT_TYPE. system_mime_table builds
 * one shared table, once per process, from the built-in pairs and /etc/mime.types when that file
 * exists.
 */
#include "webclient/mime.h"

#include <filesystem>
#include <set>
#include <utility>

#include "core/unicode.h"
#include "sys/fs.h"

namespace quillomat::webclient {
namespace {

// Keys are lowercase and without a dot, as lookup lowercases the extension before it searches.
constexpr std::pair<const char*, const char*> kBuiltIn[] = {
    {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},        {"png", "image/png"},
    {"gif", "image/gif"},         {"webp", "image/webp"},
    {"bmp", "image/bmp"},         {"tif", "image/tiff"},
    {"tiff", "image/tiff"},       {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"}, {"heic", "image/heic"},
    {"heif", "image/heif"},       {"avif", "image/avif"},
    {"mp4", "video/mp4"},         {"m4v", "video/x-m4v"},
    {"mov", "video/quicktime"},   {"webm", "video/webm"},
    {"mkv", "video/x-matroska"},  {"avi", "video/x-msvideo"},
    {"3gp", "video/3gpp"},        {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},        {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},         {"aac", "audio/aac"},
    {"ogg", "audio/ogg"},         {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},        {"wav", "audio/x-wav"},
    {"flac", "audio/flac"},       {"amr", "audio/amr"},
    {"pdf", "application/pdf"},   {"txt", "text/plain"},
    {"csv", "text/csv"},          {"htm", "text/html"},
    {"html", "text/html"},        {"css", "text/css"},
    {"js", "text/javascript"},    {"json", "application/json"},
    {"xml", "application/xml"},   {"rtf", "application/rtf"},
    {"zip", "application/zip"},   {"gz", "application/gzip"},
    {"tar", "application/x-tar"}, {"7z", "application/x-7z-compressed"},
    {"rar", "application/vnd.rar"}, {"apk", "application/vnd.android.package-archive"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"vcf", "text/vcard"},
};

// A newline is not among these because lines are split at '\n' first; '\r' counts as space, so a
// CRLF file reads like an LF one.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

MimeTable::MimeTable() {
  for (const auto& [ext, type] : kBuiltIn) by_extension_[ext] = type;
}

// Each line is a type and then its extensions. Within one call the first line naming an extension
// wins: "image/jpeg jpg" then "image/x-jpg jpg" leaves jpg as image/jpeg. An extension from the
// built-in table or an earlier call is overwritten, and a type with no extensions adds nothing.
void MimeTable::add_mime_types(std::string_view text) {
  std::set<std::string> seen;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still read, as find gives npos and substr then takes the
    // rest.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);

    std::string type;
    while (!line.empty()) {
      std::size_t start = 0;
      while (start < line.size() && is_space(line[start])) ++start;
      std::size_t stop = start;
      while (stop < line.size() && !is_space(line[stop])) ++stop;
      // Only blanks remain, so the line is done.
      if (start == stop) break;
      std::string word(line.substr(start, stop - start));
      line = line.substr(stop);
      if (type.empty()) {
        type = std::move(word);
        continue;
      }
      std::string ext = unicode::ascii_lower(word);
      if (seen.insert(ext).second) by_extension_[ext] = type;
    }
  }
}

std::string MimeTable::lookup(std::string_view file_name) const {
  // Both separators count, so "C:\\dir\\a.PDF" gives "PDF", lowercased to "pdf"; "archive.tar.gz"
  // gives "gz".
  std::size_t slash = file_name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size()) return DEFAULT_CONTENT_TYPE;
  auto it = by_extension_.find(unicode::ascii_lower(base.substr(dot + 1)));
  return it == by_extension_.end() ? std::string(DEFAULT_CONTENT_TYPE) : it->second;
}

const MimeTable& system_mime_table() {
  static const MimeTable table = [] {
    MimeTable t;
    std::error_code ec;
    const std::filesystem::path path = "/etc/mime.types";
    // With the error code, a failed status check counts as no file instead of throwing.
    if (std::filesystem::is_regular_file(path, ec)) {
      try {
        t.add_mime_types(sys::read_file(path));
      } catch (const std::exception&) {
        // An unreadable system table leaves the built-in one in charge.
      }
    }
    return t;
  }();
  return table;
}

}  // namespace quillomat::webclient
