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
// Thread-safety: no state; every call starts its own child process.
#pragma once

#include "core/errors.h"

#include "core/json.h"
#include "media/decode_progress.h"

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
Json measure_loudness(const std::string& file_path, std::stop_token stop = {}, DecodeProgress on_progress = {},
                      Undecodable undecodable = Undecodable::Fail, const std::string& layout = {});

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
                                                     Undecodable undecodable = Undecodable::Fail);

// The measurement read from loudnorm's log text (already decoded); exposed
// for the tests of the block search.
Json parse_loudnorm_log(std::string_view log);

}  // namespace corvane
