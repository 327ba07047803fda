#include "core/unicode.h"

#include <algorithm>
#include <cstdint>

namespace quillomat::unicode {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

struct DigitRange {
  char32_t first;
  char32_t last;
  int first_value;
  bool decimal;
};

struct LowerRange {
  char32_t first;
  char32_t last;
  std::int32_t delta;
};

#include "unicode_tables.inc"

// The range holding c, or nullptr; the tables are sorted and disjoint.
template <typename Range, std::size_t N>
const Range* find_range(const Range (&table)[N], char32_t c) {
  const Range* end = table + N;
  const Range* it = std::upper_bound(table, end, c, [](char32_t v, const Range& r) { return v < r.first; });
  if (it == table) return nullptr;
  --it;
  return c <= it->last ? it : nullptr;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes UTF-8; each byte that is not part of a valid sequence is handed to
// `invalid` (with lone surrogates, overlong forms and code points above
// U+10FFFF counted as invalid).
template <typename OnInvalid>
std::u32string decode_utf8(std::string_view utf8, OnInvalid invalid) {
  std::u32string out;
  out.reserve(utf8.size());
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(utf8[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    // The allowed range of the second byte rules out overlong forms,
    // surrogates and code points above U+10FFFF in one check.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    bool ok = len != 0 && i + len <= n;
    if (ok) {
      const auto b1 = static_cast<unsigned char>(utf8[i + 1]);
      ok = b1 >= lo && b1 <= hi;
      for (std::size_t k = 2; ok && k < len; ++k) ok = is_continuation(static_cast<unsigned char>(utf8[i + k]));
    }
    if (!ok) {
      // Give up on the lead byte only; stray continuation bytes after it
      // fail one by one, and a valid sequence starting inside the bad one is
      // kept.
      invalid(out, b0);
      ++i;
      continue;
    }
    char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace

std::u32string decode_utf8_lossy(std::string_view utf8) {
  return decode_utf8(utf8, [](std::u32string&, unsigned char) {});
}

std::u32string decode_utf8_escaped(std::string_view utf8) {
  return decode_utf8(utf8, [](std::u32string& out, unsigned char b) { out.push_back(0xDC00 + b); });
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;  // not encodable
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool is_white_space(char32_t c) { return find_range(kWhiteSpace, c) != nullptr; }

int digit_value(char32_t c) {
  const DigitRange* r = find_range(kDigits, c);
  return r ? r->first_value + static_cast<int>(c - r->first) : -1;
}

bool is_decimal(char32_t c) {
  const DigitRange* r = find_range(kDigits, c);
  return r != nullptr && r->decimal;
}

char32_t to_lower(char32_t c) {
  const LowerRange* r = find_range(kLowerCase, c);
  return r ? static_cast<char32_t>(static_cast<std::int32_t>(c) + r->delta) : c;
}

std::u32string trim(std::u32string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_white_space(text[b])) ++b;
  while (e > b && is_white_space(text[e - 1])) --e;
  return std::u32string(text.substr(b, e - b));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

constexpr Lookalike kLookalikes[] = {
    {U'\u2018', '\''}, {U'\u2019', '\''}, {U'\u201A', '\''}, {U'\u201B', '\''}, {U'\u02BC', '\''},
    {U'\u2032', '\''}, {U'\uFF07', '\''}, {U'\u201C', '"'},  {U'\u201D', '"'},  {U'\u201E', '"'},
    {U'\u201F', '"'},  {U'\u2033', '"'},  {U'\uFF02', '"'},  {U'\u2010', '-'},  {U'\u2011', '-'},
    {U'\u2012', '-'},  {U'\u2013', '-'},  {U'\u2014', '-'},  {U'\u2015', '-'},  {U'\u2212', '-'},
};

}  // namespace

std::span<const Lookalike> lookalikes() { return kLookalikes; }

std::string fold_lookalikes(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    // Every look-alike is three bytes (E2 80 xx and the like) or two (CA BC).
    std::size_t len = 0;
    for (const Lookalike& l : static_cast<unsigned char>(utf8[i]) >= 0xC0 ? std::span(kLookalikes)
                                                                           : std::span<const Lookalike>()) {
      const std::string enc = encode_utf8(std::u32string(1, l.c));
      if (utf8.compare(i, enc.size(), enc) == 0) {
        out += l.ascii;
        len = enc.size();
        break;
      }
    }
    if (len == 0) {
      out += utf8[i];
      len = 1;
    }
    i += len;
  }
  return out;
}

namespace {

// What the page script's `visible` drops: direction marks, zero-width and
// other invisible characters.
bool is_invisible(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || c == 0x2060 || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xFEFF;
}

// The white space of the page script's `\s`.
bool is_js_space(char32_t c) {
  return c == U' ' || (c >= 0x09 && c <= 0x0D) || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string normalised_name(std::string_view name) {
  std::u32string out;
  bool space = false;
  for (char32_t c : decode_utf8_lossy(name)) {
    if (is_invisible(c)) continue;
    if (is_js_space(c)) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(U' ');
    space = false;
    out.push_back(c);
  }
  return encode_utf8(out);
}

}  // namespace quillomat::unicode
