// The probe's value rules and its side-data probe, open to the media
// module's files and to their tests; nothing else includes this header.
#pragma once

#include "core/json.h"
#include "media/probe.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// The value rules of the properties record beyond the plain numbers of
// media/values.h.
Json fps_to_float(const Json& text);
Json pixel_aspect(const Json& text);

// Display orientation from the stream's display matrix: 0, 90, 180 or 270;
// null for a matrix that is not a quarter turn (45°, a mirror).
Json display_rotation(const Json& stream);
// Whether the display matrix mirrors the picture; null when there is none.
Json mirrored(const Json& stream);

// The picture as players show it: sample aspect applied to the width, then
// the display matrix (or the rotation alone). D10/IMX's 608 coded lines show
// as their 576 active ones, DNxHD's thin rasters at their HD width. A matrix
// that shears or turns by other than a quarter turn is left unapplied
// (`matrix_ignored`). Sizes are null unless both coded sizes are positive;
// no sample aspect ("0:1", "1:0") reads as square.
struct DisplaySize {
  Json width, height;
  bool d10_vbi;
  bool thin_raster = false;
  bool matrix_ignored = false;
};
DisplaySize display_size(const Json& stream, const Json& rotation);

// The field order to report, from the container's "field_order" and the
// first decoded frame's flags ("tt", "bb", "progressive" or null): for a
// codec whose frame headers always name the order (ProRes, MPEG-2, DV,
// DNxHD), the frames' order where they name another field first, or where
// the container does not say; `note` says what the container said.
struct FieldOrderReading {
  Json value;
  std::string note;
};
FieldOrderReading field_order_reading(const Json& container, const Json& frames, const Json& codec);

// The packet read's "pts,dts" lines (or the decode time where a packet has
// no presentation time).
PacketTimes parse_packet_times(std::string_view csv);
// "constant" or "variable" from the frame intervals in display order; null
// for under three frames. The first interval (a held first frame) does not
// count once there are four frames.
Json frame_rate_mode(const std::vector<std::int64_t>& pts);
// Frames per second from the typical frame interval.
std::optional<double> measured_fps(const std::vector<std::int64_t>& pts, const Json& time_base);

// The frame-rate rule, with the average replaced by the nominal rate when it
// is off by more than a factor of 1.5 or above 300 fps; `note` says why.
struct FpsReading {
  Json fps;
  std::string note;
};
FpsReading plausible_fps(const Json& stream, std::optional<double> measured);
// The frame rate the record states: the frames' cadence when it is constant
// (the container's or a standard rate where the time base cannot tell them
// apart), else the plausible rate above; null, with a note, for a stream
// without packets. `packets` is nullopt when they could not be read.
FpsReading frame_rate(const Json& stream, const std::optional<PacketTimes>& packets);

// How many video packets the packet read may take: 300, fewer where the
// stream's (or the file's) bit rate says 300 frames would be more than
// kPacketReadBytes (intra-coded 4K), never fewer than 4.
inline constexpr std::int64_t kPacketReadBytes = 16 << 20;
std::int64_t packet_read_count(const Json& stream, const Json& format);

// {"start", "drop_frame", "source"} from a tmcd track, the container, a
// stream's tag (video first, then audio and data) or, when none of those
// says one, `gop_timecode` (the first MPEG-2 GOP header's, or null), in
// that order of trust; null when none is well formed. When the file's
// sources disagree, notes["timecode"] says what the others say.
Json start_timecode(const Json& streams, const Json& format, const Json& fps, const Json& gop_timecode, Json& notes);

// The first GOP header's timecode from ffprobe's frames (`-show_entries
// frame_tags=timecode`, JSON); null when no frame carries one.
Json parse_gop_timecode(std::string_view ffprobe_output);

// Runs ffprobe over the first MPEG-2 frames of `path` for their GOP
// header's timecode; null when it cannot.
Json read_gop_timecode(const std::string& path);

// A container name people use ("QuickTime", "MP4", "MXF OP1a", "RF64"...),
// from ffprobe's format, the file's extension and its first bytes.
Json container_format(const Json& format, const std::string& path, std::string_view head);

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
ColourReading colour_reading(const Json& stream);

// "HDR" or "SDR" from an `hdr_format`; null when the format is "unknown"
// (no transfer tagged) or missing.
Json dynamic_range(const Json& hdr_format);

// The first frame's HDR metadata, completed from the stream's; the frame
// wins a disagreement and `note` says so.
struct HdrReading {
  HdrSideData hdr;
  // "SDR", "HDR10", "HDR10+", "HLG", "Dolby Vision (...)", "PQ (no static
  // metadata)", or "unknown" when the file tags no transfer.
  Json format;
  std::string note;
};
HdrReading merge_hdr(const HdrSideData& frame, const HdrSideData& stream, const Json& transfer);

// Runs ffprobe over the first `count` video packets for their timestamps;
// nullopt when it cannot or when `stop` is requested.
std::optional<PacketTimes> read_packet_times(const std::string& path, std::int64_t count, std::stop_token stop = {});

// Runs ffprobe on the first frame of `path` for its HDR side data.
HdrSideData read_hdr_side_data(const std::string& path, std::stop_token stop = {});

}  // namespace corvane
