#include "webdriver/webdriver.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "core/json_input.h"
#include "webdriver/base64.h"
#include "webdriver/driver_lease.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace quillomat::webdriver {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
// ChromeDriver keeps retrying a debuggerAddress it cannot reach for 60 s
// before it answers "session not created"; the attach waits for that answer.
constexpr milliseconds kAttachExtra{60000};
// Start-up of the driver: its port line, then a ready /status.
constexpr milliseconds kStartTimeout{10000};

// The start of a body for an error text: one line, at most 200 bytes.
std::string body_excerpt(std::string_view body) {
  std::string out;
  bool space = false;
  for (char c : body) {
    if (out.size() >= 200) {
      out += "...";
      break;
    }
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out.empty() ? "(empty body)" : out;
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

Element element_from(Session* session, const json& value) {
  if (value.is_object()) {
    auto it = value.find(kElementKey);
    if (it != value.end() && it->is_string()) return Element(session, it->get<std::string>());
  }
  throw ProtocolError("expected a web element reference, got " + body_excerpt(dump(value)));
}

std::string string_from(const json& value, const char* what) {
  if (!value.is_string()) throw ProtocolError(std::string("expected a string for ") + what + ", got " + body_excerpt(dump(value)));
  return value.get<std::string>();
}

bool bool_from(const json& value, const char* what) {
  if (!value.is_boolean()) throw ProtocolError(std::string("expected a boolean for ") + what + ", got " + body_excerpt(dump(value)));
  return value.get<bool>();
}

// Element click as WebDriver defines it (scroll into view, the in-view centre
// of the first client rect, the hit test, then trusted pointer events there),
// done as one script and one action sequence. ChromeDriver's own click runs
// about a dozen scripts in the page for the same steps, 0.15-0.25 s a click.
// The script answers [x, y], or [error, message] when the click cannot go on.
constexpr const char* kClickPointScript = R"JS(
const el = arguments[0];
const describe = (e) => e ? e.outerHTML.slice(0, 120).replace(/>[\s\S]*$/, ">") : "nothing";
const centre = () => {
  const r = el.getClientRects()[0];
  if (!r) return null;
  const left = Math.max(0, Math.min(r.x, r.x + r.width));
  const right = Math.min(window.innerWidth, Math.max(r.x, r.x + r.width));
  const top = Math.max(0, Math.min(r.y, r.y + r.height));
  const bottom = Math.min(window.innerHeight, Math.max(r.y, r.y + r.height));
  if (left >= right || top >= bottom) return null;
  return [Math.floor((left + right) / 2), Math.floor((top + bottom) / 2)];
};
const root = el.getRootNode();
const finder = root.elementFromPoint ? root : document;
const hitsElement = (p) => { const hit = p && finder.elementFromPoint(p[0], p[1]); return hit && el.contains(hit); };
let p = centre();
if (!hitsElement(p)) {
  el.scrollIntoView({behavior: "instant", block: "end", inline: "nearest"});
  p = centre();
}
if (!p) return ["element not interactable", "element has no size or is outside the viewport: " + describe(el)];
const hit = finder.elementFromPoint(p[0], p[1]);
if (!hit || !el.contains(hit))
  return ["element click intercepted", "Element " + describe(el) + " is not clickable at point (" + p[0] + ", " +
          p[1] + "). Other element would receive the click: " + describe(hit)];
return p;
)JS";

// Focus for a key press as WebDriver's element send keys does it: focus the
// element unless it has the focus, caret at the end of a text field. Answers
// whether the element now has the focus.
constexpr const char* kFocusScript = R"JS(
const el = arguments[0];
if (el.getRootNode().activeElement !== el) {
  el.focus({preventScroll: false});
  if ((el.tagName === "INPUT" || el.tagName === "TEXTAREA") && typeof el.setSelectionRange === "function") {
    try { el.setSelectionRange(el.value.length, el.value.length); } catch (e) {}
  }
}
return el.getRootNode().activeElement === el;
)JS";

json key_action(const char* type, const std::string& value) { return json{{"type", type}, {"value", value}}; }
json pause_action() { return json{{"type", "pause"}, {"duration", 0}}; }

// One command to the service: a JSON text in, the decoded "value" out.
json service_command_text(DriverService& service, const std::string& method, const std::string& path,
                          std::string body, milliseconds timeout) {
  service.drain_output();
  sys::HttpRequest request;
  request.method = method;
  request.url = service.base_url() + path;
  request.body = std::move(body);
  if (!request.body.empty()) request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  request.connect_timeout = milliseconds{2000};
  request.timeout = timeout;
  sys::HttpResponse response = service.http().send(request);
  return decode_response(response.status, response.body);
}

json service_command(DriverService& service, const std::string& method, const std::string& path, const json& body,
                     milliseconds timeout) {
  std::string text;
  if (method == "POST") text = body.is_null() ? "{}" : dump(body);
  else if (!body.is_null()) text = dump(body);
  return service_command_text(service, method, path, std::move(text), timeout);
}

// Appends the UTF-8 sequence of one code point.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Splits UTF-8 text into code points, each as its own UTF-8 text; a byte
// that does not start a valid sequence becomes U+FFFD.
std::vector<std::string> code_points(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.emplace_back(text.substr(i, len));
      i += len;
    } else {
      std::string repl;
      append_utf8(repl, 0xFFFD);
      out.push_back(repl);
      i += 1;
    }
  }
  return out;
}

}  // namespace

std::string key_chars(Key key) {
  std::string out;
  switch (key) {
    case Key::Enter: append_utf8(out, 0xE007); break;
    case Key::Escape: append_utf8(out, 0xE00C); break;
    case Key::Backspace: append_utf8(out, 0xE003); break;
    case Key::Control: append_utf8(out, 0xE009); break;
  }
  return out;
}

json decode_response(long http_status, std::string_view body) {
  json doc;
  try {
    doc = core::parse_json_input(body);
  } catch (const core::JsonInputError& e) {
    throw ProtocolError("not a WebDriver response (HTTP " + std::to_string(http_status) + ", " + e.what() +
                        "): " + body_excerpt(body));
  }
  if (!doc.is_object() || !doc.contains("value")) {
    throw ProtocolError("not a WebDriver response (HTTP " + std::to_string(http_status) + "): " + body_excerpt(body));
  }
  json& value = doc["value"];
  const bool success = http_status >= 200 && http_status < 300;
  if (!success) {
    // W3C errors come with a 4xx/5xx status; a success may well hold an
    // object with an "error" key (a script's result), so the status decides.
    auto err = value.is_object() ? value.find("error") : value.end();
    if (value.is_object() && err != value.end() && err->is_string()) {
      std::string error = err->get<std::string>();
      std::string message;
      if (auto m = value.find("message"); m != value.end() && m->is_string()) message = m->get<std::string>();
      const WdCode code = wd_code_from_string(error);
      throw WebDriverError(code, std::move(error), std::move(message), http_status);
    }
    throw ProtocolError("not a WebDriver error response (HTTP " + std::to_string(http_status) + "): " + body_excerpt(body));
  }
  return std::move(value);
}

// ---------------------------------------------------------------- service

DriverService::DriverService(std::string executable)
    : executable_(std::move(executable)) {}

DriverService::DriverService(std::unique_ptr<sys::HttpClient> http) : http_(std::move(http)) {}

// Made on first use: a driver launched early is spawned before the client's
// set-up, which then runs while the driver starts.
sys::HttpClient& DriverService::http() {
  if (!http_) http_ = sys::make_http_client();
  return *http_;
}

DriverService::~DriverService() {
  try {
    stop();
  } catch (...) {
  }
}

bool DriverService::started() const { return child_ != nullptr && port_ != 0; }

std::string DriverService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void DriverService::spawn() {
  child_ = sys::start_child({executable_, "--port=0"});
  launched_at_ = Clock::now();
  // Leased from the start: a run killed while it waits (for its session
  // lock, say) leaves a driver that a later run's clean-up can end.
  lease_driver(child_->pid());
}

void DriverService::drop_child() {
  if (!child_) return;
  child_->kill();
  release_driver(child_->pid());
  child_.reset();
  port_ = 0;
}

void DriverService::launch() {
  if (child_) return;
  try {
    spawn();
  } catch (const std::exception&) {
  }
}

void DriverService::start() {
  if (started()) {
    if (child_->running()) return;
    // The driver died since: start a new one.
    drop_child();
  }
  // A driver launched ahead is waited for, unless it has already ended.
  if (child_ && !child_->running()) drop_child();
  port_ = 0;
  const std::string who = "ChromeDriver (" + executable_ + ")";
  if (!child_) {
    try {
      spawn();
    } catch (const std::exception& e) {
      throw Error(who + " could not be started: " + e.what());
    }
  }
  // A driver launched long ago (the run waited for its session lock) still
  // gets a moment for its port line and status.
  const auto deadline = std::max(launched_at_ + kStartTimeout, Clock::now() + milliseconds{2000});
  auto fail = [&](const std::string& why) {
    drop_child();
    throw Error(who + " " + why);
  };

  // 1. The line with the port: "ChromeDriver was started successfully on port N."
  std::string last_line;
  const std::string marker = "started successfully on port ";
  while (port_ == 0) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) fail("did not report its port within 10 s" + (last_line.empty() ? std::string() : "; it printed: " + last_line));
    auto line = child_->read_line(left);
    if (!line) {
      if (!child_->running()) {
        std::string status = child_->status_text();
        fail((status.empty() ? std::string("exited") : status) + " before it was ready" +
             (last_line.empty() ? std::string() : "; it printed: " + last_line));
      }
      continue;  // the wait ran out: the loop reports it
    }
    if (!line->empty()) last_line = *line;
    auto pos = line->find(marker);
    if (pos == std::string::npos) continue;
    int port = 0;
    size_t i = pos + marker.size();
    while (i < line->size() && std::isdigit(static_cast<unsigned char>((*line)[i])) && port < 70000)
      port = port * 10 + ((*line)[i++] - '0');
    if (port <= 0 || port > 65535) fail("reported an unusable port: " + *line);
    port_ = port;
  }

  // 2. Ready on /status.
  std::string last_problem;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) fail("did not become ready within 10 s" + (last_problem.empty() ? std::string() : ": " + last_problem));
    auto started_at = Clock::now();
    try {
      sys::HttpRequest request;
      request.url = base_url() + "/status";
      request.connect_timeout = std::min(left, milliseconds{1000});
      request.timeout = std::min(left, milliseconds{2000});
      auto response = http().send(request);
      json value = decode_response(response.status, response.body);
      if (value.is_object() && value.value("ready", false)) {
        // Marks it as a live run's, so other runs' clean-ups leave it alone.
        return;
      }
      last_problem = "status says not ready: " + body_excerpt(response.body);
    } catch (const std::exception& e) {
      last_problem = e.what();
    }
    if (!child_->running()) {
      std::string status = child_->status_text();
      fail((status.empty() ? std::string("exited") : status) + " before it was ready; " + last_problem);
    }
    auto spent = Clock::now() - started_at;
    if (spent < milliseconds{25}) std::this_thread::sleep_for(milliseconds{25} - spent);
  }
}

void DriverService::drain_output() {
  if (!child_) return;
  while (child_->read_line(milliseconds{0})) {
  }
}

void DriverService::stop() {
  if (!child_) return;
  auto child = std::move(child_);
  port_ = 0;
  child->kill();
  release_driver(child->pid());
}

// ---------------------------------------------------------------- element

json Element::to_json() const { return json{{kElementKey, id_}}; }

bool Element::is_displayed() { return bool_from(session_->element_command("GET", id_, "displayed"), "displayed"); }
bool Element::is_enabled() { return bool_from(session_->element_command("GET", id_, "enabled"), "enabled"); }
void Element::click() {
  json point = session_->execute_script(kClickPointScript, json::array({to_json()}));
  const auto coordinate = [](const json& v) {
    return v.is_number_integer() && core::json_whole_number(v, -1000000, 1000000).has_value();
  };
  bool is_point = point.is_array() && point.size() == 2 && coordinate(point[0]) && coordinate(point[1]);
  bool is_error = point.is_array() && point.size() == 2 && point[0].is_string() && point[1].is_string();
  if (!is_point && !is_error) throw ProtocolError("unexpected answer of the click script: " + body_excerpt(dump(point)));
  if (is_error) {
    std::string error = point[0].get<std::string>();
    throw WebDriverError(wd_code_from_string(error), error, point[1].get<std::string>(), 400);
  }
  session_->perform(Actions().move_to(point[0].get<int>(), point[1].get<int>()).click());
}

void Element::send_key(Key key) { send_keys(Actions().press(key)); }

void Element::send_keys(const Actions& keys) {
  json focused = session_->execute_script(kFocusScript, json::array({to_json()}));
  if (focused != json(true))
    throw WebDriverError(WdCode::ElementNotInteractable, "element not interactable", "element cannot take the keyboard focus", 400);
  session_->perform(keys);
}
void Element::send_keys(const std::string& text) {
  session_->element_command("POST", id_, "value", json{{"text", text}});
}

std::string Element::text() { return string_from(session_->element_command("GET", id_, "text"), "text"); }

std::string Element::tag_name() {
  std::string name = string_from(session_->element_command("GET", id_, "name"), "tag name");
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::string Element::screenshot_png() {
  return base64_decode(string_from(session_->element_command("GET", id_, "screenshot"), "screenshot"));
}

// ---------------------------------------------------------------- actions

void Actions::add_key(json action) {
  keys_.push_back(std::move(action));
  pointer_.push_back(pause_action());
}

void Actions::add_pointer(json action) {
  pointer_.push_back(std::move(action));
  keys_.push_back(pause_action());
}

Actions& Actions::move_to(const Element& element) {
  add_pointer(json{{"type", "pointerMove"}, {"duration", 0}, {"origin", element.to_json()}, {"x", 0}, {"y", 0}});
  return *this;
}

Actions& Actions::move_to(int x, int y) {
  add_pointer(json{{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", x}, {"y", y}});
  return *this;
}

Actions& Actions::click() {
  add_pointer(json{{"type", "pointerDown"}, {"button", 0}});
  add_pointer(json{{"type", "pointerUp"}, {"button", 0}});
  return *this;
}

Actions& Actions::key_down(Key key) {
  add_key(key_action("keyDown", key_chars(key)));
  return *this;
}

Actions& Actions::key_up(Key key) {
  add_key(key_action("keyUp", key_chars(key)));
  return *this;
}

Actions& Actions::press(Key key) { return key_down(key).key_up(key); }

Actions& Actions::type(std::string_view utf8_text) {
  for (const auto& cp : code_points(utf8_text)) {
    add_key(key_action("keyDown", cp));
    add_key(key_action("keyUp", cp));
  }
  return *this;
}

json Actions::to_json() const {
  return json{{"actions", json::array({
                              json{{"type", "key"}, {"id", "keyboard"}, {"actions", keys_}},
                              json{{"type", "pointer"},
                                   {"id", "mouse"},
                                   {"parameters", {{"pointerType", "mouse"}}},
                                   {"actions", pointer_}},
                          })}};
}

// ---------------------------------------------------------------- session

std::unique_ptr<Session> Session::attach(DriverService& service, int debugger_port, PageLoadStrategy strategy) {
  service.start();
  json capabilities = {
      {"alwaysMatch",
       {{"browserName", "chrome"},
        {"pageLoadStrategy", strategy == PageLoadStrategy::None ? "none" : "normal"},
        {"goog:chromeOptions", {{"debuggerAddress", "127.0.0.1:" + std::to_string(debugger_port)}}},
        // The tool never reads the page's console: ChromeDriver need not
        // collect it.
        {"goog:loggingPrefs", {{"browser", "OFF"}}}}}};
  json value = service_command(service, "POST", "/session", json{{"capabilities", capabilities}},
                               kCommandTimeout + kAttachExtra);
  if (!value.is_object() || !value.contains("sessionId") || !value["sessionId"].is_string())
    throw ProtocolError("new session answer without a session id: " + body_excerpt(dump(value)));
  return std::make_unique<Session>(service, value["sessionId"].get<std::string>());
}

Session::Session(DriverService& service, std::string id) : service_(service), id_(std::move(id)) {}

json Session::command(const std::string& method, const std::string& path, const json& body, milliseconds extra) {
  return service_command(service_, method, "/session/" + id_ + path, body, kCommandTimeout + extra);
}

json Session::element_command(const std::string& method, const std::string& element_id, const std::string& what,
                              const json& body) {
  return command(method, "/element/" + element_id + "/" + what, body);
}

std::string Session::current_url() { return string_from(command("GET", "/url"), "current URL"); }

std::vector<std::string> Session::window_handles() {
  json value = command("GET", "/window/handles");
  if (!value.is_array()) throw ProtocolError("expected a list of window handles, got " + body_excerpt(dump(value)));
  std::vector<std::string> handles;
  for (const auto& h : value) handles.push_back(string_from(h, "window handle"));
  return handles;
}

void Session::switch_to_window(const std::string& handle) { command("POST", "/window", json{{"handle", handle}}); }

void Session::navigate(const std::string& url) { command("POST", "/url", json{{"url", url}}, page_load_timeout_); }

void Session::set_window_size(int width, int height) {
  command("POST", "/window/rect", json{{"width", width}, {"height", height}});
}

void Session::set_page_load_timeout(milliseconds timeout) {
  command("POST", "/timeouts", json{{"pageLoad", timeout.count()}});
  page_load_timeout_ = timeout;
}

std::string Session::page_source() { return string_from(command("GET", "/source"), "page source"); }

Element Session::element_of(const json& reference) { return element_from(this, reference); }

Element Session::active_element() { return element_from(this, command("GET", "/element/active")); }

std::string Session::screenshot_png() { return base64_decode(string_from(command("GET", "/screenshot"), "screenshot")); }

void Session::save_screenshot(const std::string& path) { sys::write_file_atomic(sys::u8path(path), screenshot_png()); }

Element Session::find_element(const std::string& xpath) {
  return element_from(this, command("POST", "/element", json{{"using", "xpath"}, {"value", xpath}}));
}

std::vector<Element> Session::find_elements(const std::string& xpath) {
  json value = command("POST", "/elements", json{{"using", "xpath"}, {"value", xpath}});
  if (!value.is_array()) throw ProtocolError("expected a list of elements, got " + body_excerpt(dump(value)));
  std::vector<Element> out;
  out.reserve(value.size());
  for (const auto& v : value) out.push_back(element_from(this, v));
  return out;
}

namespace {

// ChromeDriver's script timeout, which the tool leaves at its default: a
// script's command may take that long beyond an ordinary one.
constexpr milliseconds kScriptTimeout{30000};

// Scripts a run sends again and again (a wait's poll; the page prelude
// before every script) are kept as JSON text: escaping a few kilobytes of
// script cost more of the tool's time than all else a command does.
constexpr std::size_t kScriptTextsKept = 32;

}  // namespace

std::string Session::script_body(const std::string& script, const json& args) {
  auto kept = script_texts_.find(script);
  if (kept == script_texts_.end()) {
    if (script_texts_.size() >= kScriptTextsKept) script_texts_.clear();
    kept = script_texts_.emplace(script, dump(json(script))).first;
  }
  const json arguments = args.is_null() ? json::array() : args.is_array() ? args : json::array({args});
  // As json{{"script", ...}, {"args", ...}}.dump() writes it: keys in order.
  return "{\"args\":" + dump(arguments) + ",\"script\":" + kept->second + "}";
}

json Session::execute_script(const std::string& script, const json& args) {
  return service_command_text(service_, "POST", "/session/" + id_ + "/execute/sync", script_body(script, args),
                              kCommandTimeout + kScriptTimeout);
}

json Session::execute_async_script(const std::string& script, const json& args) {
  return service_command_text(service_, "POST", "/session/" + id_ + "/execute/async", script_body(script, args),
                              kCommandTimeout + kScriptTimeout);
}

void Session::perform(const Actions& actions) { command("POST", "/actions", actions.to_json()); }

void Session::quit() {
  try {
    service_command(service_, "DELETE", "/session/" + id_, nullptr, kCommandTimeout);
  } catch (...) {
    try {
      service_.stop();
    } catch (...) {
    }
    throw;
  }
  service_.stop();
}

}  // namespace quillomat::webdriver
