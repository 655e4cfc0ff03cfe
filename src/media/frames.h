// Single-frame grabs: one picture of a media file at a given time, as a
// JPEG, for the previews beside a finding.
//
// Failure: never fails its caller; a missing tool, a special file, a time
// that is not a number, a file without a picture, a grab that passes its
// `timeout` or its memory bound all give empty bytes.
//
// Thread-safety: no state; every call starts its own child process.
#pragma once

#include "core/json.h"

#include <string>

namespace corvane {

// JPEG bytes of the frame at `t` seconds (a number, or a text holding one),
// `width` pixels wide, or when `width` is 0 at the picture's own size up to
// 4096 pixels on its longer side (a larger picture is scaled down to that);
// empty on any failure, a grab whose tool would pass its 3 GiB address-space
// limit included. The caller bounds how many grabs run at once.
std::string extract_frame(const std::string& file_path, const Json& t, int width = 360, int timeout = 20);

}  // namespace corvane
