// Helpers for the logging tests: a scoped environment, a log file's lines,
// and an output that keeps what it is given. (Temporary directories and
// reading files back are files.hpp's.)
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "varnolt/log/sink.hpp"

namespace varnolt::testing {

inline constexpr const char* kLoggingVariables[] = {
    "GOLOG_LOG_FMT", "KAVO_LOGGING_FMT", "GOLOG_LOG_LEVEL", "KAVO_LOGGING",
    "GOLOG_FILE",    "GOLOG_URL",        "GOLOG_OUTPUT",    "GOLOG_LOG_LABELS"};

// Clears every logging variable, sets the given ones, and puts the old
// values back at the end.
class ScopedEnv {
 public:
  ScopedEnv() : ScopedEnv(std::map<std::string, std::string>{}) {}
  explicit ScopedEnv(const std::map<std::string, std::string>& values) {
    for (const char* name : kLoggingVariables) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [k, v] : values) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const char* name : kLoggingVariables) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::string> saved_;
};

// Keeps every write; fails with `error` when one is set.
class MemoryOutput final : public log::WriteSyncer {
 public:
  Result<void> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
    if (error_) return Fail(*error_);
    return {};
  }
  Result<void> Sync() override { return {}; }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void fail_with(Error e) { error_ = std::move(e); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  std::optional<Error> error_;
};

}  // namespace varnolt::testing
