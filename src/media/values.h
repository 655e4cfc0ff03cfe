// The number rules for what the FFmpeg tools write: ffprobe's JSON and the
// stream lines of FFmpeg's log give a number as a JSON number or as text
// ("48000", "10.000000"), and a field may be missing altogether.
//
// Failure: none; a value that holds no number of the kind reads as null.
// Thread-safety: pure functions.
#pragma once

#include "core/json.h"

namespace corvane {

// An integer, a finite float truncated toward zero (below 9.2e18 in size),
// or the text of an integer; null for anything else.
Json int_value(const Json& value);

// Any number, or the text of one; null for anything else.
Json float_value(const Json& value);

}  // namespace corvane
