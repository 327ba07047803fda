/*
 * Sets or removes one environment variable for a scope and restores its earlier state when the
 * scope ends, unsetting it again if it had been absent.
 */
#pragma once
// Sets (or, with nothing, removes) an environment variable for one scope.

#include <optional>
#include <string>

#include "sys/env.h"

namespace quillomat::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(sys::get_env(name_)) {
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      sys::set_env(name_, *value);
    } else {
      sys::unset_env(name_);
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quillomat::testing
