// Loudness of every audio stream of a file, and of its programme, after
// ITU-R BS.1770-4 / EBU R 128, in one decode with the picture left out.
// The result is the `LoudnessMeasurement` record: has_audio, then the
// programme's integrated loudness, maximum true peak, loudness range and
// relative gating threshold, each rounded to 2 places and null when there is
// nothing finite to report (silence); then `programme` (which streams make
// it), its momentary and short-term maxima, `tracks` (one record per audio
// stream in the order of audio_tracks: order, the six figures and `silent`,
// true when no sample rises above QC's silence threshold) and `series` (the
// programme's short-term loudness and momentary maxima per second, rounded
// to 0.1, null below -70 LUFS), `programmes` (one record per programme
// group, the programme first: tracks, its 0-based orders of audio_tracks;
// layout, "5.1"; name, "tracks 1-6 as 5.1"; the six figures, rounded as the
// programme's; channels, how many it takes; empty without audio), then
// `reason`: null when the audio was
// measured, else why it could not be ("FFmpeg could not decode the audio:
// Decoder (codec none) not found for input stream #0:0"). A file without
// audio gives has_audio false, null figures and no tracks.
//
// The programme groups are the named layout's, or those recognised from the
// tracks' titles and sound (see audio_layout.h); the first group is the
// programme. Every channel reaches the meter in the layout it was decoded
// in and counts by its place: LFE not at all, side and back channels 1.41.
//
// FFmpeg opens the file once to list its audio streams (layout, rate,
// default flag), then decodes each to raw samples through a pipe of its own
// (see PcmPipes), and the meter (loudness_meter.h) measures them here.
//
// The run decodes the whole audio, however long it takes while it moves; it
// is stopped when its position stalls or it passes its upper bound (see
// DecodeWatch: 900 s plus 20 times the media time). The calling thread waits
// for it, or until `stop` is requested.
//
// Failure: ValueError (code "bad_layout") when the named layout is malformed
// or does not fit the file's channels, before any decode; LoudnessError when ffmpeg is missing, when the path names a
// special file (see special_file_reason), when the file cannot be opened
// or, with Undecodable::Fail, no stream could be decoded at all ("Could not
// parse loudnorm output. ffmpeg said:" and the tool's own complaint, worded
// as it always was; with Undecodable::Report that is the record's `reason`
// instead, beside null figures and tracks), when
// the temporary pipes cannot be made, and when opening the file or the
// decode stalled or passed its upper bound
// ("Loudness measurement failed: command /usr/bin/ffmpeg stalled: no progress for 120
// seconds at 754.2 s of 7200.0 s"); ProcessError when ffmpeg cannot be
// started, and of kind
// Cancelled when `stop` was requested.
//
// In segments, the timeline is cut into spans (see segments.h) that are
// decoded at once, each by an FFmpeg of its own with the pre-roll before it,
// and measured alone: a part keeps its span's 100 ms step powers, per
// channel too, its peaks and its band energies. The steps of a stream are
// counted from its own first sample, as a single pass counts them, so the
// parts' grids join into the single pass's grid and the merged record
// reads as one decode's. A part is a record of its own, so that parts
// measured on other machines merge as well.
//
// Thread-safety: no state; every call starts its own child process.
#pragma once

#include "core/errors.h"

#include "core/json.h"
#include "media/decode_progress.h"
#include "media/segments.h"

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct LoudnessError : KindError<ErrorKind::Loudness> {
  using KindError::KindError;
};

// Whether audio that FFmpeg opens but cannot decode (a file cut after its
// header, a codec it has no decoder for) fails the measurement, as the
// diagnostic command wants, or is reported in the record, so that a
// validation still checks everything else.
enum class Undecodable { Fail, Report };

// `on_progress`, when given, hears the decoded position as the run goes.
// `layout` names the programme groups ("5.1+2.0"); empty: recognised.
// `segments` above 1 cuts a file of known duration into that many parts
// (plan_segments, no overlap) measured at once and merged; `on_progress`
// then hears the sum of the seconds of the parts' own spans decoded, from
// the parts' threads one at a time. A file that the plan leaves whole is
// measured in one pass. The first part to fail stops the others, and its
// error is raised once all have ended.
Json measure_loudness(const std::string& file_path, std::stop_token stop = {}, DecodeProgress on_progress = {},
                      Undecodable undecodable = Undecodable::Fail, const std::string& layout = {},
                      int segments = 1);

// One measurement grouped as each layout says, from one decode: the tracks'
// grids are regrouped, never measured twice. `note` says what the grouping
// assumed ("tracks 1-6 taken as 5.1 (track 4 is band-limited like an LFE),
// tracks 7-8 as stereo"); empty when nothing was. Only the first layout's
// misfit is an error; a later one's record has null figures and the misfit
// as its `reason`. No layouts: one, recognised.
struct LayoutLoudness {
  Json record;
  std::string note;
};
std::vector<LayoutLoudness> measure_loudness_layouts(const std::string& file_path,
                                                     const std::vector<std::string>& layouts, std::stop_token stop = {},
                                                     DecodeProgress on_progress = {},
                                                     Undecodable undecodable = Undecodable::Fail, int segments = 1);

// One segment's part of the measurement: {"segment" (segment_json),
// "audio_streams" (the listing it decoded by), "streams" (per listed stream,
// null when it cannot be decoded, else "frames" of the own span, "steps",
// the weighted step powers, "true_peak", "sample_peak", and "channels", each
// with its "steps", "true_peak", "high_energy" and "all_energy"),
// "decode_log" (FFmpeg's words when no sample of the span decoded, else
// null)}. The decode starts kLoudnessPreroll before the span, whose steps
// and peaks alone are kept; the last segment keeps only complete steps.
// `on_progress` hears the seconds of the own span decoded. Fails as
// measure_loudness does, and with ValueError (code "bad_segment") for a
// segment that is none.
Json measure_loudness_part(const std::string& file_path, const Segment& segment, std::stop_token stop = {},
                           DecodeProgress on_progress = {});

// The measurement of the whole file from all its parts, in any order, with
// exactly the records measure_loudness_layouts makes. ValueError when the
// parts are not one whole set: code "bad_segment_file" for a malformed one,
// "segments_differ" for parts of different cuts or listings, a part given
// twice or spans that do not join, "segments_incomplete" for a missing
// one; otherwise it fails as measure_loudness_layouts does on the file.
std::vector<LayoutLoudness> merge_loudness_parts(const std::vector<Json>& parts,
                                                 const std::vector<std::string>& layouts,
                                                 Undecodable undecodable = Undecodable::Fail);

// The measurement read from loudnorm's log text (already decoded); exposed
// for the tests of the block search.
Json parse_loudnorm_log(std::string_view log);

}  // namespace corvane
