// The reports run-on-cpu writes of a run's findings: the log file's lines, a JSON document and a
// SARIF 2.1.0 log, from the reports the program's processes recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/findings.h"

namespace launcher {

enum class ReportFormat { Json, Sarif };

// What a report says besides the findings: the counts, which may be more than the kept reports.
struct RunSummary {
  uint64_t errors = 0;  // every finding counted, kept or not
  uint64_t dropped = 0; // counted but not kept (the channel holds FindingCounts::kMaxReports)
  std::string version;  // run-on-cpu's
};

// "ERROR SUMMARY: 1 error", "ERROR SUMMARY: 0 errors".
std::string error_summary(uint64_t errors);

// The log file's text: one line per finding ("cpu-device: MESSAGE"), a line for those not kept.
std::string log_text(const std::vector<runtime::FindingReport> &reports, const RunSummary &summary);

// The document in `format`. Every string is escaped and made valid UTF-8, whatever the program
// left in its records.
std::string report_document(ReportFormat format, const std::vector<runtime::FindingReport> &reports,
                            const RunSummary &summary);

} // namespace launcher
