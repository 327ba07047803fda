#pragma once
// Every XPath the tool uses on the web client's page. Each locator is a union
// of alternatives (test ids, ARIA labels, classes, placeholders, texts in
// several wordings) because the client changes its markup without notice.
// A union's matches come back in document order, whichever alternative hit.

#include <initializer_list>
#include <string>
#include <string_view>

namespace quillomat::webclient {

// The alternatives joined by " | ", in the order given.
std::string join_alternatives(std::initializer_list<std::string_view> alternatives);

const std::string& msg_xpath();       // the composer of the open chat
const std::string& search_xpath();    // the chat list's search box
const std::string& rows_xpath();      // the rows of the chat list
const std::string& invalid_xpath();   // an invalid / unregistered number notice
const std::string& ok_btn_xpath();    // buttons that close a popup
const std::string& send_xpath();      // the media preview's send button
const std::string& caption_xpath();   // the media preview's caption input
const std::string& outgoing_xpath();  // outgoing message bubbles
// Its alternatives that match one message each; the last one also matches
// the containers around a status mark.
const std::string& outgoing_bubble_xpath();
const std::string& canvas_xpath();    // the login QR code
const std::string& chat_header_xpath();  // the open chat's header, which names it
// Every message of the open chat, incoming or outgoing.
const std::string& messages_xpath();

// The login states: composer, QR canvas, invalid notice, search box.
const std::string& combined_xpath();
// Anything that shows the QR page has gone: composer, notice, search box.
const std::string& login_done_xpath();
// What the dispatch waits for: composer or notice.
const std::string& dispatch_wait_xpath();
// A status mark inside the last outgoing bubble.
const std::string& status_xpath();

}  // namespace quillomat::webclient
