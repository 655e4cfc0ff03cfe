// Programme loudness of a file's audio: integrated loudness, maximum true
// peak, loudness range and the relative gating threshold, measured by
// FFmpeg's loudnorm filter in analysis mode with the picture left out of the
// decode. The result is the `LoudnessMeasurement` record; each value is
// rounded to 2 places and null when the filter gives nothing finite (as
// "-inf" for silent audio). A file without audio gives has_audio false.
//
// The run decodes the whole audio, however long it takes while it moves; it
// is stopped when its position stalls or it passes its upper bound (see
// DecodeWatch: 900 s plus 20 times the media time). The calling thread waits
// for it, or until `stop` is requested.
//
// Failure: LoudnessError when ffmpeg is missing, when the path names a
// special file (see special_file_reason) or when the tool's log holds no
// loudnorm block (a file that cannot be opened ends there, with the tool's
// own complaint) and when the decode stalled or passed its upper bound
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

#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace corvane {

struct LoudnessError : KindError<ErrorKind::Loudness> {
  using KindError::KindError;
};

// `on_progress`, when given, hears the decoded position as the run goes.
Json measure_loudness(const std::string& file_path, std::stop_token stop = {}, DecodeProgress on_progress = {});

// The measurement read from loudnorm's log text (already decoded); exposed
// for the tests of the block search.
Json parse_loudnorm_log(std::string_view log);

}  // namespace corvane
