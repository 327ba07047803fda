/*
 * Decodes standard Base64 using a 256-entry table built at compile time. Each alphabet byte maps
 * to its 6-bit value and every other byte to -1. Each group of four characters is packed into 24
 * bits and split into three bytes, fewer in a padded last group.
 */
#include "webdriver/base64.h"

#include <array>
#include <cstdint>

namespace quillomat::webdriver {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw Error("invalid Base64: length " + std::to_string(text.size()) + " is not a multiple of 4");
  std::string out;
  if (text.empty()) return out;
  size_t pad = 0;
  // Text is at least four characters here, so the second-to-last index is valid. A last group
  // ending in two '=' gives pad 2, one '=' gives pad 1.
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // Padded positions shift in zero bits to keep the group aligned. A '=' anywhere else is not
      // in the table, so it hits the throw below.
      if (last && k >= 4 - pad) {
        v <<= 6;  // '=' checked by position below
        continue;
      }
      int8_t d = kDecode[c];
      if (d < 0) throw Error("invalid Base64: unexpected character at offset " + std::to_string(i + k));
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    // A group with pad 2 yields only its top byte, one with pad 1 its top two bytes, and any other
    // group all three.
    if (!last || pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (!last || pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

}  // namespace quillomat::webdriver
