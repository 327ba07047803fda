#pragma once
// Whether the system lets this process make user namespaces, which Chrome's
// sandbox on Linux needs: some kernels and container seccomp profiles
// refuse them, and Chrome then ends without a word at the log level the
// tool launches it with.

#include <string>

namespace quillomat::sys {

struct UserNamespaceProbe {
  enum class Answer {
    Allowed,
    Refused,
    NotApplicable,  // a system without them, whose programs sandbox otherwise (Windows)
    Unknown,        // the probe itself could not run
  };
  Answer answer = Answer::Unknown;
  // For a refusal or an unknown answer: the step and the system's words,
  // "clone(CLONE_NEWUSER): Operation not permitted".
  std::string detail;
};

// Makes a child in a user namespace of its own, maps the user's ids there
// and has it make one more, as Chrome's sandbox does on start. Takes a few
// milliseconds.
UserNamespaceProbe probe_user_namespaces();

}  // namespace quillomat::sys
