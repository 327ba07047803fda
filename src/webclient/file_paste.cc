#include "webclient/file_paste.h"

#include <utility>
#include <vector>

#include "webdriver/base64.h"
#include "sys/fs.h"
#include "sys/http.h"

namespace quillomat::webclient {

using webdriver::json;

void check_paste_size(std::size_t file_bytes) {
  const std::size_t encoded = base64_length(file_bytes);
  if (file_bytes > MAX_PASTE_BASE64_BYTES || encoded > MAX_PASTE_BASE64_BYTES) {
    throw FileTooLarge("file too large for the browser channel (" + std::to_string(encoded) +
                       " bytes, limit " + std::to_string(MAX_PASTE_BASE64_BYTES) + ")");
  }
}

std::chrono::milliseconds file_paste_script_timeout(std::size_t base64_bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const auto mebibytes = static_cast<long long>((base64_bytes + kMiB - 1) / kMiB);
  // Chrome spends about 0.5 s per MiB of Base64 on the paste on an idle
  // 2-core machine (16 MiB file: 8.5 s in the script call) and over 1 s with
  // a second browser busy beside it: 3 s per MiB keeps a large file clear of
  // the bound that is there for a browser that stopped answering.
  return std::chrono::seconds{30} + std::chrono::seconds{3 * mebibytes};
}

namespace {

std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

namespace {

std::string body_head(const std::string& script) { return "{\"script\":" + json_text(script) + ",\"args\":[\""; }

// The Base64 alphabet needs no JSON escaping.
std::string body_tail(const std::string& file_name, const std::string& content_type, const json& element_ref) {
  return "\"," + json_text(file_name) + "," + json_text(content_type) + "," + json_text(element_ref) + "]}";
}

}  // namespace

std::string build_file_paste_body(const std::string& script, std::string_view file_bytes,
                                  const std::string& file_name, const std::string& content_type,
                                  const json& element_ref) {
  const std::string head = body_head(script);
  const std::string tail = body_tail(file_name, content_type, element_ref);
  std::string body;
  body.reserve(head.size() + base64_length(file_bytes.size()) + tail.size());
  body += head;
  webdriver::base64_encode(file_bytes, body);
  body += tail;
  return body;
}

std::string build_file_paste_body_from_file(const std::string& script, const std::filesystem::path& file,
                                            const std::string& file_name, const std::string& content_type,
                                            const json& element_ref) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  const std::string head = body_head(script);
  const std::string tail = body_tail(file_name, content_type, element_ref);
  std::string body;
  if (!ec) {
    check_paste_size(static_cast<std::size_t>(size));
    body.reserve(head.size() + base64_length(static_cast<std::size_t>(size)) + tail.size());
  }
  body += head;
  std::size_t total = 0;
  // A multiple of 3 bytes: only the last slice may carry padding.
  sys::read_file_slices(file, 3 * 64 * 1024, [&](std::string_view slice) {
    total += slice.size();
    check_paste_size(total);
    webdriver::base64_encode(slice, body);
  });
  body += tail;
  return body;
}

json execute_prepared_script(webdriver::Session& driver, std::string body, std::chrono::milliseconds script_timeout) {
  sys::HttpRequest request;
  request.method = "POST";
  request.url = driver.service().base_url() + "/session/" + driver.id() + "/execute/sync";
  request.body = std::move(body);
  request.headers.emplace_back("Content-Type", "application/json;charset=utf-8");
  request.timeout = script_timeout + webdriver::kCommandTimeout;
  sys::HttpResponse response = driver.service().http().send(request);
  return webdriver::decode_response(response.status, response.body);
}

}  // namespace quillomat::webclient
