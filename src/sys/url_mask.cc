#include "sys/url_mask.h"

namespace quillomat::sys {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }
// Where an address's authority ends in running text: its path, query or
// fragment, or a character no address holds unescaped.
bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' ||
         static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
}

}  // namespace

std::string mask_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", sep + 3)) {
    std::size_t scheme = sep;
    while (scheme > done && is_scheme_char(text[scheme - 1])) --scheme;
    while (scheme < sep && !is_alpha(text[scheme])) ++scheme;  // a scheme starts with a letter
    if (scheme == sep) continue;
    const std::size_t start = sep + 3;
    std::size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    const std::size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) continue;
    out.append(text.substr(done, start - done));
    out += "***";
    done = start + at;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace quillomat::sys
