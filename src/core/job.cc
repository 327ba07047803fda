/*
 * Names job kinds and settles each job's single kind from its normalised fields, which it moves
 * into the job.
 */
#include "core/job.h"

#include <utility>

namespace quillomat {

const char* job_kind_name(Job::Kind kind) {
  switch (kind) {
    case Job::Kind::Initialise: return "initialise";
    case Job::Kind::LinkByCode: return "link_by_code";
    case Job::Kind::CheckNumber: return "check_number";
    case Job::Kind::SendText: return "text";
    case Job::Kind::SendFile: return "file";
    case Job::Kind::CheckPage: return "check_page";
    case Job::Kind::DeliveryOf: return "delivery_of";
  }
  // Reached only for a value outside the enumerators.
  return "initialise";
}

// The first test that holds decides: delivery_of, check_page, link_phone, no phone or group
// (Initialise), file, text, else CheckNumber. So phone, text and file give SendFile, and text
// without a phone or group gives Initialise.
Job job_from(JobFields fields) {
  Job job;
  job.phone = std::move(fields.phone);
  job.group = std::move(fields.group);
  job.text = std::move(fields.text);
  job.file = std::move(fields.file);
  job.key = std::move(fields.key);
  job.link_phone = std::move(fields.link_phone);
  if (!fields.delivery_of.empty()) {
    job.kind = Job::Kind::DeliveryOf;
    job.keys = std::move(fields.delivery_of);
  } else if (fields.check_page) {
    job.kind = Job::Kind::CheckPage;
  } else if (!job.link_phone.empty()) {
    job.kind = Job::Kind::LinkByCode;
  } else if (job.phone.empty() && job.group.empty()) {
    job.kind = Job::Kind::Initialise;
  } else if (!job.file.empty()) {
    job.kind = Job::Kind::SendFile;
  } else if (!job.text.empty()) {
    job.kind = Job::Kind::SendText;
  } else {
    job.kind = Job::Kind::CheckNumber;
  }
  return job;
}

}  // namespace quillomat
