#include "media/loudness.h"

#include "core/numbers.h"
#include "core/process.h"
#include "core/text.h"
#include "media/decode_watch.h"
#include "media/probe.h"
#include "media/probe_internal.h"

#include <cmath>

namespace corvane {
namespace {

// The fixed part of the decode's upper bound (see DecodeWatch).
constexpr std::chrono::seconds kLoudnessFixedLimit{900};

Json measurement(bool has_audio, Json i, Json tp, Json lra, Json thresh) {
  Json m = Json::object();
  m["has_audio"] = has_audio;
  m["integrated_lufs"] = std::move(i);
  m["true_peak_dbtp"] = std::move(tp);
  m["lra"] = std::move(lra);
  m["threshold_lufs"] = std::move(thresh);
  return m;
}

Json loudness_value(const Json& block, const char* key) {
  const auto it = block.find(key);
  if (it == block.end()) return nullptr;
  const Json value = _to_float(*it);
  if (value.is_null() || !std::isfinite(value.get<double>())) return nullptr;
  return round_to(value.get<double>(), 2);
}

// The leftmost "{...}" without nested braces that holds the quoted key
// "input_i". Each brace-free stretch is looked at once, so the scan is linear
// however long the log.
std::string_view find_loudnorm_block(std::string_view log) {
  for (size_t open = log.find('{'); open != std::string_view::npos;) {
    const size_t next = log.find_first_of("{}", open + 1);
    if (next == std::string_view::npos) return {};
    if (log[next] == '}') {
      const std::string_view block = log.substr(open, next - open + 1);
      if (block.find("\"input_i\"") != std::string_view::npos) return block;
      open = log.find('{', next + 1);
    } else {
      open = next;
    }
  }
  return {};
}

std::string parse_failure(std::string_view log) {
  return "Could not parse loudnorm output. ffmpeg said:\n" + std::string(tail_code_points(trim(log), 800));
}

}  // namespace

Json parse_loudnorm_log(std::string_view log) {
  if (log.find("does not contain any stream") != std::string_view::npos)
    return measurement(false, nullptr, nullptr, nullptr, nullptr);
  const std::string_view text = find_loudnorm_block(log);
  if (text.empty()) throw LoudnessError(parse_failure(log));
  Json block;
  try {
    block = parse_json(text);
  } catch (const std::exception&) {
    throw LoudnessError(parse_failure(log));
  }
  if (!block.is_object()) throw LoudnessError(parse_failure(log));
  return measurement(true, loudness_value(block, "input_i"), loudness_value(block, "input_tp"),
                     loudness_value(block, "input_lra"), loudness_value(block, "input_thresh"));
}

Json measure_loudness(const std::string& file_path, std::stop_token stop, DecodeProgress on_progress) {
  const auto ffmpeg = find_tool("ffmpeg");
  if (!ffmpeg)
    throw LoudnessError("ffmpeg not found on PATH.\nThis tool needs FFmpeg installed. On macOS:  brew install ffmpeg");
  if (auto reason = special_file_reason(file_path)) throw LoudnessError(*reason);
  const std::string path = resolve_path(file_path);
  std::vector<std::string> argv = {*ffmpeg, "-nostats", "-hide_banner"};
  for (auto& a : progress_args()) argv.push_back(std::move(a));
  argv.insert(argv.end(), {"-i", media_input(path), "-vn", "-af", "loudnorm=print_format=json", "-f", "null", "-"});
  DecodeWatch watch(*ffmpeg, kLoudnessFixedLimit, stop, std::move(on_progress));
  ProcessResult r;
  try {
    r = run_process(argv, std::nullopt, watch.token(), watch.on_line());
  } catch (const ProcessError& e) {
    if (e.kind != ProcessError::Kind::Cancelled) throw;
    if (auto why = watch.verdict()) throw LoudnessError("Loudness measurement failed: " + *why);
    throw;
  }
  return parse_loudnorm_log(unquote_media_input(decode_utf8_lossy(r.err), path));
}

}  // namespace corvane
