#pragma once
// What a look into the chat for a message tells: the page's answer to the
// search of the latest outgoing messages, judged for the message.

#include "core/job.h"
#include "webclient/send_status.h"
#include "webdriver/webdriver.h"

namespace quillomat::webclient {

// `found` is the search's answer, {found, textless, unknown_shape}:
// whether a message shows one of the texts looked for, how many show no
// text at all, and whether outgoing messages show but none as a bubble of
// its own. Anything else cannot tell.
SentLookup judge_lookup(const Job& job, const webdriver::json& found);

}  // namespace quillomat::webclient
