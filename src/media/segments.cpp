/*
 * Cuts a duration into spans that meet end to start, turns a span into JSON and back, and reads
 * which span a command line asks for. A file that is not cut is one default Segment, so callers
 * get at least one entry from the planner. Indexes are zero-based in the structure and in JSON,
 * but one-based in the I/N argument. A separate fingerprint combines size, modification time and
 * content hashes, so that two reads of a path can be compared. Nothing here keeps state between
 * calls.
 */
#include "media/segments.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/numbers.h"
#include "core/text.h"

#include <algorithm>
#include <cmath>
#include <fstream>

namespace corvane {

std::vector<Segment> plan_segments(std::optional<double> duration_s, int count, double overlap_s) {
  if (!duration_s || !(*duration_s > 0) || count < 2) return {Segment{}};
  // Spans in whole 100 ms steps, the remainder spread over the first ones.
  const auto steps = static_cast<std::int64_t>(std::floor(*duration_s * 10.0 + 1e-9));
  const auto fit = static_cast<std::int64_t>(std::floor(kMinSegmentSpan * 10.0));
  // Rounding down keeps each span at least the minimum length; a file too short for two such spans
  // falls back to a single segment below.
  count = static_cast<int>(std::min<std::int64_t>({count, kMaxSegments, steps / fit}));
  if (count < 2) return {Segment{}};
  std::vector<Segment> out;
  std::int64_t at = 0;
  for (int i = 0; i < count; ++i) {
    Segment s;
    s.index = i;
    s.count = count;
    s.start_s = static_cast<double>(at) / 10.0;
    // Positions add up as integer tenths, so one segment's end and the next one's start are the
    // same double. 1000 s in 3 parts is 10000 steps, shared as 3334, 3333 and 3333, with starts at
    // 0, 333.4 and 666.7.
    at += steps / count + (i < steps % count ? 1 : 0);
    // The last segment stays open-ended, which also covers the fraction under 100 ms that the
    // rounding dropped.
    if (i + 1 < count) s.end_s = static_cast<double>(at) / 10.0;
    s.overlap_s = i + 1 < count ? overlap_s : 0.0;
    out.push_back(s);
  }
  return out;
}

int auto_segment_count(std::optional<double> duration_s, int cores) {
  if (!duration_s || !(*duration_s > 0)) return 1;
  // The cap is applied before the cast, since a huge duration would not fit an int.
  const auto by_span = static_cast<int>(std::min(*duration_s / kMinSegmentSpan, double(kMaxSegments)));
  return std::max(1, std::min({cores, by_span, kMaxSegments}));
}

Json file_identity(const std::string& path) {
  const auto st = stat_file(path);
  std::ifstream in(path, std::ios::binary);
  if (!st || !in) throw ValueError("cannot read " + path, code::kNoInput);
  std::string head(1 << 20, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  // Whole seconds truncated toward zero, also before the epoch, as the
  // history signs a file.
  std::int64_t mtime = st->st_mtim.tv_sec;
  // A time of -1.5 s is held as -2 s plus 500000000 ns, so adding one gives -1.
  if (mtime < 0 && st->st_mtim.tv_nsec > 0) mtime += 1;
  const auto size = static_cast<std::int64_t>(st->st_size);
  // A copy mended or damaged past its head has the same head: blocks from
  // all over the file tell it apart, for 16 short reads.
  std::string samples;
  constexpr std::int64_t kBlock = 64 * 1024;
  if (size > static_cast<std::int64_t>(head.size())) {
    std::string block(static_cast<size_t>(kBlock), '\0');
    for (int k = 1; k <= 16; ++k) {
      // A short read leaves the stream in a failed state, in which the next seek would not work.
      in.clear();
      // Each block ends at a sixteenth of the file, the last one at its final byte.
      in.seekg(std::max<std::int64_t>(0, size * k / 16 - kBlock));
      in.read(block.data(), kBlock);
      samples.append(block.data(), static_cast<size_t>(in.gcount()));
    }
  }
  Json id = Json::object();
  id["size"] = size;
  id["signature"] = std::to_string(size) + "-" + std::to_string(mtime);
  id["head_sha256"] = sha256_hex(head);
  id["sample_sha256"] = sha256_hex(samples);
  return id;
}

Json segment_json(const Segment& s) {
  Json j = Json::object();
  j["index"] = s.index;
  j["count"] = s.count;
  j["start_s"] = s.start_s;
  j["end_s"] = s.end_s ? Json(*s.end_s) : Json();
  j["overlap_s"] = s.overlap_s;
  return j;
}

Segment segment_of_json(const Json& j) {
  const auto bad = [] { return ValueError("not a segment record", code::kBadSegment); };
  if (!j.is_object()) throw bad();
  const Json& index = member_or_null(j, "index");
  const Json& count = member_or_null(j, "count");
  const Json& start = member_or_null(j, "start_s");
  const Json& end = member_or_null(j, "end_s");
  const Json& overlap = member_or_null(j, "overlap_s");
  if (!index.is_number_integer() || !count.is_number_integer() || !start.is_number() || !overlap.is_number() ||
      !(end.is_null() || end.is_number()))
    throw bad();
  Segment s;
  s.index = index.get<int>();
  s.count = count.get<int>();
  s.start_s = start.get<double>();
  if (end.is_number()) s.end_s = end.get<double>();
  s.overlap_s = overlap.get<double>();
  // An absent end passes, but one that is given must lie after the start.
  if (s.count < 1 || s.count > kMaxSegments || s.index < 0 || s.index >= s.count || s.start_s < 0 ||
      (s.end_s && *s.end_s <= s.start_s) || s.overlap_s < 0)
    throw bad();
  return s;
}

std::pair<int, int> parse_segment_arg(const std::string& text) {
  const size_t slash = text.find('/');
  const auto i = slash == std::string::npos ? std::nullopt : parse_int_text(std::string_view(text).substr(0, slash));
  const auto n = slash == std::string::npos ? std::nullopt : parse_int_text(std::string_view(text).substr(slash + 1));
  if (!i || !n || *n < 1 || *n > kMaxSegments || *i < 1 || *i > *n)
    throw ValueError("--segment wants I/N with 1 <= I <= N <= " + std::to_string(kMaxSegments) + ", not '" + text +
                         "'",
                     code::kBadSegment);
  // "2/3" becomes index 1 of 3.
  return {static_cast<int>(*i - 1), static_cast<int>(*n)};
}

}  // namespace corvane
