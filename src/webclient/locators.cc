#include "webclient/locators.h"

namespace quillomat::webclient {

std::string join_alternatives(std::initializer_list<std::string_view> alternatives) {
  std::string out;
  for (std::string_view alt : alternatives) {
    if (!out.empty()) out += " | ";
    out += alt;
  }
  return out;
}

const std::string& msg_xpath() {
  static const std::string x = join_alternatives({
      R"(//div[@data-testid="conversation-compose-box-input"])",
      R"(//footer//div[@contenteditable="true"])",
  });
  return x;
}

const std::string& search_xpath() {
  static const std::string x = join_alternatives({
      R"(//input[@type="text"])",
      R"(//input[@role="textbox"])",
      R"(//input[@aria-label="Search or start a new chat"])",
      R"(//div[@id="side"]//div[@contenteditable="true"])",
  });
  return x;
}

const std::string& rows_xpath() {
  static const std::string x = join_alternatives({
      R"(//div[@id="pane-side"]//div[@role="row"])",
      R"(//div[@id="side"]//div[@role="row"])",
      R"(//div[@data-testid="chat-list"]//div[@role="row"])",
      R"(//div[@data-testid="chat-list-item"])",
  });
  return x;
}

// Items 5 and 10 carry the typographic apostrophe U+2019 the client renders.
const std::string& invalid_xpath() {
  static const std::string x = join_alternatives({
      R"(//*[contains(text(), 'Phone number shared via url is invalid')])",
      R"(//*[contains(text(), 'Phone number shared via URL is invalid')])",
      R"(//*[contains(text(), 'is not on WhatsApp')])",
      R"(//*[contains(text(), "isn't on WhatsApp")])",
      "//*[contains(text(), 'isn\u2019t on WhatsApp')]",
      R"(//*[contains(., 'Phone number shared via url is invalid')])",
      R"(//*[contains(., 'Phone number shared via URL is invalid')])",
      R"(//*[contains(., 'is not on WhatsApp')])",
      R"(//*[contains(., "isn't on WhatsApp")])",
      "//*[contains(., 'isn\u2019t on WhatsApp')]",
      R"(//*[contains(., 'not on WhatsApp')])",
      R"(//*[@data-animate-invalid-number='true'])",
  });
  return x;
}

const std::string& ok_btn_xpath() {
  static const std::string x = join_alternatives({
      R"(//div[@role="button"][contains(., "OK") or contains(., "Ok") or contains(., "Close") or contains(., "Okay")])",
      R"(//button[contains(., "OK") or contains(., "Ok") or contains(., "Close") or contains(., "Okay")])",
  });
  return x;
}

const std::string& send_xpath() {
  static const std::string x = join_alternatives({
      R"(//*[@data-icon="send"])",
      R"(//*[@data-testid="send"])",
      R"(//*[@aria-label="Send"])",
      R"(//*[contains(@data-icon, "send")])",
      R"(//*[contains(@data-testid, "send")])",
      R"(//*[contains(@aria-label, "send")])",
      R"(//*[contains(@aria-label, "Send")])",
      R"(//button[contains(., "Send")])",
      R"(//div[@role="button"][contains(., "Send")])",
  });
  return x;
}

const std::string& caption_xpath() {
  static const std::string x = join_alternatives({
      R"(//div[@data-testid="media-editor-caption-input"])",
      R"(//div[contains(@class, "lexical-rich-text-input")]//div[@contenteditable="true"])",
      R"(//div[@aria-label="Add a caption"])",
      R"(//div[@placeholder="Add a caption"])",
  });
  return x;
}

const std::string& outgoing_xpath() {
  static const std::string x = join_alternatives({
      outgoing_bubble_xpath(),
      R"(//div[descendant::*[contains(@data-testid, 'msg-check') or contains(@data-testid, 'msg-dblcheck')]])",
  });
  return x;
}

const std::string& outgoing_bubble_xpath() {
  static const std::string x = join_alternatives({
      R"(//div[contains(@class, 'message-out')])",
      R"(//div[@data-testid='msg-container' and descendant::*[@data-testid='tail-out']])",
  });
  return x;
}

const std::string& canvas_xpath() {
  static const std::string x = "//canvas";
  return x;
}

const std::string& chat_header_xpath() {
  static const std::string x = join_alternatives({
      R"(//div[@id="main"]//header)",
      R"(//*[@data-testid="conversation-header"])",
  });
  return x;
}

const std::string& messages_xpath() {
  static const std::string x = join_alternatives({
      R"(//div[contains(@class, 'message-in')])",
      R"(//div[contains(@class, 'message-out')])",
      R"(//div[@data-testid='msg-container'])",
  });
  return x;
}

const std::string& combined_xpath() {
  static const std::string x =
      join_alternatives({msg_xpath(), canvas_xpath(), invalid_xpath(), search_xpath()});
  return x;
}

const std::string& login_done_xpath() {
  static const std::string x = join_alternatives({msg_xpath(), invalid_xpath(), search_xpath()});
  return x;
}

const std::string& dispatch_wait_xpath() {
  static const std::string x = join_alternatives({msg_xpath(), invalid_xpath()});
  return x;
}

const std::string& status_xpath() {
  static const std::string x =
      "(" + outgoing_xpath() +
      ")[last()]//*[contains(@aria-label, 'Sent') or contains(@aria-label, 'Delivered') or "
      "contains(@aria-label, 'Read') or contains(@aria-label, 'sent') or contains(@aria-label, "
      "'delivered') or contains(@aria-label, 'read') or @data-testid='msg-check' or "
      "@data-testid='msg-dblcheck' or @data-testid='msg-dblcheck-ack' or contains(@data-testid, "
      "'msg-check') or contains(@data-testid, 'msg-dblcheck')]";
  return x;
}

}  // namespace quillomat::webclient
