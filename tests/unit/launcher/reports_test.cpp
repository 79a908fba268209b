// Tests of run-on-cpu's report files: what the program's records become in the log, the JSON
// and the SARIF, whatever bytes they hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/reports.h"

namespace {

using launcher::ReportFormat;
using runtime::FindingReport;

FindingReport fault_on_line(const std::string &file, uint32_t line) {
  FindingReport report;
  report.kind = "illegal-address";
  report.message = "illegal address in kernel k(int*)";
  report.kernel = "k(int*)";
  report.has_thread = true;
  report.block[0] = 3;
  report.thread[2] = 7;
  report.file = file;
  report.line = line;
  report.instruction = "st.global.u32 [%rd4], %r1;";
  report.has_address = true;
  report.address = 4096;
  report.size = 4;
  return report;
}

launcher::RunSummary summary_of(uint64_t errors, uint64_t dropped = 0) {
  return {errors, dropped, "1.2.3"};
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST(Reports, SummaryLineCountsErrors) {
  EXPECT_EQ(launcher::error_summary(0), "ERROR SUMMARY: 0 errors");
  EXPECT_EQ(launcher::error_summary(1), "ERROR SUMMARY: 1 error");
  EXPECT_EQ(launcher::error_summary(12), "ERROR SUMMARY: 12 errors");
}

// Strings are escaped, and bytes that are not UTF-8 (stray, overlong, surrogate, cut short)
// become U+FFFD, so that the document is valid JSON whatever a record holds.
TEST(Reports, JsonStringsAreEscapedAndValidUtf8) {
  FindingReport report = fault_on_line("/src/caf\xc3\xa9.cu", 12);
  report.message =
      std::string("a\"b\\c\nd\te\x01 \xf0\x9f\x98\x80 \xff \xc0\xaf \xed\xa0\x80 \xe2\x82");
  const std::string json = launcher::report_document(ReportFormat::Json, {report}, summary_of(1));
  EXPECT_TRUE(contains(json, "\"message\": \"a\\\"b\\\\c\\nd\\te\\u0001 \xf0\x9f\x98\x80 \\ufffd "
                             "\\ufffd\\ufffd \\ufffd\\ufffd\\ufffd \\ufffd\\ufffd\""))
      << json;
  EXPECT_TRUE(contains(json, "\"file\": \"/src/caf\xc3\xa9.cu\", \"line\": 12")) << json;
  EXPECT_TRUE(contains(json, "\"block\": [3, 0, 0], \"thread\": [0, 0, 7]")) << json;
  EXPECT_TRUE(contains(json, "\"address\": 4096, \"size\": 4}")) << json;
  EXPECT_TRUE(contains(json, "\"errors\": 1,")) << json;
}

// What a finding does not have is null; no findings is an empty array.
TEST(Reports, JsonGivesNullForWhatAFindingLacks) {
  FindingReport refused;
  refused.kind = "unsupported";
  refused.message = "cudaGraphicsMapResources is not supported";
  const std::string json = launcher::report_document(ReportFormat::Json, {refused}, summary_of(3));
  EXPECT_TRUE(contains(json, "\"kernel\": null, \"block\": null, \"thread\": null, \"file\": null, "
                             "\"line\": null, \"instruction\": null, \"address\": null, "
                             "\"size\": null}"))
      << json;
  EXPECT_TRUE(contains(launcher::report_document(ReportFormat::Json, {}, summary_of(0)),
                       "\"findings\": []"));
}

// A finding on a source line is a result there, its path a URI; one without a line, and the
// findings not kept, are notifications of the run.
TEST(Reports, SarifPlacesResultsOnSourceLines) {
  const std::vector<FindingReport> reports = {fault_on_line("/src/my app#1.cu", 12),
                                              fault_on_line("src/rel.cu", 5), fault_on_line("", 0)};
  const std::string sarif =
      launcher::report_document(ReportFormat::Sarif, reports, summary_of(4, 1));
  EXPECT_TRUE(contains(sarif, "\"version\": \"2.1.0\"")) << sarif;
  EXPECT_TRUE(contains(sarif, "\"name\": \"run-on-cpu\"")) << sarif;
  EXPECT_TRUE(contains(sarif, "{\"id\": \"illegal-address\", \"shortDescription\"")) << sarif;
  EXPECT_TRUE(contains(sarif, "\"uri\": \"file:///src/my%20app%231.cu\"}, \"region\": "
                              "{\"startLine\": 12}"))
      << sarif;
  EXPECT_TRUE(contains(sarif, "\"uri\": \"src/rel.cu\"}, \"region\": {\"startLine\": 5}")) << sarif;
  EXPECT_TRUE(contains(sarif, "{\"descriptor\": {\"id\": \"illegal-address\"}, \"level\": "
                              "\"error\", \"message\": {\"text\": \"illegal address"))
      << sarif;
  EXPECT_TRUE(contains(sarif, "1 more finding was counted but not kept")) << sarif;
  size_t results = 0;
  for (size_t at = sarif.find("\"ruleId\""); at != std::string::npos;
       at = sarif.find("\"ruleId\"", at + 1))
    ++results;
  EXPECT_EQ(results, 2u);
}

// One line per finding, whatever control characters its message holds.
TEST(Reports, LogHasOneLineEachFinding) {
  FindingReport report = fault_on_line("/src/a.cu", 1);
  report.message = "first\nsecond\rthird";
  EXPECT_EQ(launcher::log_text({report}, summary_of(2, 1)),
            "cpu-device: first second third\n"
            "cpu-device: 1 more finding was counted but not kept\n");
  EXPECT_EQ(launcher::log_text({}, summary_of(0)), "");
}

} // namespace
