/*
 * Turns the facility's settings and the environment into a Settings value, works out which
 * ChromeDriver version fits a given Chrome, and downloads documents with errors worded for the
 * user. Resolution fetches the per-build document first and the per-milestone one only when that
 * has no fit. Both go through a caller-supplied JsonFetch, so the selection logic never touches
 * the network itself. fetch maps each HTTP failure to a ProvisionError kind and turns a 404 into
 * an empty result. parse_json_document refuses any body that is not a JSON object.
 */
#include "provision/provision_parts.h"
#include "core/json_input.h"
#include "core/settings.h"
#include "sys/fs.h"

namespace quillomat::provision::detail {
namespace {

using Kind = ProvisionError::Kind;
using nlohmann::json;

// A key set to the empty string is treated like an unset key, so callers fall back to their
// defaults.
std::optional<std::string> non_empty(const Lookup& lookup, const std::string& key) {
  auto v = lookup(key);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// parse_https_base validates the fallback as well, under the same key name for its messages.
std::string https_base(const std::optional<std::string>& value, const char* fallback, const char* key) {
  return parse_https_base(key, value ? *value : fallback);
}

std::string host_of(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = url.find_first_of("/?#", start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Without the user information, which may hold a password.
  if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  return host;
}

// Takes the first 40 bytes of a refused body and replaces control characters and every byte from
// 0x7f upward with '.', so binary or multi-byte text cannot garble the message.
std::string preview(const std::string& body) {
  std::string p = body.substr(0, 40);
  for (char& c : p)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '.';
  return p;
}

// Returns nothing unless the entry is an object whose "version" is a string in exact four-part
// form.
std::optional<Version> version_field(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("version");
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return parse_version(it->get<std::string>());
}

// The document must be an object whose named table is itself an object. Anything else is reported
// as a Mirror error pointing at the JSON URL setting.
const json& section(const json& doc, const char* name) {
  if (!doc.is_object() || !doc.contains(name) || !doc[name].is_object())
    throw ProvisionError(Kind::Mirror, std::string("the version document has no \"") + name +
                                           "\" table; is QUILLOMAT_DRIVER_JSON_URL a Chrome for Testing address?");
  return doc[name];
}

}  // namespace

std::filesystem::path default_cache_dir(const Lookup& env, bool windows) {
  if (windows) {
    if (auto local = non_empty(env, "LOCALAPPDATA")) return sys::u8path(*local) / "quillomat";
    return {};
  }
  // XDG_CACHE_HOME counts only when it is absolute; a relative value falls through to HOME/.cache.
  // On Windows there is no HOME fallback, and an empty result tells the caller that no directory
  // is known.
  if (auto xdg = non_empty(env, "XDG_CACHE_HOME"); xdg && xdg->front() == '/') return sys::u8path(*xdg) / "quillomat";
  if (auto home = non_empty(env, "HOME")) return sys::u8path(*home) / ".cache" / "quillomat";
  return {};
}

namespace {

Settings parse_settings(const Lookup& setting, const Lookup& env, bool windows) {
  Settings s;
  s.json_base = https_base(non_empty(setting, kDriverJsonUrlSetting), kDefaultDriverJsonUrl, kDriverJsonUrlSetting);
  s.download_base =
      https_base(non_empty(setting, kDriverDownloadUrlSetting), kDefaultDriverDownloadUrl, kDriverDownloadUrlSetting);

  if (auto ca = non_empty(setting, kDriverCaFileSetting)) {
    std::error_code ec;
    // The CA file must already exist as a regular file. The error_code overload returns false
    // instead of throwing on a path it cannot inspect.
    if (!std::filesystem::is_regular_file(sys::u8path(*ca), ec))
      throw ProvisionError(Kind::Settings, std::string(kDriverCaFileSetting) + " names " + *ca +
                                               ", which is not a readable file; point it at the mirror's CA "
                                               "certificate (PEM)");
    s.ca_file = *ca;
  }

  if (auto off = non_empty(setting, kDriverOfflineSetting)) s.offline = parse_driver_offline(*off);

  // An explicit cache directory is used as given. Only the default needs the environment, and an
  // empty default is a Settings error.
  if (auto dir = non_empty(setting, kDriverCacheDirSetting)) {
    s.cache_dir = sys::u8path(*dir);
  } else {
    s.cache_dir = default_cache_dir(env, windows);
    if (s.cache_dir.empty())
      throw ProvisionError(Kind::Settings, std::string("no user cache directory is known (") +
                                               (windows ? "LOCALAPPDATA" : "HOME") + " is unset); set " +
                                               kDriverCacheDirSetting);
  }

  if (auto wait = non_empty(setting, kDriverLockWaitSetting)) {
    s.lock_wait = *parse_lock_wait(kDriverLockWaitSetting, *wait);
  }

  // A value that std::stoi cannot read, or that lies outside int's range, falls back to level 1. A
  // leading number such as "2x" reads as 2.
  if (auto level = non_empty(env, kProvisionerLogEnv)) {
    try {
      s.log_level = std::stoi(*level);
    } catch (const std::exception&) {
      s.log_level = 1;
    }
  }
  return s;
}

}  // namespace

Settings read_settings(const Lookup& setting, const Lookup& env, bool windows) {
  // A malformed value, found by the lookup or here, is one of the facility's
  // settings errors.
  try {
    // A SettingError from the lookup or from the parse helpers becomes a Settings error; other
    // exceptions pass through unchanged.
    return parse_settings(setting, env, windows);
  } catch (const SettingError& e) {
    throw ProvisionError(Kind::Settings, e.what());
  }
}

std::optional<Version> pick_from_builds(const json& doc, const Version& chrome) {
  // section throws before any lookup when the table is missing, so a wrong document stops
  // resolution instead of falling through to the milestones.
  const json& builds = section(doc, "builds");
  auto it = builds.find(chrome.build_key());
  if (it == builds.end()) return std::nullopt;
  auto v = version_field(*it);
  // The key and the entry must agree. For Chrome 156.0.8078.73, the entry under "156.0.8078" must
  // name a 156.0.8078.x version, or it is ignored.
  if (!v || v->build_key() != chrome.build_key()) return std::nullopt;
  return v;
}

std::optional<Version> pick_from_milestones(const json& doc, const Version& chrome) {
  const json& milestones = section(doc, "milestones");
  // Milestones are keyed by the major number as decimal text, for example "156", and the entry's
  // version must carry the same major number.
  auto it = milestones.find(std::to_string(chrome.major));
  if (it == milestones.end()) return std::nullopt;
  auto v = version_field(*it);
  if (!v || v->major != chrome.major) return std::nullopt;
  return v;
}

Version resolve_driver_version(const Version& chrome, const std::string& json_base, const JsonFetch& fetch_json) {
  // An exact build match wins. The milestone document is fetched and used only when the build is
  // unlisted.
  if (auto v = pick_from_builds(fetch_json(json_base + "/latest-patch-versions-per-build.json"), chrome)) return *v;
  if (auto v = pick_from_milestones(fetch_json(json_base + "/latest-versions-per-milestone.json"), chrome)) return *v;
  throw ProvisionError(Kind::NoBuild, "no ChromeDriver is published for Chrome " + chrome.text() + " (neither build " +
                                          chrome.build_key() + " nor milestone " + std::to_string(chrome.major) +
                                          " at " + json_base + "); update Chrome, or install a fitting "
                                          "chromedriver and set CHROME_DRIVER_PATH");
}

std::string download_url(const std::string& download_base, const Version& version, const std::string& platform) {
  // For example, base B, version 156.0.8078.73 and platform linux64 give
  // B/156.0.8078.73/linux64/chromedriver-linux64.zip.
  return download_base + "/" + version.text() + "/" + platform + "/chromedriver-" + platform + ".zip";
}

std::optional<std::string> fetch(sys::HttpClient& http, const std::string& url, const std::string& ca_file,
                                 std::uint64_t limit, std::chrono::milliseconds timeout) {
  sys::HttpRequest req;
  req.url = url;
  req.ca_file = ca_file;
  // Connecting has its own fixed 10 s bound, while timeout applies to the whole request.
  req.connect_timeout = std::chrono::seconds(10);
  req.timeout = timeout;
  sys::HttpResponse resp;
  try {
    resp = http.send(req);
  } catch (const sys::HttpError& e) {
    switch (e.kind()) {
      case sys::HttpError::Kind::Tls:
        throw ProvisionError(Kind::Tls, "the TLS check of " + host_of(url) + " failed: " + e.what() +
                                            "; for a private mirror set " + kDriverCaFileSetting +
                                            " to its CA certificate (PEM)");
      case sys::HttpError::Kind::Connect:
        throw ProvisionError(Kind::Network, "cannot reach " + host_of(url) + ": " + e.what() +
                                                "; check the network or proxy (HTTPS_PROXY), or set " +
                                                kDriverOfflineSetting + "=1 to use cached drivers only");
      case sys::HttpError::Kind::Timeout:
        throw ProvisionError(Kind::Network, "the download from " + host_of(url) + " timed out: " + e.what() +
                                                "; check the network or proxy and retry");
      case sys::HttpError::Kind::Other:
        // Other leaves the switch and gets the generic network error below.
        break;
    }
    throw ProvisionError(Kind::Network, std::string("the download broke off: ") + e.what() +
                                            "; check the network or proxy and retry");
  }
  // Only 404 means "not published"; any status other than 200 is reported as a mirror problem.
  if (resp.status == 404) return std::nullopt;
  if (resp.status != 200)
    throw ProvisionError(Kind::Mirror, url + " answered HTTP " + std::to_string(resp.status) +
                                           "; check the mirror address or retry later");
  // The size is checked on the received body. The message gives the limit in MiB, so 64 << 20 is
  // shown as 64.
  if (resp.body.size() > limit)
    throw ProvisionError(Kind::Mirror, url + " sent " + std::to_string(resp.body.size()) +
                                           " bytes, more than the limit of " + std::to_string(limit >> 20) +
                                           " MiB; check the mirror address");
  return std::move(resp.body);
}

json parse_json_document(const std::string& body, const std::string& url) {
  json doc;
  try {
    doc = core::parse_json_input(body);
  } catch (const core::JsonInputError&) {
    doc = nullptr;  // reported below as any other document that is not the mirror's
  }
  // A valid JSON array or number is refused here just like unparsable text; exceptions other than
  // JsonInputError propagate.
  if (!doc.is_object())
    throw ProvisionError(Kind::Mirror, url + " is not a JSON document (it begins \"" + preview(body) +
                                           "\"); check " + kDriverJsonUrlSetting);
  return doc;
}

}  // namespace quillomat::provision::detail
