#pragma once
// A stand-in for ChromeDriver at the HTTP seam: a Session whose commands
// get scripted answers by method and path (relative to the session, as
// "/execute/async"), and a record of every command sent. A command without
// an answer gets ChromeDriver's "unknown command"; an answer may also fail
// its command (CommandFails).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sys/http.h"
#include "webdriver/webdriver.h"

namespace quillomat::webdriver::testing {

struct SentCommand {
  std::string method;
  std::string path;
  json body;
};

// Thrown by an answer: the command fails with this W3C error.
struct CommandFails {
  int status = 500;
  std::string error = "unknown error";
  std::string message;
};

class FakeDriver {
 public:
  // The command's value, from its body.
  using Answer = std::function<json(const json& body)>;

  FakeDriver() {
    auto http = std::make_unique<Http>(*this);
    service_ = std::make_unique<DriverService>(std::move(http));
    session_ = std::make_unique<Session>(*service_, "fake");
  }

  void on(const std::string& method, const std::string& path, Answer answer) {
    answers_[{method, path}] = std::move(answer);
  }
  Session& session() { return *session_; }
  const std::vector<SentCommand>& sent() const { return sent_; }

 private:
  class Http : public sys::HttpClient {
   public:
    explicit Http(FakeDriver& fake) : fake_(fake) {}
    sys::HttpResponse send(const sys::HttpRequest& request) override {
      const std::string prefix = "/session/fake";
      std::string path = request.url.substr(request.url.find('/', std::string("http://").size()));
      if (path.rfind(prefix, 0) == 0) path = path.substr(prefix.size());
      const json body = request.body.empty() ? json(nullptr) : json::parse(request.body);
      fake_.sent_.push_back({request.method, path, body});
      sys::HttpResponse response;
      const auto answer = fake_.answers_.find({request.method, path});
      if (answer == fake_.answers_.end()) {
        response.status = 404;
        response.body = json{{"value", {{"error", "unknown command"}, {"message", request.method + " " + path}}}}.dump();
      } else {
        try {
          const json value = answer->second(body);
          response.status = 200;
          response.body = json{{"value", value}}.dump();
        } catch (const CommandFails& f) {
          response.status = f.status;
          response.body = json{{"value", {{"error", f.error}, {"message", f.message}}}}.dump();
        }
      }
      return response;
    }

   private:
    FakeDriver& fake_;
  };

  std::map<std::pair<std::string, std::string>, Answer> answers_;
  std::vector<SentCommand> sent_;
  std::unique_ptr<DriverService> service_;
  std::unique_ptr<Session> session_;
};

}  // namespace quillomat::webdriver::testing
