// RecordingReporter keeps every progress report of a run; `on_report` (when set) runs
// first with the status and the 1-based call number, so a test can act at a chosen moment
// of the run. Reports arrive on the run's thread only. Header-only: its users link the
// pipeline already.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "pipeline/status.h"

namespace quarvelline::testing {

class RecordingReporter : public ProgressReporter {
 public:
  void emit_progress(const PipelineStatus& status) noexcept override {
    reports.push_back(status);
    if (on_report) on_report(status, reports.size());
  }

  // The last report, or a default status before the first.
  const PipelineStatus& last() const {
    static const PipelineStatus none;
    return reports.empty() ? none : reports.back();
  }
  // The number of reports whose state is `state`.
  std::size_t count_in(PipelineState state) const {
    std::size_t n = 0;
    for (const auto& status : reports) n += status.state == state ? 1 : 0;
    return n;
  }

  std::vector<PipelineStatus> reports;
  std::function<void(const PipelineStatus&, std::size_t call)> on_report;
};

}  // namespace quarvelline::testing
