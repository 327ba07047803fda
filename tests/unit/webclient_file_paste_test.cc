/*
 * Tests the request body that pastes a file into the page through a WebDriver script call, and the
 * limits on such a paste. The body's args hold the file as Base64 first, then its name, its type
 * and the target element. check_paste_size bounds the size and file_paste_script_timeout bounds
 * the wait.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "webdriver/base64.h"
#include "webclient/file_paste.h"

namespace quillomat::webclient {
namespace {

TEST(FilePaste, BodyCarriesTheFileAsItsFirstArgument) {
  std::string bytes;
  // The 1000 bytes cycle through all 256 byte values, so the Base64 round trip covers every byte.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i % 256);
  const nlohmann::json element = {{"element-6066-11e4-a52e-4f735466cecf", "el-1"}};
  // The name has non-ASCII letters and double quotes, which the JSON body must escape and keep
  // intact.
  const std::string body =
      build_file_paste_body("return arguments[1];", bytes, "r\u00e9sum\u00e9 \"v2\".pdf", "application/pdf", element);

  const auto parsed = nlohmann::json::parse(body);
  EXPECT_EQ(parsed["script"], "return arguments[1];");
  ASSERT_EQ(parsed["args"].size(), 4u);
  EXPECT_EQ(webdriver::base64_decode(parsed["args"][0].get<std::string>()), bytes);
  EXPECT_EQ(parsed["args"][1], "r\u00e9sum\u00e9 \"v2\".pdf");
  EXPECT_EQ(parsed["args"][2], "application/pdf");
  EXPECT_EQ(parsed["args"][3], element);
}

TEST(FilePaste, EmptyFileIsAnEmptyPayload) {
  const auto parsed = nlohmann::json::parse(build_file_paste_body("s", "", "e", "t", nullptr));
  EXPECT_EQ(parsed["args"][0], "");
}

TEST(FilePaste, SizeLimitAndTimeout) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // 72 MiB of bytes is exactly 96 MiB of Base64.
  EXPECT_NO_THROW(check_paste_size(72 * kMiB));
  EXPECT_THROW(check_paste_size(72 * kMiB + 1), FileTooLarge);
  try {
    check_paste_size(96 * kMiB);
    FAIL() << "no FileTooLarge";
  } catch (const FileTooLarge& e) {
    // The message reports the Base64 size: 96 MiB of bytes grows to 128 MiB (134217728), which is
    // over the 96 MiB limit (100663296).
    EXPECT_EQ(std::string(e.what()),
              "file too large for the browser channel (134217728 bytes, limit 100663296)");
  }

  // The pinned values fit 30 s plus 3 s for each started MiB. One byte starts one MiB (33 s), 64
  // MiB makes 64 (222 s), and one byte more makes 65 (225 s).
  EXPECT_EQ(file_paste_script_timeout(0), std::chrono::seconds(30));
  EXPECT_EQ(file_paste_script_timeout(1), std::chrono::seconds(33));
  EXPECT_EQ(file_paste_script_timeout(64 * kMiB), std::chrono::seconds(222));
  EXPECT_EQ(file_paste_script_timeout(64 * kMiB + 1), std::chrono::seconds(225));
}

}  // namespace
}  // namespace quillomat::webclient
