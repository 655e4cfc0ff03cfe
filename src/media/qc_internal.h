// The scan of a finished QC pass's log, open to the QC module and to its
// tests; nothing else includes this header.
#pragma once

#include "core/json.h"

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The metrics read from a finished pass's log (steps after the run).
Json parse_qc_log(std::string_view log, bool has_audio);

Json _parse_events(std::string_view log, bool has_audio);

// Per-track audio QC, for files with more than one audio stream. Each
// stream gets its own silence detector and statistics; the statistics and a
// printer of the silence starts are named after the 1-based track
// ("astats@t2", "ametadata@s2"), so that the log says which track each
// finding comes from.

// The number of audio streams ffprobe lists; 0 when it cannot tell.
int _qc_audio_stream_count(const std::string& path);

// The options that send the first picture stream through the video chain
// and every audio stream through an audio chain of its own, for `tracks`
// streams.
std::vector<std::string> _qc_per_track_args(int tracks);

// After parse_qc_log: the 1-based `track` as the last key of each silence
// event, with the `end` and `duration` its own track's detector logged, `silent_track_count` (tracks that never rise
// above the silence threshold) and `audio_tracks` (per track: `track`, `peak_dbfs`, `silence_segment_count`, `silent`)
// as the record's last keys.
void _add_track_findings(Json& metrics, std::string_view log, int tracks);

}  // namespace corvane
