// Outputs that encoded entries are written to, and the opener that turns a
// list of paths ("stderr", "stdout", file paths, file: URLs) into one output.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varnolt/base/error.hpp"

namespace varnolt::log {

class WriteSyncer {
 public:
  virtual ~WriteSyncer() = default;
  // Writes one whole encoded entry.
  [[nodiscard]] virtual Result<void> Write(std::string_view data) = 0;
  // Flushes what was written to stable storage where that means anything.
  [[nodiscard]] virtual Result<void> Sync() = 0;
};

// Folds `next` into `combined`: the first error stays itself, further ones
// make one error whose text joins all texts with "; ".
void AppendError(std::optional<Error>& combined, const Error& next);
[[nodiscard]] Result<void> ToResult(std::optional<Error> combined);

// The process's standard streams; writes go straight to the descriptor.
std::shared_ptr<WriteSyncer> StandardError();
std::shared_ptr<WriteSyncer> StandardOutput();
// An output that accepts and drops everything.
std::shared_ptr<WriteSyncer> Discard();
// Serialises the writes and flushes of `outputs`, which all get every write.
std::shared_ptr<WriteSyncer> Lock(std::span<const std::shared_ptr<WriteSyncer>> outputs);

// Opens every path and combines them into one locked output; an empty list
// gives Discard(). Files are opened for appending and created 0666 (before
// the umask) when missing. On failure whatever was opened is closed again
// and the error holds one "couldn't open sink %q: %v" per failed path.
[[nodiscard]] Result<std::shared_ptr<WriteSyncer>> Open(std::span<const std::string> paths);

}  // namespace varnolt::log
