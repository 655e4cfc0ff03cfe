// The scan of a QC pass's log, open to the QC module and to its tests;
// nothing else includes this header.
#pragma once

#include "core/json.h"
#include "media/decode_progress.h"
#include "media/pcm_pipes.h"
#include "media/picture_checks.h"
#include "media/qc.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane {

// --- What the probe knows of the streams a pass decodes -------------------

// One picture or sound stream the pass maps and decodes.
struct QcStream {
  int index = -1;                      // in the input ("0:3")
  bool video = false;                  // else audio
  int track = 0;                       // 1-based audio track; 0 for the picture
  std::string codec;                   // as ffprobe names it
  double rate = 0;                     // frames or samples per second; 0 when unknown
  std::optional<double> duration_s;    // the stream's own, when it declares one
  std::optional<std::int64_t> frames;  // the picture's declared frame count
};

// `known` is false when no probe record was at hand: the pass then lets the
// tool choose the streams and nothing is judged stream by stream.
struct QcInput {
  bool known = false;
  std::optional<double> duration_s;  // the container's
  std::vector<QcStream> streams;     // the picture first, then the audio tracks in order
};

// The streams of a properties record: its picture (not cover art) and every
// audio track; an empty input when the record has no `audio_tracks` list.
QcInput qc_input(const Json& properties);

// --- The level-tagged log --------------------------------------------------

// FFmpeg's own level of a line, from "-loglevel level+...". None for a line
// without a level tag (a continuation, "Last message repeated", a test log).
enum class LogLevel { None, Trace, Debug, Verbose, Info, Warning, Error, Fatal, Panic };

struct TaggedLine {
  LogLevel level = LogLevel::None;
  std::string context;  // the innermost "[name @ 0x...]" name; empty for the tool's own lines
  std::string text;     // the line without its level tag, contexts kept
};

// "[h264 @ 0x55d] [error] error while decoding MB 3 4" gives Error, "h264"
// and "[h264 @ 0x55d] error while decoding MB 3 4".
TaggedLine read_tagged_line(std::string_view raw);

// An error-level line of one context.
struct ErrorReport {
  std::int64_t lines = 0;
  double first_near = 0;  // decode position when the first came
  std::string first;      // the first one's text
};

// What a pass's log holds, read line by line as the tool writes it. Memory
// stays flat however much the tool writes: only the lines the detectors read
// are kept, and errors are counted per context.
struct QcLog {
  std::string kept;        // info and quieter lines, no progress lines, untagged
  std::string last_line;   // the last non-empty line, untagged
  std::string last_error;  // the message of the last error-level line
  bool described_input = false;
  bool open_failed = false;  // "Error opening input", "No such file", "Invalid data"

  std::optional<double> duration;  // as the input declares it
  bool duration_estimated = false;
  std::optional<double> reached;   // position of the last progress line
  std::optional<double> position;  // where an error now would be placed
  bool in_output = false;
  std::optional<double> video_rate;  // of the picture the progress lines count
  std::int64_t frames = -1;

  std::string demuxer;                                     // "matroska,webm", from "Input #0, ..., from"
  std::vector<std::string> decoders;                       // from the stream mapping
  std::map<std::string, ErrorReport, std::less<>> errors;  // by context ("" for the tool's own)
  std::string last_error_context;                          // of the line just read, when it was an error
  bool last_was_error = false;

  std::map<int, std::int64_t> decoded_frames;   // by input stream, from the final statistics
  std::map<int, std::int64_t> decoded_samples;  // audio streams
  std::map<int, std::int64_t> encoded_frames;   // by output stream: what left the filters
  std::map<int, std::int64_t> encoded_samples;
  std::map<int, std::string> missing_decoder;  // "Decoder (codec X) not found for input stream #0:N"
  std::map<int, std::string> unsupported;      // a feature FFmpeg has not implemented, per stream
  std::string missing_feature;                 // the last "... is not implemented" warning

  // A segment's pass counts only the errors of its own span: those placed
  // at or after `count_before` (seconds into the pass) belong to the next
  // segment, which decodes them too; with `skip_unplaced`, so do those met
  // before the pass has placed anything, which come of the decode run up
  // to the first picture of the span from the keyframe before it.
  std::optional<double> count_before;
  bool skip_unplaced = false;
  double count_from = 0;          // with skip_unplaced: where the pass's picture starts
  bool wait_for_picture = false;  // with skip_unplaced: nothing counts before the first picture
};

void read_qc_line(QcLog& log, std::string_view raw);
// The same for a line already read for its level.
void read_qc_line(QcLog& log, const TaggedLine& tagged);

// How a finished pass went: errors of the demuxer and decoders, and
// each stream's reach against its declared duration.
struct DecodeVerdict {
  std::int64_t error_lines = 0;
  double first_error_near = 0;
  double reached = 0;                      // where the whole decode got
  std::optional<double> declared;          // null when estimated or absent
  bool stopped_short = false;              // the whole decode
  Json streams = Json::array();            // per QcStream: how far it got
  std::vector<std::string> short_streams;  // "for the picture (125 of 250 frames)"
  double earliest_short = 0;               // where the first short stream stopped
  // What happened and where, in sentences; empty for a clean decode. A
  // decode that met damage, or ended before the file's or a stream's
  // declared end, saw only part of the file: the note says so, or its empty
  // findings would read as clean.
  std::string note;
};
DecodeVerdict judge_decoding(const QcLog& log, const QcInput& input);

// The metrics read from a finished pass's log (steps after the run).
Json parse_qc_log(std::string_view log, bool has_audio, const QcInput& input = {});
// `event_cap` bounds the events listed (a segment's pass lists all of its
// own, for the merge to cap); `verdict`, when given, receives how the
// decode went.
Json finish_qc_log(const QcLog& log, bool has_audio, const QcInput& input, size_t event_cap = kQcEventCap,
                   DecodeVerdict* verdict = nullptr);

Json parse_events(std::string_view log, bool has_audio);

// --- One pass over a part of the file ---------------------------------------

// The part of the file a segment's pass decodes, in the file's time.
struct QcWindow {
  double start_s = 0;              // sought before the input opens ("-ss")
  std::optional<double> length_s;  // decoded from there ("-t"); null: to the end
  std::optional<double> own_s;     // the segment's own span; null: to the end
  double lead_s = 0;               // where the picture starts after start_s
  int threads = 0;                 // decoder threads; 0: FFmpeg's own choice
};

// analyze_qc over `properties`' streams, or, with a window, over that part
// of the file: the record's times are then the window's own (0 at its
// start), every event is listed, only the errors of the own span count, and
// each stream is judged against the part of it that the window holds.
Json run_qc_pass(const std::string& file_path, const Json& properties, bool has_audio, int timeout,
                 std::stop_token stop, const DecodeProgress& on_progress, const QcWindow* window,
                 const QcOptions& options = {});

// Per-track audio QC, for files with more than one audio stream. Each
// stream gets its own silence detector and statistics; the statistics and a
// printer of the silence starts are named after the 1-based track
// ("astats@t2", "ametadata@s2"), so that the log says which track each
// finding comes from.

// The options that send the first picture stream (when `video`) through the
// video chain and every listed audio stream (by input index) through an
// audio chain of its own, named after its track number in `tracks`.
std::vector<std::string> qc_per_track_args(const std::vector<int>& audio_streams, const std::vector<int>& tracks,
                                           bool video);

// After parse_qc_log: the 1-based `track` as the last key of each silence
// event, with the `end` and `duration` its own track's detector logged, `silent_track_count` (tracks that never rise
// above the silence threshold) and `audio_tracks` (per track: `track`, `peak_dbfs`, `silence_segment_count`, `silent`)
// as the record's last keys, for the track numbers the pass checked.
void add_track_findings(Json& metrics, std::string_view log, const std::vector<int>& numbers);

// --- The analyses beyond the detectors ---------------------------------------

// The height of the picture the analysers read: enough to judge levels and
// flashes over areas of the screen, small enough to cost little.
inline constexpr int kAnalysisLines = 270;

// The small copy of the picture the analysers read through a pipe: its
// format, and the filter that makes it from a decoded picture.
struct AnalysisPicture {
  PictureFormat format;
  std::string filter;   // "scale=...,format=yuv444p"
  std::string pix_fmt;  // "yuv444p" or "yuv444p16le"
};

// The analysis copy of `properties`' picture when `options` ask for an
// analysis of it; nullopt without a picture of known size.
std::optional<AnalysisPicture> analysis_picture(const Json& properties, const QcOptions& options);

// The picture's part of a pass: the mapping of its first picture stream
// through the detectors, then, as `options` ask, through idet and into the
// analysis copy; `outputs` go after the detectors' null output.
struct QcVideoArgs {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};
// `small`: a picture too small to crop.
QcVideoArgs qc_video_args(const QcOptions& options, const QcWindow* window, const AnalysisPicture* picture,
                          const std::string& picture_pipe, bool small);

// The `interlace` record from idet's counts in the log and the field order
// `properties` declare.
Json interlace_record(std::string_view log, const Json& properties);
// The parts of it: idet's counts summed over the log, and the record of
// counts against the declared order ("progressive", "tff", "bff", or empty).
void read_idet_counts(std::string_view log, std::int64_t& tff, std::int64_t& bff, std::int64_t& progressive,
                      std::int64_t& undetermined, std::int64_t& repeats);
Json interlace_from_counts(std::int64_t tff, std::int64_t bff, std::int64_t progressive, std::int64_t undetermined,
                           std::int64_t repeats, const std::string& declared);

// `options` as the record keeps them.
Json options_record(const QcOptions& options);

// `more` events into the record's sorted `events`, after those of an equal
// start.
void add_events(Json& metrics, Json more);

// Feeds the analysis copy from its named pipe to the analysers while the
// pass runs, so the tool never waits on a full pipe. The pipe exists from
// construction (LoudnessError when it cannot be made); the destructor ends
// the reading on every path.
class PictureReader {
 public:
  explicit PictureReader(const PictureFormat& format);
  ~PictureReader();
  PictureReader(const PictureReader&) = delete;
  PictureReader& operator=(const PictureReader&) = delete;

  const std::string& path() const { return pipes_.path(0); }
  void start();
  // Once the tool has ended: reads what it left and stops.
  void finish();
  const PictureChecks& checks() const { return checks_; }

 private:
  PcmPipes pipes_;
  PictureChecks checks_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
  std::string pending_;
};

}  // namespace corvane
