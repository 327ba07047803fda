#pragma once
// The pauses of a run: the moments the tool gives the page time before its
// next step, each named after what it leaves time for. One policy decides
// them all. The fixed one sleeps as long as each pause always has; the
// adaptive one waits, never longer, for what the pause leaves time for and
// goes on as after the sleep when that does not show. Only the time between
// the steps differs; the steps themselves are the same.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/settings.h"
#include "core/status.h"
#include "webdriver/webdriver.h"

namespace quillomat::webclient {

// Each pause has one entry in kPauses (pauses.cc): what it leaves time
// for, its name in the status stream, its length and its condition.
enum class Pause {
  TypedNumber,
  SearchEnter,
  RowClick,
  SearchBoxClick,
  ChatAddress,
  CanvasSettle,
  StaleRetry,
  ComposerClick,
  FileComposerClick,
  TextPaste,
  CaptionPaste,
  CaptionFallback,
  SendButtonCheck,
  DeliveryFallback,
  NothingSent,
};

const char* pause_name(Pause pause);
// How long the pause has always lasted; also the bound of its adaptive wait.
std::chrono::milliseconds pause_length(Pause pause);

// What a pause's condition looks at; each pause uses what its entry names.
struct PauseFor {
  std::optional<webdriver::Element> element;  // the box that takes the focus or the text
  std::string xpath;                          // StaleRetry: the element's locator
  std::string digits;                         // TypedNumber: the number typed
  std::string name;                           // SearchEnter, RowClick: what the row names
  webdriver::json before;                     // what Pauses::before read
  std::chrono::system_clock::time_point since{};  // ChatAddress: when the load was asked for
};

class Pauses {
 public:
  virtual ~Pauses() = default;
  // What the page shows before the step whose effect `pause` waits for, for
  // a condition that compares with it; null, and no read, when the policy
  // needs none.
  virtual webdriver::json before(webdriver::Session& driver, Pause pause) = 0;
  virtual void take(webdriver::Session& driver, Pause pause, const PauseFor& what) = 0;
};

// The policy of a run in `mode`; an adaptive one tells each wait in a
// `wait` event.
std::unique_ptr<Pauses> make_pauses(WaitMode mode, status::Run& st);

}  // namespace quillomat::webclient
