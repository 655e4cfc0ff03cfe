// Reading a file's technical properties into the normalised
// `MediaProperties` record.
//
// probe_file runs three ffprobe reads: the metadata, the first frame's side
// data (HDR, captions, interlace flags) and the timestamps of the first few
// hundred video packets (frame rate and its mode); the last two are
// consulted only when the file has video. The first two run at once; the
// packet read is bounded to a few megabytes, so on a larger file it follows
// the metadata, which says how large a frame is. It never writes to the media. Every key of the
// record is always present; a property the file does not carry is null.
//
// Media paths reach the tools only as local files, never as an option or a
// protocol, and never as a special file (see media/tools.h).
//
// Failure: probe_file throws ProbeError when ffprobe is missing, the path
// names a special file or ffprobe rejects the file, ValueError when its
// output is not a JSON object, ProcessError when ffprobe cannot be started
// or does not finish within 60 seconds (a stalled network mount). The HDR
// probe and the packet read (each limited to 30 seconds) never fail.
//
// Thread-safety: no state; every call starts its own child processes.
#pragma once

#include "core/errors.h"

#include "core/json.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct ProbeError : KindError<ErrorKind::Probe> {
  using KindError::KindError;
};

Json probe_file(const std::string& file_path);

struct PixFmtInfo {
  std::string_view chroma;
  int bit_depth;
  bool alpha = false;
};
std::optional<PixFmtInfo> pix_fmt_info(std::string_view pix_fmt);

struct HdrSideData {
  Json mastering_display;  // true or null, never false
  Json max_cll;
  Json max_fall;
  Json max_luminance = nullptr;  // cd/m², of the mastering display
  Json min_luminance = nullptr;
  bool hdr10_plus = false;      // dynamic SMPTE 2094-40 metadata
  Json dolby_vision = nullptr;  // "Dolby Vision (profile 8.1)", from the configuration record
  // Not HDR, but read from the same frame: ffprobe names CEA-608/708 captions
  // in its stream record only once it has decoded a frame, which the
  // metadata probe does not do.
  bool closed_captions = false;
  // The first frame's own interlace flags: "tt", "bb" or "progressive";
  // null when no frame was decoded. Containers and frame headers disagree.
  Json field_order = nullptr;
};
HdrSideData parse_hdr_side_data(std::string_view ffprobe_output);

// The properties record from ffprobe's parsed output; `hdr_side_data` is
// called only when the file has a video stream. Throws ValueError when `doc`
// is not an object.
Json properties_from_ffprobe(const Json& doc, const std::string& file_path,
                             const std::function<HdrSideData()>& hdr_side_data);

// The first video packets as the packet read finds them: how many there
// were, and the presentation times of those that carry one, in display order
// and cut where a frame coded later could still fall between them.
struct PacketTimes {
  std::int64_t packets = 0;
  std::vector<std::int64_t> pts;
};

// What the probe reads besides the metadata: the first frame's HDR side data
// and the first video packets' timestamps (each asked for only when the file
// has video, the packets given the video stream; nullopt when the packet
// read could not run), and the file's first bytes.
struct ProbeReadings {
  std::function<HdrSideData()> hdr_side_data;
  std::function<std::optional<PacketTimes>(const Json& video_stream)> packet_times;
  std::string head;
  // The first MPEG-2 GOP header's timecode, asked for only when the file
  // states no other.
  std::function<Json()> gop_timecode;
  // Whether the first blocks of a Matroska or WebM file carry SMPTE 2094-40
  // (HDR10+) metadata as block additions, where FFmpeg 5.1 neither reads nor
  // shows it; asked for only for a PQ picture in Matroska whose first frame
  // shows none.
  std::function<bool()> hdr10_plus_in_blocks;
};

// Whether `bytes`, the start of a Matroska cluster, hold a BlockAdditional
// whose payload is an ITU-T T.35 SMPTE 2094-40 message (country 0xB5,
// provider 0x003C, oriented code 1, application 4), as WebM keeps HDR10+.
bool blocks_carry_hdr10_plus(std::string_view bytes);

// Those bytes of the file at `path`: up to `limit` bytes from its first
// cluster, reached by walking the EBML elements before it by their sizes
// (so that attachments and large headers are skipped, not read). Empty when
// the file is not Matroska or has no cluster in its first elements.
std::string first_cluster_bytes(const std::string& path, std::size_t limit);
Json properties_from_ffprobe(const Json& doc, const std::string& file_path, const ProbeReadings& readings);

}  // namespace corvane
