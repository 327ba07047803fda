#include "webdriver/wait.h"

#include <sstream>

namespace quillomat::webdriver {
namespace {

// One lookup of the first match; "no such element" reaches wait_until, which
// counts it as not yet. (find_element rather than find_elements: a locator
// that matches hundreds of bubbles need not ship them all.)
std::optional<Element> first_match(Session& session, const std::string& xpath) { return session.find_element(xpath); }

}  // namespace

std::string wait_timeout_message(double seconds, const std::string& what) {
  std::ostringstream out;
  out << "timed out after " << seconds << " s waiting for " << what;
  return out.str();
}

Element wait_present(Session& session, const std::string& xpath, double seconds) {
  return wait_until(seconds, "presence of element " + xpath, [&] { return first_match(session, xpath); });
}

Element wait_visible(Session& session, const std::string& xpath, double seconds) {
  return wait_until(seconds, "visibility of element " + xpath, [&]() -> std::optional<Element> {
    auto element = first_match(session, xpath);
    if (!element) return std::nullopt;
    try {
      if (element->is_displayed()) return element;
    } catch (const WebDriverError& e) {
      if (e.code() != WdCode::StaleElementReference) throw;
    }
    return std::nullopt;
  });
}

Element wait_clickable(Session& session, const std::string& xpath, double seconds) {
  return wait_until(seconds, "element " + xpath + " to be clickable", [&]() -> std::optional<Element> {
    auto element = first_match(session, xpath);
    if (!element) return std::nullopt;
    try {
      if (element->is_displayed() && element->is_enabled()) return element;
    } catch (const WebDriverError& e) {
      if (e.code() != WdCode::StaleElementReference) throw;
    }
    return std::nullopt;
  });
}

}  // namespace quillomat::webdriver
