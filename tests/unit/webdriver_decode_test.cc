// The WebDriver response decoder, the W3C error table, Base64 and the shape
// of action sequences.

#include <gtest/gtest.h>

#include <string>

#include "sys/http.h"
#include "webdriver/base64.h"
#include "webdriver/errors.h"
#include "webdriver/wait.h"
#include "webdriver/webdriver.h"

namespace quillomat::webdriver {
namespace {

// Which way decode_response should end for a recorded body: it returns the value, throws
// WebDriverError, or throws ProtocolError.
enum class Outcome { Value, WdError, Protocol };

// One recorded response: the status and body as the driver sent them, the expected outcome and,
// for errors, the expected code and a piece of text the message must contain. code is compared
// only for WdError, and what_contains only for the two throwing outcomes.
struct Recorded {
  const char* name;
  long status;
  const char* body;
  Outcome outcome;
  WdCode code = WdCode::UnknownError;
  const char* what_contains = "";
};

// Bodies as ChromeDriver 156 sends them (stack traces shortened).
const Recorded kBodies[] = {
    {"null value", 200, R"J({"value":null})J", Outcome::Value},
    {"element", 200, R"J({"value":{"element-6066-11e4-a52e-4f735466cecf":"f.9C.d.7-1"}})J", Outcome::Value},
    {"script result with error key", 200, R"J({"value":{"error":"mine"}})J", Outcome::Value},
    {"no such element", 404,
     R"J({"value":{"error":"no such element","message":"no such element: Unable to locate element: {\"method\":\"xpath\",\"selector\":\"//nope\"}\n  (Session info: chrome=156.0.8078.149)","stacktrace":"#0 0x55fa34946f0e \u003Cunknown>\n#1 0x55fa34257089 \u003Cunknown>\n"}})J",
     Outcome::WdError, WdCode::NoSuchElement,
     "no such element: Unable to locate element: {\"method\":\"xpath\",\"selector\":\"//nope\"}"},
    {"stale element", 404,
     R"J({"value":{"error":"stale element reference","message":"stale element reference: stale element not found in the current frame\n  (Session info: chrome=156.0.8078.149)","stacktrace":"#0 0x1\n"}})J",
     Outcome::WdError, WdCode::StaleElementReference, "stale element reference: stale element not found"},
    {"timeout", 500,
     R"J({"value":{"error":"timeout","message":"timeout: Timed out receiving message from renderer: 29.453\n  (Session info: chrome=156.0.8078.149)","stacktrace":""}})J",
     Outcome::WdError, WdCode::Timeout, "timeout: Timed out receiving message from renderer"},
    {"session not created", 500,
     R"J({"value":{"error":"session not created","message":"session not created: cannot connect to chrome at 127.0.0.1:1\nfrom chrome not reachable","stacktrace":"#0 0x1\n"}})J",
     Outcome::WdError, WdCode::SessionNotCreated,
     "session not created: cannot connect to chrome at 127.0.0.1:1; from chrome not reachable"},
    {"unknown error string", 500, R"J({"value":{"error":"frobnicated","message":"it broke"}})J", Outcome::WdError,
     WdCode::Unrecognized, "frobnicated: it broke"},
    {"html error page", 502, "<html><head><title>502 Bad Gateway</title></head>\n<body>nginx</body></html>",
     Outcome::Protocol, WdCode::UnknownError, "HTTP 502"},
    {"no value", 200, R"J({"sessionId":"abc","status":0})J", Outcome::Protocol, WdCode::UnknownError, "HTTP 200"},
    {"invalid json", 200, "{\"value\": [1, 2", Outcome::Protocol, WdCode::UnknownError, "{\"value\": [1, 2"},
    {"empty body", 500, "", Outcome::Protocol, WdCode::UnknownError, "HTTP 500"},
    {"error status without error", 500, R"J({"value":{"message":"x"}})J", Outcome::Protocol, WdCode::UnknownError,
     "HTTP 500"},
};

// Each body goes through decode_response once. A driver error must keep the useful text yet drop
// the session-info suffix, every newline and anything containing 0x, so stack frames and addresses
// are gone. The session-not-created case shows an inner newline becoming "; ":
// "...127.0.0.1:1\nfrom chrome" turns into "...127.0.0.1:1; from chrome".
TEST(DecodeResponse, RecordedBodies) {
  for (const auto& r : kBodies) {
    SCOPED_TRACE(r.name);
    // The outcome depends on the status as well as the body. A 200 whose value has an error key is
    // still a value. A 500 whose value lacks one is a protocol error, and so is a 200 with no
    // value member or with broken JSON.
    switch (r.outcome) {
      case Outcome::Value:
        EXPECT_NO_THROW(decode_response(r.status, r.body));
        break;
      case Outcome::WdError:
        try {
          decode_response(r.status, r.body);
          // This is reached only if decode_response returned. ADD_FAILURE records that and lets
          // the loop go on with the next body.
          ADD_FAILURE() << "no error";
        } catch (const WebDriverError& e) {
          EXPECT_EQ(e.code(), r.code);
          EXPECT_EQ(e.http_status(), r.status);
          EXPECT_NE(std::string(e.what()).find(r.what_contains), std::string::npos) << e.what();
          EXPECT_EQ(std::string(e.what()).find("Session info"), std::string::npos) << e.what();
          EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
          EXPECT_EQ(std::string(e.what()).find("0x"), std::string::npos) << e.what();
        }
        break;
      case Outcome::Protocol:
        try {
          decode_response(r.status, r.body);
          ADD_FAILURE() << "no error";
        } catch (const ProtocolError& e) {
          EXPECT_NE(std::string(e.what()).find(r.what_contains), std::string::npos) << e.what();
          EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
        }
        break;
    }
  }
}

// decode_response hands back the value member as it is: null, an element reference object keyed by
// the W3C element identifier, or a plain string.
TEST(DecodeResponse, Values) {
  EXPECT_TRUE(decode_response(200, R"J({"value":null})J").is_null());
  auto el = decode_response(200, R"J({"value":{"element-6066-11e4-a52e-4f735466cecf":"abc"}})J");
  EXPECT_EQ(el["element-6066-11e4-a52e-4f735466cecf"], "abc");
  EXPECT_EQ(decode_response(200, R"J({"value":"https://example.test/"})J"), "https://example.test/");
}

// The message is cut at its first newline, so "Stacktrace:" and the frames after it are dropped,
// while error_string keeps the W3C error text. Here what() is the message alone, because the
// message already starts with the error string.
TEST(DecodeResponse, ErrorKeepsMessageWithoutStacktrace) {
  try {
    decode_response(404, R"J({"value":{"error":"no such window","message":"no such window: target window already closed\nStacktrace:\n#0 0x1\n#1 0x2"}})J");
    FAIL();
  } catch (const WebDriverError& e) {
    EXPECT_EQ(e.error_string(), "no such window");
    EXPECT_EQ(e.message(), "no such window: target window already closed");
    EXPECT_STREQ(e.what(), "no such window: target window already closed");
    EXPECT_FALSE(is_stale(e));
    EXPECT_FALSE(is_timeout(e));
  }
}

// When the message does not begin with the error string, what() joins them as "error: message", as
// in "stale element reference: gone". With an empty message only "timeout" remains. is_timeout
// also accepts the WaitTimeout that the polling wait throws.
TEST(DecodeResponse, StaleAndTimeoutPredicates) {
  try {
    decode_response(404, R"J({"value":{"error":"stale element reference","message":"gone"}})J");
  } catch (const std::exception& e) {
    EXPECT_TRUE(is_stale(e));
    EXPECT_STREQ(e.what(), "stale element reference: gone");
  }
  try {
    decode_response(500, R"J({"value":{"error":"timeout","message":""}})J");
  } catch (const std::exception& e) {
    EXPECT_TRUE(is_timeout(e));
    EXPECT_STREQ(e.what(), "timeout");
  }
  EXPECT_TRUE(is_timeout(WaitTimeout("x")));
}

// Which failures leave the page beyond asking, decoded from the answers
// ChromeDriver gives when its browser or it itself is gone.
TEST(DecodeResponse, LostContact) {
  // One driver error and the LostContact verdict expected for it.
  struct Case {
    const char* name;
    long status;
    const char* body;
    LostContact lost;
  };
  // An invalid session id, a closed window and an unknown error whose message says chrome is not
  // reachable all count as the browser gone. Errors caused by a page script or a lookup do not.
  const Case cases[] = {
      {"session gone", 404, R"J({"value":{"error":"invalid session id","message":"session deleted"}})J",
       LostContact::BrowserGone},
      {"window closed", 404, R"J({"value":{"error":"no such window","message":"target window already closed"}})J",
       LostContact::BrowserGone},
      {"browser unreachable", 500,
       R"J({"value":{"error":"unknown error","message":"unknown error: chrome not reachable"}})J",
       LostContact::BrowserGone},
      {"a page's own error", 500, R"J({"value":{"error":"javascript error","message":"x is not defined"}})J",
       LostContact::No},
      {"no such element", 404, R"J({"value":{"error":"no such element","message":"no such element"}})J",
       LostContact::No},
      {"stale", 404, R"J({"value":{"error":"stale element reference","message":"gone"}})J", LostContact::No},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decode_response(c.status, c.body);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(lost_contact(e), c.lost);
    }
  }
  // Transport failures from sys::HttpError are told apart by kind. A read timeout means the
  // browser stopped answering, and a refused connection means the driver itself is gone. A
  // WaitTimeout is an ordinary failed wait.
  EXPECT_EQ(lost_contact(sys::HttpError(sys::HttpError::Kind::Timeout, "read timed out")), LostContact::BrowserFrozen);
  EXPECT_EQ(lost_contact(sys::HttpError(sys::HttpError::Kind::Connect, "refused")), LostContact::DriverGone);
  EXPECT_EQ(lost_contact(WaitTimeout("the composer")), LostContact::No);
}

// Every listed W3C error string must map to its own code and back to the same text. Matching is
// exact, so the same words in another case give Unrecognized.
TEST(WdCodes, TableRoundTrips) {
  const char* names[] = {"element click intercepted", "element not interactable", "insecure certificate",
                         "invalid argument", "invalid cookie domain", "invalid element state", "invalid selector",
                         "invalid session id", "javascript error", "move target out of bounds", "no such alert",
                         "no such cookie", "no such element", "no such frame", "no such shadow root",
                         "no such window", "script timeout", "session not created", "stale element reference",
                         "timeout", "unable to capture screen", "unable to set cookie", "unexpected alert open",
                         "unknown command", "unknown error", "unknown method", "unsupported operation",
                         "detached shadow root"};
  for (const char* n : names) {
    WdCode code = wd_code_from_string(n);
    EXPECT_NE(code, WdCode::Unrecognized) << n;
    EXPECT_STREQ(wd_code_name(code), n);
  }
  EXPECT_EQ(wd_code_from_string("No Such Element"), WdCode::Unrecognized);
  EXPECT_EQ(wd_code_from_string("no such element"), WdCode::NoSuchElement);
}

// key_chars must give the three-byte UTF-8 characters the W3C key table assigns to these keys;
// Actions sends them as keyDown and keyUp values.
TEST(Keys, W3CCodePoints) {
  EXPECT_EQ(key_chars(Key::Enter), "\xEE\x80\x87");
  EXPECT_EQ(key_chars(Key::Escape), "\xEE\x80\x8C");
  EXPECT_EQ(key_chars(Key::Backspace), "\xEE\x80\x83");
  EXPECT_EQ(key_chars(Key::Control), "\xEE\x80\x89");
}

// ------------------------------------------------------------------ Base64

TEST(Base64, Rfc4648Vectors) {
  // The RFC 4648 vectors cover both padding lengths and no padding. Three bytes that encode to
  // "+/+/" confirm the standard alphabet rather than the URL-safe one.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& [plain, encoded] : vectors) EXPECT_EQ(base64_decode(encoded), plain);
}

// The decoded result must be the bytes 0 through 255 in order, each value once.
TEST(Base64, DecodesEveryByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+A"
                          "gYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w=="),
            bytes);
}

// Each input must throw Error: short padding, padding followed by more data, padding alone, a
// length that is not a multiple of four ("Zm9"), whitespace, the URL-safe "-" and "_", and
// non-ASCII bytes.
TEST(Base64, DecodeRejectsJunk) {
  for (const char* bad : {"Zg=", "Zm9", "Zg==Zg==", "Z===", "====", "Zm9v\n", "Zm 9", "Zm9-", "Zm_v", "Zg=a",
                          "\xC3\xA9\xC3\xA9"}) {
    EXPECT_THROW(base64_decode(bad), Error) << bad;
  }
}

// ----------------------------------------------------------------- Actions

const std::string kRef = "element-6066-11e4-a52e-4f735466cecf";

// The idle step that fills a tick on an input source doing nothing during it.
json pause() { return json{{"type", "pause"}, {"duration", 0}}; }

// to_json emits two sources here, a key source first and a mouse pointer with a different id.
// move_to passes the element as origin with a zero offset, and click is pointerDown then pointerUp
// of button 0. The key source therefore pads its three ticks with pauses.
TEST(Actions, MoveAndClick) {
  Element el(nullptr, "E1");
  json j = Actions().move_to(el).click().to_json();
  ASSERT_EQ(j["actions"].size(), 2u);
  const json& keys = j["actions"][0];
  const json& mouse = j["actions"][1];
  EXPECT_EQ(keys["type"], "key");
  EXPECT_EQ(mouse["type"], "pointer");
  EXPECT_EQ(mouse["parameters"]["pointerType"], "mouse");
  EXPECT_NE(keys["id"], mouse["id"]);
  ASSERT_EQ(mouse["actions"].size(), 3u);
  EXPECT_EQ(mouse["actions"][0]["type"], "pointerMove");
  EXPECT_EQ(mouse["actions"][0]["origin"], json({{kRef, "E1"}}));
  EXPECT_EQ(mouse["actions"][0]["x"], 0);
  EXPECT_EQ(mouse["actions"][0]["y"], 0);
  EXPECT_EQ(mouse["actions"][1], json({{"type", "pointerDown"}, {"button", 0}}));
  EXPECT_EQ(mouse["actions"][2], json({{"type", "pointerUp"}, {"button", 0}}));
  EXPECT_EQ(keys["actions"], json::array({pause(), pause(), pause()}));
}

// Each typed character and each pressed key becomes a keyDown and keyUp pair, while key_down and
// key_up add one step each; the two-byte é stays a single step. The ten key steps get ten mouse
// pauses, which keeps both sources in step tick by tick.
TEST(Actions, CtrlABackspaceType) {
  const std::string ctrl = key_chars(Key::Control);
  json j = Actions().key_down(Key::Control).type("a").key_up(Key::Control).press(Key::Backspace).type("h\xC3\xA9").to_json();
  const json& keys = j["actions"][0]["actions"];
  const json& mouse = j["actions"][1]["actions"];
  json expected = json::array({
      {{"type", "keyDown"}, {"value", ctrl}},
      {{"type", "keyDown"}, {"value", "a"}},
      {{"type", "keyUp"}, {"value", "a"}},
      {{"type", "keyUp"}, {"value", ctrl}},
      {{"type", "keyDown"}, {"value", key_chars(Key::Backspace)}},
      {{"type", "keyUp"}, {"value", key_chars(Key::Backspace)}},
      {{"type", "keyDown"}, {"value", "h"}},
      {{"type", "keyUp"}, {"value", "h"}},
      {{"type", "keyDown"}, {"value", "\xC3\xA9"}},
      {{"type", "keyUp"}, {"value", "\xC3\xA9"}},
  });
  EXPECT_EQ(keys, expected);
  ASSERT_EQ(mouse.size(), keys.size());  // one tick per step on both sources
  for (const auto& a : mouse) EXPECT_EQ(a, pause());
}

// press(Enter) is exactly one keyDown and one keyUp carrying Enter's key character.
TEST(Actions, EnterPress) {
  json j = Actions().press(Key::Enter).to_json();
  EXPECT_EQ(j["actions"][0]["actions"].size(), 2u);
  EXPECT_EQ(j["actions"][0]["actions"][0]["value"], "\xEE\x80\x87");
}

// -------------------------------------------------------------------- Wait

TEST(Wait, NoSuchElementIsNotYetAndTimesOut) {
  // wait_until treats NoSuchElement as "not yet" and keeps calling the condition until its
  // 0.2-second bound, then throws WaitTimeout with wait_timeout_message's text. At least three
  // calls and a run between 190 ms and one second show that it polls, rather than giving up at the
  // first error or sleeping far past the bound.
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  try {
    wait_until(0.2, "the thing", [&]() -> std::optional<int> {
      ++calls;
      throw WebDriverError(WdCode::NoSuchElement, "no such element", "x", 404);
    });
    FAIL();
  } catch (const WaitTimeout& e) {
    EXPECT_STREQ(e.what(), wait_timeout_message(0.2, "the thing").c_str());
    EXPECT_NE(std::string(e.what()).find("the thing"), std::string::npos);
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_GE(calls, 3);
}

// Any other WebDriverError leaves wait_until at once instead of being retried. A condition
// returning nullopt is called again, so 7 from the third call is the result.
TEST(Wait, OtherErrorsPassAtOnceAndValuesReturn) {
  EXPECT_THROW(wait_until(5, "x",
                          []() -> std::optional<int> {
                            throw WebDriverError(WdCode::JavascriptError, "javascript error", "boom", 500);
                          }),
               WebDriverError);
  int n = 0;
  EXPECT_EQ(wait_until(5, "x", [&]() -> std::optional<int> { return ++n == 3 ? std::optional<int>(7) : std::nullopt; }),
            7);
}

}  // namespace
}  // namespace quillomat::webdriver
