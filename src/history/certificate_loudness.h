// The certificate's loudness section: every track's figures, each
// programme group's when the tracks make several, and a small static
// picture of the programme's loudness over time, as inline SVG (the
// certificate is one self-contained file). Open to the certificate and
// its tests; nothing else includes this header.
//
// Thread-safety: pure functions.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The HTML of the section for a run's properties and reports, or "" when
// the run measured no per-track loudness (runs recorded before it did,
// runs without loudness).
std::string loudness_section(const Json& properties, const Json& reports);

// "Track 2" for a check on "audio_tracks.1.codec" or "loudness.tracks.1.lra",
// "Every track" for a "*" in that place; nullopt otherwise.
std::optional<std::string> track_label(std::string_view field);

// The same label for a CheckResult, from its `track` ("Track 2" for 1,
// "Every track" for "*", nullopt for null); a result stored before that key
// existed is labelled from its field.
std::optional<std::string> result_track_label(const Json& result);

}  // namespace corvane
