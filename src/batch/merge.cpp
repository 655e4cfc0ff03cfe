/*
 * Turns the JSON line files written by the shards of one batch into a single result, and renders
 * such results as CSV or JUnit XML. merge_batch_files first loads each shard file into memory
 * through read_shard_file, then holds every line against the first one, then checks that the
 * inputs add up to the whole list, and only after that builds the results and summary. Any
 * disagreement throws before a result exists, so a caller gets a complete merge or none. The two
 * writers share no state with the merge and take any list of results in the order given.
 */
#include "batch/merge.h"

#include "batch/batch_internal.h"
#include "core/errors.h"
#include "core/text.h"
#include "specs_and_rules/engine.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

namespace corvane {
namespace {

struct ShardFile {
  std::string name;
  std::map<std::string, Json> lines;  // the last line per path
};

// Loads one output file and refuses it at the first whole line that is not a batch result. The
// torn last line is the one defect that costs a warning instead of an exception; without a `warn`
// callback it is dropped silently.
ShardFile read_shard_file(const std::string& name, const std::function<void(const std::string&)>& warn) {
  std::ifstream in(name, std::ios::binary);
  if (!in) throw_os_error<ValueError>("Cannot read " + name, errno, code::kBadShardFile, "files");
  ShardFile file{name, {}};
  std::map<std::string, size_t> line_of;  // path -> its line's number
  size_t whole = 0;
  const bool torn = each_whole_line(in, [&](const std::string& text, size_t number) {
    whole = number;
    Json line;
    try {
      line = parse_json(text);
    } catch (const std::exception&) {
      // A null value lets unparsable text fail the key check below, so it is refused with the same
      // message and line number as JSON of the wrong shape.
      line = Json();
    }
    const Json& raw = member_or_null(line, "path_raw");
    if (!raw.is_string() || !member_or_null(line, "targets_sig").is_string() ||
        !member_or_null(line, "inputs_sig").is_string())
      throw ValueError(name + " line " + std::to_string(number) + " is not a batch result line.", code::kBadShardFile,
                       "files");
    // A batch writes one line per file, and a resume rewrites the file
    // whole: a second line is a second batch that wrote to the same file.
    const auto [it, fresh] = line_of.emplace(raw.get<std::string>(), number);
    // The keys are escaped paths, so two names that differ only in bytes that are not UTF-8 stay
    // distinct. Only the message decodes them, falling back to the escaped form when it cannot be
    // unescaped.
    if (!fresh)
      throw ValueError(name + " has two lines for " + decode_utf8_lossy(unescape_bytes(it->first).value_or(it->first)) +
                           " (lines " + std::to_string(it->second) + " and " + std::to_string(number) +
                           "): two batches wrote to one output file?",
                       code::kDuplicateLine, "files");
    file.lines[raw.get<std::string>()] = std::move(line);
  });
  if (torn && warn) warn(name + ": dropped a torn last line (line " + std::to_string(whole + 1) + ")");
  return file;
}

// A string comes back without quotes and anything else as its JSON text, so an input_count of 120
// reads as 120 in a message.
std::string text_of(const Json& line, const char* key) {
  const Json& value = member_or_null(line, key);
  return value.is_string() ? value.get<std::string>() : dump_json(value);
}

// N of a line's "I/N" shard.
std::string shard_count(const Json& line) {
  // "3/8" gives "8". Text without a slash is returned whole, so it still takes part in the
  // comparison of shard counts.
  const std::string shard = text_of(line, "shard");
  const size_t slash = shard.find('/');
  return slash == std::string::npos ? shard : shard.substr(slash + 1);
}

// Text without a comma, quote or line end passes through bare; otherwise it is wrapped in quotes
// and inner quotes are doubled, so a"b becomes "a""b".
std::string csv_cell(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Text for XML 1.0: markup escaped, and what it cannot hold at all (control
// characters other than tab and line ends) shown as U+FFFD.
std::string xml_text(std::string_view raw) {
  std::string out;
  // Decoding comes first, so the loop sees valid UTF-8 and can go byte by byte: the bytes of a
  // multi-byte character are all 0x80 or above and match neither test.
  for (const char c : escape_markup(decode_utf8_lossy(raw))) {
    // An XML parser turns a raw line end or tab inside an attribute into a space; a numeric
    // reference such as 10 for a newline survives.
    if (c == '\n' || c == '\r' || c == '\t')  // kept as they are in attribute values
      out += "&#" + std::to_string(static_cast<int>(c)) + ";";
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      out += "\ufffd";
    else
      out += c;
  }
  return out;
}

}  // namespace

MergedBatch merge_batch_files(const std::vector<std::string>& shard_files,
                              const std::function<void(const std::string&)>& warn) {
  if (shard_files.empty()) throw ValueError("No shard file given.", code::kNoInput, "files");
  std::vector<ShardFile> files;
  for (const std::string& name : shard_files) files.push_back(read_shard_file(name, warn));

  // Every line must agree with the first on what was checked and over which list.
  const Json* first = nullptr;
  std::string first_file;
  std::map<std::string, std::string> owner;  // path -> shard file
  std::set<std::string> shards_seen;
  for (const ShardFile& file : files)
    for (const auto& [path, line] : file.lines) {
      if (!first) {
        // Points into `files`, which must not grow or lose lines from here on, because the summary
        // at the end still reads through it.
        first = &line;
        first_file = file.name;
      } else if (line["targets_sig"] != (*first)["targets_sig"]) {
        throw ValueError("The shard files used different targets: " + first_file + " checked " +
                             dump_json(member_or_null(*first, "targets")) + ", " + file.name + " checked " +
                             dump_json(member_or_null(line, "targets")) + ".",
                         code::kShardsDiffer, "files");
      } else if (line["inputs_sig"] != (*first)["inputs_sig"]) {
        throw ValueError("The shard files come from different input lists: " + first_file + " (" +
                             text_of(*first, "input_count") + " files) and " + file.name + " (" +
                             text_of(line, "input_count") + " files).",
                         code::kShardsDiffer, "files");
      } else if (shard_count(line) != shard_count(*first)) {
        throw ValueError("The shard files were made for different shard counts: " + first_file + " is shard " +
                             text_of(*first, "shard") + ", " + file.name + " shard " + text_of(line, "shard") + ".",
                         code::kShardsDiffer, "files");
      }
      // emplace leaves an existing entry alone, so on a clash it->second still names the earlier
      // shard file.
      const auto [it, fresh] = owner.emplace(path, file.name);
      if (!fresh)
        throw ValueError(decode_utf8_lossy(unescape_bytes(path).value_or(path)) + " is in both " + it->second +
                             " and " + file.name + ": a shard file given twice?",
                         code::kDuplicateFile, "files");
      shards_seen.insert(text_of(line, "shard"));
    }
  if (!first) throw ValueError("The shard files hold no result line.", code::kNoInput, "files");

  // A count that is not an integer becomes -1, which no number of paths can equal, so such files
  // are refused as incomplete.
  const std::int64_t expected =
      member_or_null(*first, "input_count").is_number_integer() ? (*first)["input_count"].get<std::int64_t>() : -1;
  // Comparing sizes is enough: the lines share one input list and no path occurs twice, so only a
  // shortfall of lines needs looking for.
  if (static_cast<std::int64_t>(owner.size()) != expected) {
    const int count = std::atoi(shard_count(*first).c_str());
    std::string missing;
    // Shard indexes start at 0. With a count of 4 and lines from 0/4, 1/4 and 3/4, the message
    // names 2/4; if each label was seen, some shard stopped early and the resume hint is given
    // instead.
    for (int i = 0; i < count; ++i)
      if (!shards_seen.count(shard_label({i, count})))
        missing += (missing.empty() ? "" : ", ") + shard_label({i, count});
    throw ValueError("The shard files hold " + std::to_string(owner.size()) + " of the " + std::to_string(expected) +
                         " input files" +
                         (missing.empty() ? std::string("; an interrupted shard can finish with --resume.")
                                          : "; no file of shard " + missing + " is there."),
                     code::kShardsIncomplete, "files");
  }

  MergedBatch merged;
  BatchSummary& summary = merged.summary;
  for (ShardFile& file : files)
    for (auto& [path, line] : file.lines) merged.results.push_back(*result_from_line(line));
  // Lines arrive grouped by shard file and ordered by escaped path, so the order by real path has
  // to be made here. The summary rows are built afterwards to follow it.
  std::sort(merged.results.begin(), merged.results.end(),
            [](const BatchFileResult& a, const BatchFileResult& b) { return a.path < b.path; });
  for (const BatchFileResult& r : merged.results) {
    summary.rows.push_back(summary_row(r));
    // A file that could not be analysed has no say in the worst verdict: one PASS, one WARN and
    // one error give WARN with errors at 1.
    if (r.error.empty())
      summary.worst = worse(summary.worst, r.verdict);
    else
      ++summary.errors;
  }
  summary.total = merged.results.size();
  // The first line can speak for the whole batch because the others were checked against its
  // signatures. The shard is left at its default, as the merged result belongs to no single one.
  summary.identity.targets = member_or_null(*first, "targets");
  summary.identity.targets_sig = text_of(*first, "targets_sig");
  summary.identity.inputs_sig = text_of(*first, "inputs_sig");
  summary.identity.input_count = expected;
  return merged;
}

void write_csv(std::ostream& out, const std::vector<BatchFileResult>& results) {
  // New columns go last, so that readers by position keep working.
  out << "file,verdict,pass,fail,warn,first_failure,run_id,error,not_checked\r\n";
  for (const BatchFileResult& r : results) {
    // Paths, failure texts and errors may hold any bytes, so they are decoded before quoting. A
    // missing run_id leaves an empty cell, which keeps later columns in place:
    // a.mov,FAIL,10,2,1,Spec: codec,,,0.
    out << csv_cell(decode_utf8_lossy(r.path)) << "," << r.verdict << "," << r.counts.pass << "," << r.counts.fail
        << "," << r.counts.warn << "," << csv_cell(decode_utf8_lossy(r.first_failure)) << ","
        << (r.run_id ? std::to_string(*r.run_id) : "") << "," << csv_cell(decode_utf8_lossy(r.error)) << ","
        << r.counts.not_checked << "\r\n";
  }
}

void write_junit(std::ostream& out, const std::vector<BatchFileResult>& results) {
  // The totals are attributes of the opening tags, so they are counted in a pass of their own,
  // which must branch as the writing pass does. Failures count reports, not checks: a file with
  // one passing report and one with three FAIL checks, plus a file with an error, gives 3 tests, 1
  // failure and 1 error.
  std::int64_t tests = 0, failures = 0, errors = 0;
  for (const BatchFileResult& r : results) {
    if (!r.error.empty()) {
      ++tests;
      ++errors;
      continue;
    }
    for (const Json& report : r.reports) {
      ++tests;
      if (member_or_null(report, "overall") == kFail) ++failures;
    }
  }
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out << "<testsuites name=\"corvane batch\" tests=\"" << tests << "\" failures=\"" << failures << "\" errors=\""
      << errors << "\">\n";
  out << "  <testsuite name=\"corvane batch\" tests=\"" << tests << "\" failures=\"" << failures << "\" errors=\""
      << errors << "\">\n";
  for (const BatchFileResult& r : results) {
    const std::string file = xml_text(r.path);
    if (!r.error.empty()) {
      out << "    <testcase classname=\"" << file << "\" name=\"analysis\">\n      <error message=\""
          << xml_text(r.error) << "\"/>\n    </testcase>\n";
      continue;
    }
    for (const Json& report : r.reports) {
      const Json& spec = member_or_null(report, "spec_name");
      out << "    <testcase classname=\"" << file << "\" name=\""
          << xml_text(spec.is_string() ? spec.get<std::string>() : std::string("Spec")) << "\"";
      // Failures are gathered before the testcase tag is closed, since that tag ends itself when
      // there are none. WARN checks add nothing here, so a report with only warnings shows as
      // passed.
      std::string body;
      for (const Json& result : member_or_null(report, "results").is_array() ? report["results"] : Json::array()) {
        if (member_or_null(result, "status") != kFail) continue;
        body += "      <failure message=\"" + xml_text(text_of(result, "message")) + "\" type=\"" +
                xml_text(text_of(result, "label")) + "\">" + xml_text(text_of(result, "fix")) + "</failure>\n";
      }
      if (body.empty())
        out << "/>\n";
      else
        out << ">\n" << body << "    </testcase>\n";
    }
  }
  out << "  </testsuite>\n</testsuites>\n";
}

}  // namespace corvane
