// The probe's value rules and its side-data probe, open to the media
// module's files and to their tests; nothing else includes this header.
#pragma once

#include "media/probe.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// The value rules of the properties record.
Json _to_int(const Json& value);
Json _to_float(const Json& value);
Json _fps_to_float(const Json& text);
Json _pixel_aspect(const Json& text);

// Display orientation from the stream's display matrix: 0, 90, 180 or 270;
// null for a matrix that is not a quarter turn (45°, a mirror).
Json _rotation(const Json& stream);

// The picture as players show it: sample aspect applied to the width, then
// the rotation. D10/IMX's 608 coded lines show as their 576 active ones.
struct DisplaySize {
  Json width, height;
  bool d10_vbi;
};
DisplaySize _display_size(const Json& stream, const Json& rotation);

// Presentation times (or decode times where ffprobe has none) from
// "pts,dts" lines.
std::vector<std::int64_t> parse_packet_times(std::string_view csv);
// "constant" or "variable" from the frame intervals; null for under three frames.
Json _frame_rate_mode(const std::vector<std::int64_t>& pts);
// Frames per second from the median frame interval.
std::optional<double> _measured_fps(const std::vector<std::int64_t>& pts, const Json& time_base);

// The frame-rate rule, with the average replaced by the nominal rate when it
// is off by more than a factor of 1.5 or above 300 fps; `note` says why.
struct FpsReading {
  Json fps;
  std::string note;
};
FpsReading _plausible_fps(const Json& stream, std::optional<double> measured);

// {"start", "drop_frame", "source"} from a tmcd track, the container or the
// video stream, in that order of trust; null when none is well formed.
Json _timecode(const Json& streams, const Json& format, const Json& fps);

// A container name people use ("QuickTime", "MP4", "MXF OP1a", "RF64"...),
// from ffprobe's format, the file's extension and its first bytes.
Json _container_format(const Json& format, const std::string& path, std::string_view head);

// HDR metadata kept in the stream (the container's boxes or elements).
HdrSideData stream_hdr_side_data(const Json& stream);

// The colour tags as the file means them: ffprobe's primaries and transfer,
// with FFmpeg's System M reading of the MXF BT.470 label turned into PAL's on
// a 625-line 25 Hz picture. `notes` are reading notes keyed by field path,
// saying what FFmpeg read wherever the value differs from it.
struct ColourReading {
  Json primaries;
  Json transfer;
  std::vector<std::pair<std::string, std::string>> notes;
};
ColourReading _colour_reading(const Json& stream);

// "HDR" or "SDR" from an `hdr_format`; null when the format is "unknown"
// (no transfer tagged) or missing.
Json _dynamic_range(const Json& hdr_format);

// The first frame's HDR metadata, completed from the stream's; the frame
// wins a disagreement and `note` says so.
struct HdrReading {
  HdrSideData hdr;
  // "SDR", "HDR10", "HDR10+", "HLG", "Dolby Vision (...)", "PQ (no static
  // metadata)", or "unknown" when the file tags no transfer.
  Json format;
  std::string note;
};
HdrReading _merge_hdr(const HdrSideData& frame, const HdrSideData& stream, const Json& transfer);

// Runs ffprobe over the first video packets for their timestamps; empty
// when it cannot or when `stop` is requested.
std::vector<std::int64_t> _packet_times(const std::string& path, std::stop_token stop = {});

// Runs ffprobe on the first frame of `path` for its HDR side data.
HdrSideData _hdr_side_data(const std::string& path, std::stop_token stop = {});

}  // namespace corvane
