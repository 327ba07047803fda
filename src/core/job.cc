#include "core/job.h"

namespace quillomat {

const char* job_kind_name(Job::Kind kind) {
  switch (kind) {
    case Job::Kind::Initialise: return "initialise";
    case Job::Kind::CheckNumber: return "check_number";
    case Job::Kind::SendText: return "text";
    case Job::Kind::SendFile: return "file";
    case Job::Kind::CheckPage: return "check_page";
    case Job::Kind::Close: return "close";
    case Job::Kind::DeliveryOf: return "delivery_of";
    case Job::Kind::Inbox: return "inbox";
    case Job::Kind::InboxAck: return "inbox_ack";
  }
  return "initialise";
}

}  // namespace quillomat
