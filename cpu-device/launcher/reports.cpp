// The log file's lines, the JSON document and the SARIF log of a run's findings.
#include "launcher/reports.h"

#include <cstdio>
#include <map>

namespace launcher {
namespace {

// The length of the valid UTF-8 sequence at `text[at]`, or 0 when none starts there.
size_t utf8_length(const std::string &text, size_t at) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  size_t length = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xe  ? 3
                  : (lead >> 3) == 0x1e ? 4
                                        : 0;
  if (length == 0 || at + length > text.size())
    return 0;
  uint32_t code = length == 1 ? lead : lead & (0x7f >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xc0) != 0x80)
      return 0;
    code = (code << 6) | (byte(at + k) & 0x3f);
  }
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
    return 0; // overlong, out of range, or a surrogate
  return length;
}

// `text` as a JSON string: quoted, escaped, and each byte that is not valid UTF-8 replaced by
// U+FFFD.
std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    const size_t length = utf8_length(text, at);
    if (length == 0) {
      out += "\\ufffd";
      ++at;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out + "\"";
}

std::string json_text_or_null(const std::string &text) {
  return text.empty() ? "null" : json_string(text);
}

std::string json_triple(const uint32_t (&values)[3]) {
  return "[" + std::to_string(values[0]) + ", " + std::to_string(values[1]) + ", " +
         std::to_string(values[2]) + "]";
}

// A file name as a URI reference: an absolute path becomes a file: URI; every byte but the
// unreserved ones and '/' is percent-encoded.
std::string file_uri(const std::string &path) {
  std::string out = path.starts_with("/") ? "file://" : "";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      out += escaped;
    }
  }
  return out;
}

// "3 more findings were counted but not kept".
std::string not_kept_text(uint64_t dropped) {
  return std::to_string(dropped) + (dropped == 1 ? " more finding was" : " more findings were") +
         " counted but not kept";
}

// What each kind of finding is, for SARIF's rules.
const char *kind_description(const std::string &kind) {
  static const std::map<std::string, const char *> descriptions = {
      {"illegal-address", "An access of memory outside every live allocation or buffer"},
      {"misaligned-address", "An access at an address not aligned to its size"},
      {"illegal-instruction", "An instruction the kernel may not execute where it did"},
      {"trap", "The kernel executed a trap"},
      {"barrier-deadlock", "Threads wait at barriers that can never complete"},
      {"warp-sync-deadlock", "A warp operation waits for lanes that cannot arrive"},
      {"stack-overflow", "A call needs more stack than the thread has"},
      {"assert", "A device assert failed"},
      {"watchdog", "No block of a kernel finished for as long as --watchdog allows"},
      {"unsupported", "Work a GPU would have done, refused by the CPU device"},
      {"leak", "Device memory the program allocated and never freed"},
      {"invalid-free", "A free of a pointer that is not the start of a live allocation"},
      {"double-free", "A free of an allocation that was already freed"},
      {"divergent-barrier", "Threads of a block wait at one barrier at different instructions"},
      {"barrier-count-mismatch", "Warps ask one barrier for different thread counts"},
      {"warp-mask", "A warp operation's member mask leaves out the lane that executes it"},
      {"uninitialized-read", "A load of memory that nothing wrote"},
      {"shared-race", "Threads of a block access a shared byte with nothing to order them"},
      {"global-race",
       "Threads access a global byte with no atomic, fence or barrier to order them"},
  };
  auto it = descriptions.find(kind);
  return it != descriptions.end() ? it->second : "A finding of the CPU device";
}

std::string json_document(const std::vector<runtime::FindingReport> &reports,
                          const RunSummary &summary) {
  std::string out =
      "{\n  \"tool\": \"run-on-cpu\",\n  \"version\": " + json_string(summary.version) +
      ",\n  \"errors\": " + std::to_string(summary.errors) +
      ",\n  \"findings_not_kept\": " + std::to_string(summary.dropped) + ",\n  \"findings\": [";
  bool first = true;
  for (const runtime::FindingReport &report : reports) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "    {\"kind\": " + json_string(report.kind) +
           ", \"message\": " + json_string(report.message) +
           ", \"kernel\": " + json_text_or_null(report.kernel) +
           ", \"block\": " + (report.has_thread ? json_triple(report.block) : "null") +
           ", \"thread\": " + (report.has_thread ? json_triple(report.thread) : "null") +
           ", \"file\": " + json_text_or_null(report.file) +
           ", \"line\": " + (report.line != 0 ? std::to_string(report.line) : "null") +
           ", \"instruction\": " + json_text_or_null(report.instruction) +
           ", \"address\": " + (report.has_address ? std::to_string(report.address) : "null") +
           ", \"size\": " + (report.has_address ? std::to_string(report.size) : "null") + "}";
  }
  out += first ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

// SARIF 2.1.0: a finding on a source line is a result there; one without (no line information,
// or work refused outside any kernel) has no place code scanning could show, and is a
// notification of the run instead, so that every finding is in the log.
std::string sarif_document(const std::vector<runtime::FindingReport> &reports,
                           const RunSummary &summary) {
  std::map<std::string, size_t> rule_index;
  for (const runtime::FindingReport &report : reports)
    rule_index.emplace(report.kind, 0);
  std::string rules;
  size_t next = 0;
  for (auto &[kind, index] : rule_index) {
    index = next++;
    rules += std::string(rules.empty() ? "" : ",") + "\n            {\"id\": " + json_string(kind) +
             ", \"shortDescription\": {\"text\": " + json_string(kind_description(kind)) + "}}";
  }
  std::string results, notifications;
  for (const runtime::FindingReport &report : reports) {
    const std::string rule = json_string(report.kind);
    const std::string message = "{\"text\": " + json_string(report.message) + "}";
    if (!report.file.empty() && report.line != 0) {
      results += std::string(results.empty() ? "" : ",") + "\n        {\"ruleId\": " + rule +
                 ", \"ruleIndex\": " + std::to_string(rule_index[report.kind]) +
                 ", \"level\": \"error\", \"message\": " + message +
                 ", \"locations\": [{\"physicalLocation\": {\"artifactLocation\": {\"uri\": " +
                 json_string(file_uri(report.file)) +
                 "}, \"region\": {\"startLine\": " + std::to_string(report.line) + "}}}]}";
    } else {
      notifications += std::string(notifications.empty() ? "" : ",") +
                       "\n            {\"descriptor\": {\"id\": " + rule +
                       "}, \"level\": \"error\", \"message\": " + message + "}";
    }
  }
  if (summary.dropped != 0)
    notifications +=
        std::string(notifications.empty() ? "" : ",") +
        "\n            {\"descriptor\": {\"id\": \"findings-not-kept\"}, \"level\": \"error\", "
        "\"message\": {\"text\": " +
        json_string(not_kept_text(summary.dropped)) + "}}";
  std::string out =
      "{\n  \"$schema\": \"https://json.schemastore.org/sarif-2.1.0.json\",\n"
      "  \"version\": \"2.1.0\",\n  \"runs\": [\n    {\n"
      "      \"tool\": {\n        \"driver\": {\n          \"name\": \"run-on-cpu\",\n"
      "          \"version\": " +
      json_string(summary.version) + ",\n          \"rules\": [" + rules +
      (rules.empty() ? "]" : "\n          ]") + "\n        }\n      },\n" +
      "      \"invocations\": [\n        {\"executionSuccessful\": true"
      ", \"toolExecutionNotifications\": [" +
      notifications + (notifications.empty() ? "]" : "\n          ]") + "}\n      ],\n" +
      "      \"results\": [" + results + (results.empty() ? "]" : "\n      ]") +
      "\n    }\n  ]\n}\n";
  return out;
}

} // namespace

std::string error_summary(uint64_t errors) {
  return "ERROR SUMMARY: " + std::to_string(errors) + (errors == 1 ? " error" : " errors");
}

std::string log_text(const std::vector<runtime::FindingReport> &reports,
                     const RunSummary &summary) {
  std::string out;
  for (const runtime::FindingReport &report : reports) {
    // One line each, whatever bytes the record holds.
    std::string line = report.message;
    for (char &c : line)
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
        c = ' ';
    out += "cpu-device: " + line + "\n";
  }
  if (summary.dropped != 0)
    out += "cpu-device: " + not_kept_text(summary.dropped) + "\n";
  return out;
}

std::string report_document(ReportFormat format, const std::vector<runtime::FindingReport> &reports,
                            const RunSummary &summary) {
  switch (format) {
  case ReportFormat::Json:
    return json_document(reports, summary);
  case ReportFormat::Sarif:
    return sarif_document(reports, summary);
  }
  return "";
}

} // namespace launcher
