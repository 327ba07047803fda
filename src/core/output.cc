/*
 * Makes any text safe to print as one line, and writes progress and error lines with it. printable
 * walks the text with decode_one. It keeps each valid UTF-8 sequence unless that sequence is a
 * control or an unshown character, which becomes a backslash escape. It escapes a bad byte on its
 * own, so decoding picks up again at the next byte. Progress passes every line through printable
 * to its FILE, and lines first splits at LF so that each part becomes a line of its own.
 */
#include "core/output.h"

namespace quillomat {
namespace {

// The code point of the UTF-8 sequence at the start of `s` and its length;
// length 0 for a byte that does not start a valid sequence (overlong forms,
// surrogates and values past U+10FFFF included).
std::pair<char32_t, std::size_t> decode_one(std::string_view s) {
  // s must not be empty; printable calls it only while text has bytes left.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut off at the end of the text is invalid, so a lone 0xE2 as the last byte comes
  // out as \xe2.
  if (s.size() < n) return {0, 0};
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (b & 0x3F);
  }
  // The min check refuses overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
  return {c, n};
}

// Characters that end a line or reorder or hide what follows on it.
bool unshown(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [c, n] = decode_one(text);
    if (n == 0) {
      append_hex(out, "\\x", static_cast<unsigned char>(text[0]), 2);
      // Only one byte is dropped, so a valid sequence right after a stray byte still decodes.
      text.remove_prefix(1);
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      append_hex(out, "\\x", static_cast<unsigned>(c), 2);
    } else if (unshown(c)) {
      append_hex(out, "\\u", static_cast<unsigned>(c), 4);
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

void Progress::line(std::string_view text) {
  const std::string shown = printable(text);
  std::fwrite(shown.data(), 1, shown.size(), out_);
  std::fputc('\n', out_);
}

void Progress::flushed(std::string_view text) {
  line(text);
  flush();
}

void Progress::lines(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // With npos as the length, substr takes the rest, so a last part without LF is still printed;
    // a trailing LF ends the loop without an empty line after it.
    line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

void Progress::flush() { std::fflush(out_); }

Progress& progress() {
  static Progress p(stdout);
  return p;
}

void print_error(std::string_view message) {
  const std::string line = "Error: " + printable(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quillomat
