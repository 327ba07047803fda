/*
 * Checks that png_to_jpeg turns an RGBA PNG into a three-channel JPEG of the same size whose
 * colours survive, and that input it cannot decode raises ImageError. Test PNGs are built in
 * memory with stb_image_write, and the JPEG is inspected with stb_image.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

#include "webclient/qr_image.h"

namespace quillomat::webclient {
namespace {

// Write callback for stbi_write_png_to_func: context is the std::string the PNG bytes collect in,
// and each chunk is appended as it comes.
void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// A PNG with alpha, as canvas screenshots come: left half opaque red, right
// half opaque white.
std::string make_png(int width, int height) {
  std::vector<unsigned char> rgba(static_cast<std::size_t>(width * height * 4));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgba[static_cast<std::size_t>((y * width + x) * 4)];
      bool red = x < width / 2;
      p[0] = 255;
      p[1] = red ? 0 : 255;
      p[2] = red ? 0 : 255;
      p[3] = 255;
    }
  }
  std::string png;
  // A zero result means no PNG was produced. The stride is width * 4 because each pixel has four
  // channels.
  EXPECT_NE(stbi_write_png_to_func(append, &png, width, height, 4, rgba.data(), width * 4), 0);
  return png;
}

TEST(QrImage, PngBecomesRgbJpeg) {
  const std::string jpeg = png_to_jpeg(make_png(64, 48));
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);  // SOI marker
  EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);

  int w = 0, h = 0, channels = 0;
  ASSERT_NE(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(jpeg.data()), static_cast<int>(jpeg.size()),
                                  &w, &h, &channels),
            0);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);
  EXPECT_EQ(channels, 3);

  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(jpeg.data()),
                                          static_cast<int>(jpeg.size()), &w, &h, &channels, 3);
  ASSERT_NE(pixels, nullptr);
  // Row 24, column 8 of the 64-wide image, at three bytes per pixel, lies well inside the red left
  // half (columns 0 to 31). Column 56 lies in the white right half. The loose thresholds leave
  // room for JPEG loss.
  const stbi_uc* left = pixels + (24 * 64 + 8) * 3;
  const stbi_uc* right = pixels + (24 * 64 + 56) * 3;
  EXPECT_GT(left[0], 230);
  EXPECT_LT(left[1], 30);
  EXPECT_GT(right[1], 230);
  stbi_image_free(pixels);
}

// Both an empty string and a PNG signature followed by junk must fail to decode.
TEST(QrImage, UndecodableInputIsAnImageError) {
  EXPECT_THROW(png_to_jpeg(""), ImageError);
  EXPECT_THROW(png_to_jpeg("\x89PNG\r\n\x1a\n truncated"), ImageError);
}

}  // namespace
}  // namespace quillomat::webclient
