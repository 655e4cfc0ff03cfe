// The probe's value rules and its side-data probe, open to the media
// module's files and to their tests; nothing else includes this header.
#pragma once

#include "media/probe.h"

#include <string>

namespace corvane {

// The value rules of the properties record.
Json _to_int(const Json& value);
Json _to_float(const Json& value);
Json _fps_to_float(const Json& text);
Json _pixel_aspect(const Json& text);

// Runs ffprobe on the first frame of `path` for its HDR side data.
HdrSideData _hdr_side_data(const std::string& path);

}  // namespace corvane
