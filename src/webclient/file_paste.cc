/*
 * Adds a hidden file input by page script, gives it the file's path through Send Keys, then runs
 * the paste script on the input and the target. If Send Keys fails, the input is removed before
 * the error passes on; otherwise the paste script removes it.
 */
#include "webclient/file_paste.h"

#include "sys/fs.h"
#include "webclient/element_helpers.h"
#include "webclient/page_scripts.h"

namespace quillomat::webclient {

using webdriver::Element;
using webdriver::json;
using webdriver::Session;

namespace {

Element add_file_input(Session& driver) {
  const json made = driver.execute_script(JS_ADD_FILE_INPUT, json::array());
  // The add script answers with a string only when it failed; any other answer is read as the
  // element it added.
  if (made.is_string()) throw PageScriptError(made.get<std::string>());
  return driver.element_of(made);
}

void remove_file_input(Session& driver, const Element& input) {
  try {
    driver.execute_script(JS_REMOVE_ELEMENT, json::array({input.to_json()}));
  } catch (const std::exception&) {
    // Only a hidden, empty input stays behind.
  }
}

}  // namespace

void paste_file(Session& driver, const std::filesystem::path& file, const std::string& name,
                const std::string& content_type, const Element& target) {
  Element input = add_file_input(driver);
  try {
    input.send_keys(sys::path_text(file));
  } catch (const std::exception&) {
    remove_file_input(driver, input);
    throw;
  }
  // The script removes the input itself, whatever the paste did.
  run_checked_script(driver, JS_PASTE_FILE, json::array({input.to_json(), name, content_type, target.to_json()}));
}

}  // namespace quillomat::webclient
