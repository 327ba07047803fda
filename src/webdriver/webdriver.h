#pragma once
// webdriver/: the W3C WebDriver client: the ChromeDriver service and its
// leases, sessions, elements, actions, the error table and waits.
//
// A W3C WebDriver client for ChromeDriver: the driver service, the attached
// session and its elements, action sequences and waits.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "webdriver/errors.h"
#include "sys/http.h"

namespace quillomat::sys {
class ChildProcess;
}

namespace quillomat::webdriver {

using json = nlohmann::json;

enum class Key { Enter, Escape, Backspace, Control };

// The key's WebDriver character (U+E007 Enter, U+E00C Escape, U+E003
// Backspace, U+E009 Control) as UTF-8.
std::string key_chars(Key key);

// Decodes a WebDriver HTTP response in one place: the "value" of a success,
// or a WebDriverError with its W3C code; a body that is not WebDriver's JSON
// is a ProtocolError.
json decode_response(long http_status, std::string_view body);

// The ChromeDriver process. It starts on a port of its own choosing
// (--port=0) and reports the port on its standard output.
class DriverService {
 public:
  explicit DriverService(std::string executable);
  // A service that starts no process and sends its commands through
  // `http`: a stand-in for the driver answers them.
  explicit DriverService(std::unique_ptr<sys::HttpClient> http);
  ~DriverService();  // stops the process quietly
  DriverService(const DriverService&) = delete;
  DriverService& operator=(const DriverService&) = delete;

  const std::string& executable() const { return executable_; }
  // Spawns the process without waiting for it, so that its start-up
  // overlaps with other work; start() then waits for it. A failure to spawn
  // is left for start() to report.
  void launch();
  // Idempotent. Throws Error naming the cause when the driver cannot start or
  // does not answer on its status endpoint within a bounded wait; a driver
  // that failed is always reaped.
  void start();
  bool started() const;
  // Ends the process and reaps it. Throws SysError if that fails.
  void stop();
  // "http://127.0.0.1:{port}" once started.
  std::string base_url() const;
  sys::HttpClient& http();
  // Discards what the driver has printed since the last call, without
  // waiting, so that its output pipe never fills up; called before every
  // command.
  void drain_output();

 private:
  void spawn();       // starts and leases the process
  void drop_child();  // kills and releases it

  std::string executable_;
  std::unique_ptr<sys::ChildProcess> child_;
  std::chrono::steady_clock::time_point launched_at_{};
  int port_ = 0;
  std::unique_ptr<sys::HttpClient> http_;
};

enum class PageLoadStrategy { Normal, None };

class Session;
class Actions;

class Element {
 public:
  Element(Session* session, std::string id) : session_(session), id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  // The W3C web element reference, for script arguments.
  json to_json() const;

  bool is_displayed();
  bool is_enabled();
  // Fails with ElementNotInteractable or ElementClickIntercepted as
  // WebDriver's element click would; stale elements as always.
  void click();
  // Focuses the element (unless it has the focus) and presses the key there.
  void send_key(Key key);
  // The same with a whole sequence of key actions.
  void send_keys(const Actions& keys);
  // WebDriver's Element Send Keys. On a file input, `text` is the absolute
  // path of the file to select, which the driver hands to the browser.
  void send_keys(const std::string& text);
  std::string text();
  std::string tag_name();  // lower case
  std::string screenshot_png();  // PNG bytes of the element alone

 private:
  Session* session_;
  std::string id_;
};

// One action sequence of a pointer and a keyboard, performed together; each
// step takes one tick, in the order added.
class Actions {
 public:
  Actions& move_to(const Element& element);
  // A point of the viewport, in CSS pixels.
  Actions& move_to(int x, int y);
  Actions& click();
  Actions& key_down(Key key);
  Actions& key_up(Key key);
  Actions& press(Key key);
  // Each code point pressed and released in turn.
  Actions& type(std::string_view utf8_text);
  json to_json() const;

 private:
  void add_key(json action);
  void add_pointer(json action);
  json keys_ = json::array();
  json pointer_ = json::array();
};

class Session {
 public:
  // Attaches to the Chrome whose debugger listens on 127.0.0.1:debugger_port
  // (ChromeDriver starts no browser). Starts the service if needed.
  static std::unique_ptr<Session> attach(DriverService& service, int debugger_port,
                                         PageLoadStrategy strategy);
  Session(DriverService& service, std::string id);

  const std::string& id() const { return id_; }
  DriverService& service() { return service_; }

  std::string current_url();
  std::vector<std::string> window_handles();
  void switch_to_window(const std::string& handle);
  // Fails with WebDriverError(Timeout) once the page-load timeout passes.
  void navigate(const std::string& url);
  void set_window_size(int width, int height);
  void set_page_load_timeout(std::chrono::milliseconds timeout);
  std::string page_source();
  Element active_element();
  // The element that a script returned; ProtocolError if `reference` is no
  // web element reference.
  Element element_of(const json& reference);
  std::string screenshot_png();
  // Writes the page's screenshot as a PNG file (whole, then renamed).
  void save_screenshot(const std::string& path);

  // First match in document order; WebDriverError(NoSuchElement) if none.
  Element find_element(const std::string& xpath);
  std::vector<Element> find_elements(const std::string& xpath);

  // Synchronous script; elements in `args` arrive as DOM elements.
  json execute_script(const std::string& script, const json& args);
  // Asynchronous script: it answers by calling its last argument, within
  // the session's script timeout.
  json execute_async_script(const std::string& script, const json& args);
  void perform(const Actions& actions);

  // Deletes the session, then stops the service. The browser of an attached
  // session keeps running.
  void quit();

  // One command; `path` is relative to the session ("/url" is
  // /session/{id}/url). A POST without a body sends {}. The read timeout is
  // the tool's own bound plus `extra`; running out of it is a transport
  // failure (sys::HttpError, Timeout), not a WebDriverError.
  json command(const std::string& method, const std::string& path, const json& body = nullptr,
               std::chrono::milliseconds extra = std::chrono::milliseconds{0});

 private:
  friend class Element;
  json element_command(const std::string& method, const std::string& element_id,
                       const std::string& what, const json& body = nullptr);
  std::string script_body(const std::string& script, const json& args);

  DriverService& service_;
  std::string id_;
  std::chrono::milliseconds page_load_timeout_{300000};
  std::map<std::string, std::string, std::less<>> script_texts_;  // script -> its JSON text
};

// The bound of an ordinary command, generous next to its work.
inline constexpr std::chrono::milliseconds kCommandTimeout{30000};
// Polling interval of every wait.
inline constexpr std::chrono::milliseconds kPollInterval{50};

}  // namespace quillomat::webdriver
