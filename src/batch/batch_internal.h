// The batch module's helpers, open to its own files and to their tests;
// nothing else includes this header.
#pragma once

#include "batch/batch.h"
#include "core/json.h"

#include <functional>
#include <istream>
#include <optional>
#include <string>

namespace corvane {

// More files at once would exhaust descriptors and threads long before it
// made any batch faster.
inline constexpr int kMaxJobs = 256;

// The PASS/FAIL/WARN totals over every report.
Counts status_counts(const Json& reports);
Json counts_json(const Counts& counts);

// "Spec name: check label" of the first FAIL check, else of the first WARN
// check, else empty.
std::string first_failure_text(const Json& reports);

// A result read back from a JSON line; nullopt for a line that names no file.
std::optional<BatchFileResult> result_from_line(const Json& line);

SummaryRow summary_row(const BatchFileResult& result);

// The ValidationResult that `result` stands for, as record_runs takes it:
// with the file's size and signature, the time it was analysed (`ts`, when
// known) and `request` when that is an object.
Json run_record(const BatchFileResult& result, const Json& request);

// Calls `visit` with each whole line of an output file (one ended by "\n")
// and its number from 1. True when the file ends in a torn line (no line
// end: a batch killed while writing it), which is not visited.
bool each_whole_line(std::istream& in, const std::function<void(const std::string&, size_t)>& visit);

// "I/N", as lines and messages show a shard.
std::string shard_label(Shard shard);

// The worse of two verdicts (FAIL over WARN over PASS and INFO over none).
std::string worse(const std::string& a, const std::string& b);

// `all` is the whole sorted input list, before sharding; a named audio
// layout is part of what the targets are.
BatchIdentity batch_identity(const std::vector<Json>& specs, bool with_qc, bool with_loudness,
                             const std::vector<BatchInput>& all, Shard shard, const std::string& audio_layout = {});

// A name made safe for one line of a terminal or a table cell: bytes that
// are not UTF-8 and control characters become U+FFFD.
std::string one_line(std::string_view raw);

}  // namespace corvane
