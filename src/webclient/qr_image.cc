/*
 * Turns an image held in memory into a JPEG: stb_image decodes it into 8-bit RGB pixels, and
 * stb_image_write encodes those pixels into a string that then goes to a file. A unique_ptr with
 * stbi_image_free as its deleter owns the decoded pixels. The encoder hands its output to a
 * callback that appends it to the result. Every decode or encode failure is thrown as ImageError.
 */
#include "webclient/qr_image.h"

#include <climits>
#include <memory>

#include "sys/fs.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#include <stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

namespace quillomat::webclient {
namespace {

// Callback for stbi_write_jpg_to_func, where context is the std::string being built. Chunks are
// appended in the order the encoder emits them, and a chunk of size zero or less adds nothing.
void append_to_string(void* context, void* data, int size) {
  if (size > 0) static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

struct StbiFree {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

}  // namespace

std::string png_to_jpeg(std::string_view png, int quality) {
  if (png.empty()) throw ImageError("cannot decode the QR screenshot: no image data");
  // stb_image takes the length as an int, so a larger buffer is refused before the narrowing cast
  // below.
  if (png.size() > static_cast<std::size_t>(INT_MAX)) throw ImageError("cannot decode the QR screenshot: too large");
  int width = 0;
  int height = 0;
  int channels = 0;
  // Asking for 3 channels makes stb_image convert grey or alpha-carrying images to RGB, which
  // drops the alpha. `channels` still receives the source's own count, and nothing reads it.
  std::unique_ptr<stbi_uc, StbiFree> rgb(stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                                                               static_cast<int>(png.size()), &width, &height,
                                                               &channels, 3));
  if (!rgb) {
    const char* reason = stbi_failure_reason();
    throw ImageError(std::string("cannot decode the QR screenshot: ") + (reason ? reason : "unknown error"));
  }
  std::string jpeg;
  // The encoder returns 0 on failure. An empty result also counts as a failure, so no empty JPEG
  // is ever returned.
  if (!stbi_write_jpg_to_func(append_to_string, &jpeg, width, height, 3, rgb.get(), quality) || jpeg.empty()) {
    throw ImageError("cannot encode the QR image as JPEG");
  }
  return jpeg;
}

void export_qr_image(std::string_view png, const std::string& qr_path) {
  // The argument is converted before write_file_served is called, so a decode or encode failure
  // throws before qr_path is touched.
  sys::write_file_served(sys::u8path(qr_path), png_to_jpeg(png));
}

}  // namespace quillomat::webclient
