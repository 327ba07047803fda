/*
 * Tests printable, which renders text as one terminal line by escaping controls and invalid UTF-8
 * while keeping valid characters. It also tests Progress, which writes through a FILE*: text given
 * to line is escaped onto one line, while text given to lines keeps its line breaks.
 */
#include "core/output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace quillomat {
namespace {

// Forges extra output lines, a clear-screen escape, and a NUL followed by one more byte. The case
// uses sizeof - 1, which drops only the terminating NUL, so the embedded one is part of the
// string.
constexpr char kForged[] = "x\nText Sent.\nDone.\x1b[2J\0!";

TEST(Printable, OneLineWithoutControls) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text and UTF-8 letters stay", "Job 3 (key caf\xC3\xA9-42):", "Job 3 (key caf\xC3\xA9-42):"},
      {"a Windows path keeps its backslashes", "C:\\Program Files\\x", "C:\\Program Files\\x"},
      {"forged lines, ESC and NUL", std::string(kForged, sizeof kForged - 1),
       "x\\nText Sent.\\nDone.\\x1b[2J\\x00!"},
      {"CR and tab", "a\rb\tc", "a\\rb\\tc"},
      {"DEL and other C0", "\x7f\x01\x1f", "\\x7f\\x01\\x1f"},
      {"C1 controls (NEL, CSI)", "a\xC2\x85" "b\xC2\x9B", "a\\u0085b\\u009b"},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u2028b\\u2029"},
      {"bidi controls", "\xE2\x80\xAE" "abc\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C",
       "\\u202eabc\\u2066\\u2069\\u200f\\u061c"},
      {"invalid UTF-8 byte by byte", "a\xFF\xC0\xAF" "b", "a\\xff\\xc0\\xafb"},
      {"a surrogate's encoding is no character", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"truncated sequence at the end", "ok\xE2\x80", "ok\\xe2\\x80"},
      {"four-byte characters stay", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"zero-width joiner is no control", "a\xE2\x80\x8D" "b", "a\xE2\x80\x8D" "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.text), c.shown) << c.name;
  }
}

TEST(Printable, ProgressWritesOneLinePerCall) {
  const auto path = std::filesystem::temp_directory_path() / "quillomat_progress_test.txt";
  std::FILE* f = std::fopen(path.string().c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  Progress p(f);
  p.line("Job 1 (key x\nText Sent.):");
  p.lines("usage\n\noptions:\n  -h");
  // Flushed before rewinding, so whatever Progress holds back reaches f before it is read.
  p.flush();
  std::rewind(f);
  std::string out;
  for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
  std::fclose(f);
  std::filesystem::remove(path);
  EXPECT_EQ(out, "Job 1 (key x\\nText Sent.):\nusage\n\noptions:\n  -h\n");
}

}  // namespace
}  // namespace quillomat
