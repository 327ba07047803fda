#pragma once
// The QR code's picture for the host: the canvas screenshot (PNG) as an RGB
// JPEG.

#include <string>
#include <string_view>

#include "sys/error.h"

namespace quillomat::webclient {

class ImageError : public Error {
 public:
  using Error::Error;
};

inline constexpr int QR_JPEG_QUALITY = 95;

// Decodes the image (PNG, or anything stb_image reads), drops any alpha and
// encodes it as JPEG. Throws ImageError.
std::string png_to_jpeg(std::string_view png, int quality = QR_JPEG_QUALITY);

// The canvas screenshot as JPEG at `qr_path`, replacing any older picture
// whole.
void export_qr_image(std::string_view png, const std::string& qr_path);

}  // namespace quillomat::webclient
