// lockedMultiCore: the output core beneath every named logger. It fans each
// entry out to the cores the setup installs, and lets the setup add and
// replace them while other threads log.
#pragma once

#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "varnolt/log/output_core.hpp"

namespace varnolt::log {

class lockedMultiCore final : public Core {
 public:
  lockedMultiCore() = default;
  explicit lockedMultiCore(std::vector<std::shared_ptr<const Core>> cores)
      : cores(std::move(cores)) {}

  CheckedEntry* Check(const Entry& entry, CheckedEntry* checked) const override;
  bool Enabled(Level level) const override;
  [[nodiscard]] Result<void> Sync() const override;
  // A snapshot: later changes to this core do not reach the derived one.
  std::shared_ptr<const Core> With(std::span<const Field> fields) const override;
  [[nodiscard]] Result<void> Write(const Entry& entry,
                                   std::span<const Field> fields) const override;

  void AddCore(std::shared_ptr<const Core> core);
  // Puts `replacement` in every place that holds `original` (the same core
  // object); no match changes nothing.
  void ReplaceCore(const std::shared_ptr<const Core>& original,
                   const std::shared_ptr<const Core>& replacement);

 private:
  mutable std::shared_mutex mu;
  std::vector<std::shared_ptr<const Core>> cores;
};

}  // namespace varnolt::log
