// The batch module's helpers, open to its own files and to their tests;
// nothing else includes this header.
#pragma once

#include "batch/batch.h"
#include "core/json.h"

#include <optional>
#include <string>

namespace corvane {

// More files at once would exhaust descriptors and threads long before it
// made any batch faster.
inline constexpr int kMaxJobs = 256;

// The PASS/FAIL/WARN totals over every report.
Counts _counts(const Json& reports);
Json _counts_json(const Counts& counts);

// "Spec name: check label" of the first FAIL check, else of the first WARN
// check, else empty.
std::string _first_failure(const Json& reports);

// A result read back from a JSON line; nullopt for a line that names no file.
std::optional<BatchFileResult> _result_from_line(const Json& line);

SummaryRow _summary_row(const BatchFileResult& result);

// The worse of two verdicts (FAIL over WARN over PASS and INFO over none).
std::string _worse(const std::string& a, const std::string& b);

// `all` is the whole sorted input list, before sharding.
BatchIdentity _identity(const std::vector<Json>& specs, bool with_qc, bool with_loudness,
                        const std::vector<BatchInput>& all, Shard shard);

// A name made safe for one line of a terminal or a table cell: bytes that
// are not UTF-8 and control characters become U+FFFD.
std::string _one_line(std::string_view raw);

}  // namespace corvane
