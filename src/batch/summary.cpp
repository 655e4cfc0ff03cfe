/*
 * Renders a finished or interrupted batch as a plain text table with a closing line of totals.
 * Paths and failure messages pass through one_line first, so that control characters cannot break
 * a row, and tail then fits each path to a shared column width. Widths are counted in code points,
 * not bytes, to keep non-ASCII paths aligned.
 */
#include "batch/batch.h"
#include "batch/batch_internal.h"

#include "core/text.h"

#include <algorithm>
#include <cstdio>

namespace corvane {
namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per code
// point.
size_t width_of(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The last `width` characters of `text`, with "…" in front when cut: the
// end of a path tells files apart better than its start.
std::string tail(const std::string& text, size_t width) {
  if (width_of(text) <= width) return text + std::string(width - width_of(text), ' ');
  size_t start = text.size();
  // Steps back until width-1 characters are kept, leaving one column for the ellipsis: "abcdefg"
  // at width 5 becomes "…defg". Only a lead byte raises the count, so the cut never falls inside a
  // character.
  for (size_t kept = 0; kept + 1 < width && start > 0;) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++kept;
  }
  return "\u2026" + text.substr(start);
}

// A tool's complaint spans lines; in a table row they read as one.
std::string one_line_message(std::string text) {
  // Must come before one_line, which would turn each line break into a replacement character
  // instead of a space.
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return one_line(text);
}

}  // namespace

std::string one_line(std::string_view raw) {
  const std::string text = decode_utf8_lossy(raw);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The C1 controls U+0080 to U+009F are encoded as 0xC2 and a second byte up to 0x9F; both
    // bytes give way to one replacement character.
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) {
      out += "\ufffd";
      if (c1) ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string summary_table(const BatchSummary& summary) {
  constexpr size_t kMaxFileWidth = 60;
  // Starts at the width of the "FILE" heading, so an empty batch still gets an aligned header.
  size_t file_width = 4;
  for (const SummaryRow& row : summary.rows) file_width = std::max(file_width, width_of(one_line(row.path)));
  file_width = std::min(file_width, kMaxFileWidth);
  std::string out = tail("FILE", file_width) + "  VERDICT   PASS  FAIL  WARN  NOT CHECKED  FIRST FAILING CHECK\n";
  std::size_t by_verdict[4] = {0, 0, 0, 0};  // PASS, WARN, FAIL, INFO
  for (const SummaryRow& row : summary.rows) {
    char counts[64];
    // The field widths follow the header: 6 for "  PASS", 13 for "  NOT CHECKED".
    std::snprintf(counts, sizeof counts, "%6lld%6lld%6lld%13lld", static_cast<long long>(row.counts.pass),
                  static_cast<long long>(row.counts.fail), static_cast<long long>(row.counts.warn),
                  static_cast<long long>(row.counts.not_checked));
    // An empty verdict marks a file without a result; it shows as ERROR and joins none of the
    // verdict tallies. The padding below needs verdicts of at most 8 characters.
    const std::string verdict = row.verdict.empty() ? "ERROR" : row.verdict;
    out += tail(one_line(row.path), file_width) + "  " + verdict + std::string(8 - verdict.size(), ' ') + counts +
           "  " + one_line_message(row.first_failure) + "\n";
    if (row.verdict == "PASS")
      ++by_verdict[0];
    else if (row.verdict == "WARN")
      ++by_verdict[1];
    else if (row.verdict == "FAIL")
      ++by_verdict[2];
    else if (!row.verdict.empty())
      ++by_verdict[3];
  }
  out += "\n" + std::to_string(summary.rows.size()) + (summary.rows.size() == 1 ? " file" : " files") + ": " +
         std::to_string(by_verdict[0]) + " PASS, " + std::to_string(by_verdict[1]) + " WARN, " +
         std::to_string(by_verdict[2]) + " FAIL";
  if (by_verdict[3]) out += ", " + std::to_string(by_verdict[3]) + " INFO";
  out += ", " + std::to_string(summary.errors) + " not analysed";
  if (summary.resumed) out += " (" + std::to_string(summary.resumed) + " taken from the earlier run)";
  if (summary.unrecorded) out += "; " + std::to_string(summary.unrecorded) + " not recorded in the history";
  // After an interruption the rows cover only the files reached, so the rest is total minus rows:
  // 10 files with 7 rows leaves 3.
  if (summary.cancelled)
    out += "; interrupted: " + std::to_string(summary.total - summary.rows.size()) + " of " +
           std::to_string(summary.total) + " files not done";
  out += ".\n";
  return out;
}

}  // namespace corvane
