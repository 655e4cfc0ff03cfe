// Merging the output files of a sharded batch into one result, and the
// result's exports for CI pipelines: CSV and JUnit XML.
//
// A merge reads every line of every file (a torn last line is dropped with
// a warning). It refuses, with ValueError naming what differs: a file with
// two lines for one input (two batches that wrote to one output file; a
// batch writes one line per file and a resume rewrites the file whole),
// files whose lines used different targets or came from different input
// lists, a file that is in two shard files (a shard given twice), and a set
// of files that is not the whole input list (naming the shards with no
// file, or saying how many files have no line).
//
// Thread-safety: pure functions over their arguments and the files named.
#pragma once

#include "batch/batch.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace corvane {

struct MergedBatch {
  std::vector<BatchFileResult> results;  // sorted by path
  BatchSummary summary;                  // its rows are those of `results`, in the same order
};

MergedBatch merge_batch_files(const std::vector<std::string>& shard_files,
                              const std::function<void(const std::string&)>& warn = {});

// One row per file: file, verdict, pass, fail, warn, first_failure, run_id,
// error, not_checked (checks skipped for want of their value, never among
// the passes); RFC 4180 quoting.
void write_csv(std::ostream& out, const std::vector<BatchFileResult>& results);

// One <testcase> per file and report (classname the file, name the spec),
// one <failure> per FAIL check, an <error> for a file that could not be
// analysed. Text that XML cannot hold (control characters, bytes that are
// not UTF-8) is shown as U+FFFD.
void write_junit(std::ostream& out, const std::vector<BatchFileResult>& results);

}  // namespace corvane
