#pragma once
// The one job a run does, decided once from the command line: nothing
// further down tells the kind of job from which fields are empty.

#include <string>
#include <vector>

namespace quillomat {

struct Job {
  enum class Kind {
    Initialise,   // log the session in; nothing is sent
    CheckNumber,  // does the number's chat open? nothing is sent
    SendText,
    SendFile,     // with `text` as its caption
    CheckPage,    // the page against the locators; `phone` opens a chat first
    Close,        // end the session's browser
    DeliveryOf,   // the delivery level of each of `keys`' messages now; nothing is sent
  };
  Kind kind = Kind::Initialise;
  std::string phone;  // the digits used; empty for none
  // A group's chat, by its name (normalised), in place of a number's;
  // empty for none.
  std::string group;
  std::string text;   // unescaped
  std::string file;
  std::string key;    // the idempotency key; empty for none
  // An initialise job's account number (digits), linked by a pairing code
  // instead of the QR code; empty for the QR code.
  std::string link_phone;
  std::vector<std::string> keys;  // DeliveryOf: the keys asked for, in order

  bool sends() const { return kind == Kind::SendText || kind == Kind::SendFile; }
  // Whether the job opens the number's (or the group's) chat.
  bool opens_chat() const {
    return (!phone.empty() || !group.empty()) && kind != Kind::Initialise && kind != Kind::Close;
  }
};

const char* job_kind_name(Job::Kind kind);

}  // namespace quillomat
