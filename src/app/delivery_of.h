#pragma once
// A run that asks what became of keyed messages (--delivery-of, or a jobs
// file's delivery_of job): the keys grouped by their chat, each chat opened
// once, one `delivery` event per key. Nothing is sent.

#include <functional>
#include <vector>

#include "core/job.h"
#include "core/send_journal.h"
#include "core/status.h"
#include "webclient/delivery_levels.h"

namespace quillomat {

// For each chat of `job`'s keys, in the order the keys first name it,
// `run_chat` is given a DeliveryOf job with that chat's phone and keys (the
// caller runs its steps). Keys the journal lacks are `unknown_key` without
// a chat. A chat whose steps decide the outcome (the session is logged out,
// the number is invalid) ends the run there: the keys left are `unknown`,
// saying so. Otherwise the outcome is `checked`. Returns every key's answer.
std::vector<webclient::KeyLevel> run_delivery_of(status::Run& st, const Job& job, const SendJournal& journal,
                                                 const std::function<void(const Job& chat_job,
                                                                          std::vector<webclient::KeyLevel>& levels)>&
                                                     run_chat);

}  // namespace quillomat
