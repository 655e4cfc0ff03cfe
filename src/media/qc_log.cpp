#include "media/qc_internal.h"

#include "core/numbers.h"
#include "core/text.h"
#include "media/decode_progress.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

namespace corvane {
namespace {

constexpr std::array<std::pair<std::string_view, LogLevel>, 9> kLevels{{
    {"trace", LogLevel::Trace},
    {"debug", LogLevel::Debug},
    {"verbose", LogLevel::Verbose},
    {"info", LogLevel::Info},
    {"warning", LogLevel::Warning},
    {"error", LogLevel::Error},
    {"fatal", LogLevel::Fatal},
    {"panic", LogLevel::Panic},
    {"quiet", LogLevel::None},
}};

bool is_error(LogLevel level) { return level >= LogLevel::Error; }

// Lines that real clean files make a demuxer or decoder print at error
// level, each entered with the file that shows it; nothing else an input's
// reader says at that level is ever taken for anything but damage. None of
// the real masters reviewed so far (public test suites, broadcast and phone
// files) nor any clean file FFmpeg writes prints one, so the list is empty.
struct Benign {
  std::string_view context;  // empty: any
  std::string_view text;     // the start of the message
};
constexpr std::array<Benign, 0> kBenignErrors{};

bool benign(std::string_view context, std::string_view message) {
  for (const Benign& b : kBenignErrors)
    if ((b.context.empty() || b.context == context) && message.starts_with(b.text)) return true;
  return false;
}

// The frame rate of an output stream line ("..., 25 fps, 25 tbn"; "1k fps"
// from a thousand up).
std::optional<double> stream_frame_rate(std::string_view line) {
  const size_t end = line.find(" fps");
  if (end == std::string_view::npos) return std::nullopt;
  const size_t start = line.find_last_of(' ', end - 1) + 1;
  std::string_view number = line.substr(start, end - start);
  const bool thousands = number.ends_with('k');
  if (thousands) number.remove_suffix(1);
  const auto rate = parse_float_text(number);
  if (!rate || !(*rate > 0)) return std::nullopt;
  return thousands ? *rate * 1000 : *rate;
}

// "#0:3" at `at` in `line`: the stream's index, or nullopt.
std::optional<int> stream_number(std::string_view line, size_t at) {
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at);
  if (!rest.starts_with("#0:")) return std::nullopt;
  rest.remove_prefix(3);
  size_t digits = 0;
  while (digits < rest.size() && digits < 6 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  const auto n = parse_int_text(rest.substr(0, digits));
  if (!n) return std::nullopt;
  return static_cast<int>(*n);
}

// The number just before `word` ("125 frames decoded"), or nullopt.
std::optional<std::int64_t> count_before(std::string_view line, std::string_view word) {
  const size_t at = line.find(word);
  if (at == std::string_view::npos || at < 2) return std::nullopt;
  const size_t end = at - 1;  // the space before the word
  size_t start = end;
  while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
  return parse_int_text(line.substr(start, end - start));
}

// The decoder names a stream mapping line shows: "  Stream #0:0 -> #0:0
// (h264 (native) -> wrapped_avframe (native))" decodes with "h264", "(av1
// (libdav1d) -> ...)" with "libdav1d", and a filter graph's input "  Stream
// #0:1 (aac) -> silencedetect" with "aac".
void read_mapping(QcLog& log, std::string_view line) {
  const size_t open = line.find('(');
  if (open == std::string_view::npos) return;
  std::string_view inside = line.substr(open + 1);
  const size_t end = inside.find_first_of(" )");
  const std::string_view codec = inside.substr(0, end);
  std::string_view decoder = codec;
  if (end != std::string_view::npos && inside.substr(end).starts_with(" (")) {
    const std::string_view named = inside.substr(end + 2, inside.find(')', end) - end - 2);
    if (named != "native") decoder = named;
  }
  if (!decoder.empty() && std::find(log.decoders.begin(), log.decoders.end(), decoder) == log.decoders.end())
    log.decoders.emplace_back(decoder);
}

// The final statistics of the verbose level: "  Input stream #0:1 (audio):
// 236 packets read (43650 bytes); 236 frames decoded (241664 samples); ".
void read_final_counts(QcLog& log, std::string_view line) {
  const auto index = stream_number(line, line.find('#'));
  if (!index) return;
  if (const auto frames = count_before(line, "frames decoded")) log.decoded_frames[*index] = *frames;
  if (const auto samples = count_before(line, "samples)")) log.decoded_samples[*index] = *samples;
}

void read_progress(QcLog& log, std::string_view line) {
  const size_t t = line.find("time=");
  if (t == std::string_view::npos) return;
  const auto at = clock_seconds(line.substr(t + 5));
  if (!at) return;
  log.position = log.reached = at;
  // The time is the furthest stream's. Picture decodes on threads that may
  // report damage well after the sound has run on (to the end, when the
  // damage also cut the picture short), so while the picture still moves
  // its own count places it better.
  const auto counted = progress_frames(line);
  if (log.video_rate && counted && *counted > log.frames) log.position = std::min(*at, *counted / *log.video_rate);
  if (counted) log.frames = *counted;
}

// The message of a tagged line, after its contexts.
std::string_view message_of(std::string_view text) {
  while (text.starts_with('[')) {
    const size_t close = text.find("] ");
    if (close == std::string_view::npos || text.substr(0, close).find(" @ ") == std::string_view::npos) break;
    text.remove_prefix(close + 2);
  }
  return text;
}

void read_error(QcLog& log, const TaggedLine& tagged) {
  const std::string_view message = message_of(tagged.text);
  log.last_error = std::string(trim(message));
  // A stream FFmpeg has no decoder for is a limit of the tool, not damage.
  constexpr std::string_view no_decoder = "Decoder (codec ";
  if (message.starts_with(no_decoder)) {
    const std::string_view rest = message.substr(no_decoder.size());
    const std::string_view codec = rest.substr(0, rest.find(')'));
    if (const size_t at = message.find("input stream #"); at != std::string_view::npos)
      if (const auto index = stream_number(message, at + 13)) {
        log.missing_decoder[*index] = std::string(codec);
        return;
      }
  }
  constexpr std::string_view decoding = "Error while decoding stream #";
  if (message.starts_with(decoding) && message.ends_with("Not yet implemented in FFmpeg, patches welcome")) {
    if (const auto index = stream_number(message, decoding.size() - 1)) {
      log.unsupported[*index] = log.missing_feature;
      return;
    }
  }
  if (benign(tagged.context, message)) return;
  if (log.skip_unplaced &&
      (!log.position || *log.position < log.count_from || (log.wait_for_picture && log.frames <= 0)))
    return;
  if (log.count_before && log.position && *log.position >= *log.count_before) return;
  ErrorReport& report = log.errors[tagged.context];
  if (report.lines++ == 0) {
    report.first_near = log.position.value_or(0.0);
    report.first = std::string(message);
  }
  log.last_error_context = tagged.context;
  log.last_was_error = true;
}

}  // namespace

TaggedLine read_tagged_line(std::string_view raw) {
  TaggedLine line;
  size_t pos = 0;
  while (pos < raw.size() && raw[pos] == '[') {
    const size_t close = raw.find(']', pos);
    if (close == std::string_view::npos || close + 1 >= raw.size() || raw[close + 1] != ' ') break;
    const std::string_view group = raw.substr(pos + 1, close - pos - 1);
    if (const size_t at = group.find(" @ "); at != std::string_view::npos) {
      line.context = std::string(group.substr(0, at));
      pos = close + 2;
      continue;
    }
    for (const auto& [name, level] : kLevels)
      if (group == name) {
        line.level = level;
        line.text = std::string(raw.substr(0, pos)) + std::string(raw.substr(close + 2));
        return line;
      }
    break;
  }
  line.text = std::string(raw);
  return line;
}

void read_qc_line(QcLog& log, std::string_view raw) {
  if (!raw.empty()) read_qc_line(log, read_tagged_line(raw));
}

void read_qc_line(QcLog& log, const TaggedLine& tagged) {
  const std::string_view line = tagged.text;
  if (line.empty()) return;
  const bool was_error = std::exchange(log.last_was_error, false);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  log.last_line = std::string(trim(line));

  // "    Last message repeated 41 times": FFmpeg folds repeats of one line.
  constexpr std::string_view repeated = "Last message repeated ";
  if (const std::string_view t = trim(line); t.starts_with(repeated)) {
    if (was_error) {
      const std::string_view rest = t.substr(repeated.size());
      if (const auto n = parse_int_text(rest.substr(0, rest.find(' '))); n && *n > 0)
        log.errors[log.last_error_context].lines += *n;
      log.last_was_error = true;
    }
    return;
  }
  if (line.starts_with("frame=") || line.starts_with("size=") || line.starts_with("Lsize=")) {
    read_progress(log, line);
    return;
  }
  for (std::string_view marker : {"Error opening input", "No such file", "Invalid data"})
    if (line.find(marker) != std::string_view::npos) log.open_failed = true;
  if (is_error(tagged.level)) {
    read_error(log, tagged);
    return;
  }
  if (tagged.level == LogLevel::Warning) {
    // "... is not implemented. Update your FFmpeg version ...": the next
    // decoding failure of "Not yet implemented" is that feature's.
    const std::string_view message = message_of(line);
    if (const size_t at = message.find(" is not implemented."); at != std::string_view::npos)
      log.missing_feature = std::string(message.substr(0, at));
    return;  // warnings never feed the detectors, and may come by the thousand
  }

  if (line.starts_with("  Duration: ")) {
    if (!log.duration) log.duration = clock_seconds(line.substr(12));
  } else if (line.find("Estimating duration from bitrate") != std::string_view::npos) {
    log.duration_estimated = true;
  } else if (line.starts_with("Input #")) {
    log.described_input = true;
    // "Input #0, matroska,webm, from 'name':" names the demuxer.
    const size_t comma = line.find(", ");
    const size_t from = line.rfind(", from '");
    if (log.demuxer.empty() && comma != std::string_view::npos && from != std::string_view::npos && from > comma)
      log.demuxer = std::string(line.substr(comma + 2, from - comma - 2));
  } else if (line.starts_with("Output #")) {
    log.in_output = true;
  } else if (line.starts_with("  Stream #0:") && line.find(" -> ") != std::string_view::npos) {
    read_mapping(log, line);
  } else if (line.starts_with("  Input stream #")) {
    read_final_counts(log, line);
  } else if (line.starts_with("  Output stream #")) {
    // "  Output stream #0:1 (audio): 1401 frames encoded (1433626 samples); ..."
    if (const auto index = stream_number(line, line.find('#'))) {
      if (const auto frames = count_before(line, "frames encoded")) log.encoded_frames[*index] = *frames;
      if (const auto samples = count_before(line, "samples)")) log.encoded_samples[*index] = *samples;
    }
  } else if (log.in_output && !log.video_rate && line.find("Stream #") != std::string_view::npos &&
             line.find(": Video: ") != std::string_view::npos) {
    log.video_rate = stream_frame_rate(line);
  }
  log.kept.append(line);
  log.kept.push_back('\n');
}

namespace {

// How far short of the declared duration a complete decode may end: the last
// frame's own length, a stream a little shorter than the longest. A second,
// plus a little on long files, is far above that and far below a cut file.
double duration_slack(double duration) { return 1.0 + 0.005 * duration; }

std::string seconds_text(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

// Whose errors are damage: the input's reader and its decoders, the tool's
// own reports on them ("Error while decoding stream #0:1") and the file's
// reads. What the filters, the encoders of the null output or the muxer
// say is about this program's own graph, which a failed exit reports.
bool reads_the_input(const QcLog& log, const std::string& context) {
  // "NULL" is a parser's context, which has no codec of its own.
  if (context.empty() || context == "AVIOContext" || context == "NULL" || context == log.demuxer) return true;
  return std::find(log.decoders.begin(), log.decoders.end(), context) != log.decoders.end();
}

}  // namespace

DecodeVerdict judge_decoding(const QcLog& log, const QcInput& input) {
  DecodeVerdict v;
  bool first = true;
  for (const auto& [context, report] : log.errors) {
    if (!reads_the_input(log, context)) continue;
    v.error_lines += report.lines;
    if (first || report.first_near < v.first_error_near) v.first_error_near = report.first_near;
    first = false;
  }
  // A pass that never printed its position decoded nothing that it could
  // place: it reached 0 s, not "somewhere".
  v.reached = log.reached.value_or(0.0);
  if (log.duration && !log.duration_estimated) v.declared = log.duration;
  v.stopped_short = v.declared && v.reached < *v.declared - duration_slack(*v.declared);

  double least = v.reached;
  bool any_short = false;
  for (const QcStream& s : input.streams) {
    if (log.missing_decoder.contains(s.index) || log.unsupported.contains(s.index)) continue;
    const std::optional<double> declared = s.duration_s && *s.duration_s > 0 ? s.duration_s : v.declared;
    const auto& counts = s.video ? log.decoded_frames : log.decoded_samples;
    const auto counted = counts.find(s.index);
    Json entry = Json::object();
    entry["stream"] = s.index;
    entry["type"] = s.video ? "video" : "audio";
    entry["track"] = s.video ? Json() : Json(s.track);
    entry["decoded_s"] = nullptr;
    entry["declared_s"] = declared ? Json(round_to(*declared, 3)) : Json();
    entry["complete"] = nullptr;
    if (counted == counts.end()) {
      v.streams.push_back(std::move(entry));
      continue;  // no final statistics: the run did not end by itself
    }
    const std::int64_t n = counted->second;
    std::optional<double> got;
    std::optional<std::int64_t> expected;
    if (s.video && s.frames && *s.frames > 0 && declared) {
      got = static_cast<double>(n) / static_cast<double>(*s.frames) * *declared;
      expected = *s.frames;
    } else if (s.rate > 0) {
      got = static_cast<double>(n) / s.rate;
      if (declared) expected = std::llround(*declared * s.rate);
    }
    if (got) entry["decoded_s"] = round_to(*got, 3);
    if (got && declared) {
      // Nothing decoded of a stream that holds something is never complete,
      // however short the file.
      const bool nothing = n == 0 && expected && *expected > 0;
      const bool complete = !nothing && *got >= *declared - duration_slack(*declared);
      entry["complete"] = complete;
      if (!complete) {
        std::string what = s.video ? "the picture" : "audio track " + std::to_string(s.track);
        if (s.video && expected)
          what += " (" + std::to_string(n) + " of " + std::to_string(*expected) + " frames)";
        v.short_streams.push_back("Decoding stopped at " + seconds_text(*got) + " s of " + seconds_text(*declared) +
                                  " s for " + what + ".");
        if (!any_short || *got < v.earliest_short) v.earliest_short = *got;
        any_short = true;
        least = std::min(least, *got);
      }
    }
    v.streams.push_back(std::move(entry));
  }
  v.reached = least;

  const auto add = [&v](const std::string& sentence) {
    if (!v.note.empty()) v.note += ' ';
    v.note += sentence;
  };
  if (v.stopped_short)
    add("Decoding stopped at " + seconds_text(v.reached) + " s of " + seconds_text(*v.declared) +
        " s; the rest of the file was not checked.");
  else
    for (const std::string& stream : v.short_streams) add(stream);
  if (v.error_lines > 0)
    add("FFmpeg reported " + std::to_string(v.error_lines) + " decoding error" + (v.error_lines == 1 ? "" : "s") +
        ", the first near " + seconds_text(v.first_error_near) + " s.");
  return v;
}

}  // namespace corvane
