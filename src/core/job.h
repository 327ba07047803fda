#pragma once
// One job of a run, decided once from its fields (the command line's or a
// jobs line's): nothing further down tells the kind of job from which
// fields are empty.

#include <string>
#include <vector>

namespace quillomat {

struct Job {
  enum class Kind {
    Initialise,   // log the session in (by the QR code); nothing is sent
    LinkByCode,   // log the session in by a pairing code for `link_phone`; nothing is sent
    CheckNumber,  // does the number's chat open? nothing is sent
    SendText,
    SendFile,     // with `text` as its caption
    CheckPage,    // the page against the locators; `phone` opens a chat first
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
  // A LinkByCode job's account number (digits).
  std::string link_phone;
  std::vector<std::string> keys;  // DeliveryOf: the keys asked for, in order

  bool sends() const { return kind == Kind::SendText || kind == Kind::SendFile; }
  // A job that ends once the session is logged in.
  bool logs_in_only() const { return kind == Kind::Initialise || kind == Kind::LinkByCode; }
  // Whether the job opens the number's (or the group's) chat.
  bool opens_chat() const { return (!phone.empty() || !group.empty()) && !logs_in_only(); }
};

const char* job_kind_name(Job::Kind kind);

// What a job is asked with, normalised: digits for numbers, the text as it
// is to be sent.
struct JobFields {
  std::string phone;
  std::string group;
  std::string text;
  std::string file;
  std::string key;
  std::string link_phone;
  bool check_page = false;
  std::vector<std::string> delivery_of;
};

// The job the fields ask for, its kind included: a text or file without a
// number to send it to leaves an initialise job.
Job job_from(JobFields fields);

}  // namespace quillomat
