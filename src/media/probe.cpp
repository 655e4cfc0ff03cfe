#include "media/probe.h"
#include "media/probe_internal.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/numbers.h"
#include "core/process.h"
#include "core/text.h"
#include "media/tools.h"
#include "media/values.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>

namespace corvane {

namespace {

// One pixel format name and what it implies. Rows that give no third value leave alpha at its
// default.
struct PixFmtRow {
  std::string_view name;
  PixFmtInfo info;
};

// The size must match the number of rows. Too many rows do not compile, but too few would leave
// blank rows at the end, and an empty pix_fmt would then match one instead of being unknown.
constexpr std::array<PixFmtRow, 52> kPixFmtTable = {{
    {"yuv420p", {"4:2:0", 8}},
    {"yuvj420p", {"4:2:0", 8}},
    {"yuv422p", {"4:2:2", 8}},
    {"yuvj422p", {"4:2:2", 8}},
    {"yuv444p", {"4:4:4", 8}},
    {"yuvj444p", {"4:4:4", 8}},
    {"yuv420p10le", {"4:2:0", 10}},
    {"yuv422p10le", {"4:2:2", 10}},
    {"yuv444p10le", {"4:4:4", 10}},
    {"yuv420p12le", {"4:2:0", 12}},
    {"yuv422p12le", {"4:2:2", 12}},
    {"yuv444p12le", {"4:4:4", 12}},
    {"p010le", {"4:2:0", 10}},
    {"p210le", {"4:2:2", 10}},
    {"gbrp", {"4:4:4", 8}},
    {"gbrp10le", {"4:4:4", 10}},
    {"gbrp12le", {"4:4:4", 12}},
    {"rgb24", {"4:4:4", 8}},
    {"rgb48le", {"4:4:4", 16}},
    {"xyz12le", {"XYZ", 12}},
    // The alpha, RGB, 16-bit and grey families ffprobe reports
    // for mastering codecs (ProRes 4444, DNxHR 444, EXR/DPX sequences, FFV1).
    {"yuva420p", {"4:2:0", 8, true}},
    {"yuva422p", {"4:2:2", 8, true}},
    {"yuva444p", {"4:4:4", 8, true}},
    {"yuva420p10le", {"4:2:0", 10, true}},
    {"yuva422p10le", {"4:2:2", 10, true}},
    {"yuva444p10le", {"4:4:4", 10, true}},
    {"yuva422p12le", {"4:2:2", 12, true}},
    {"yuva444p12le", {"4:4:4", 12, true}},
    {"yuva420p16le", {"4:2:0", 16, true}},
    {"yuva422p16le", {"4:2:2", 16, true}},
    {"yuva444p16le", {"4:4:4", 16, true}},
    {"yuv420p16le", {"4:2:0", 16}},
    {"yuv422p16le", {"4:2:2", 16}},
    {"yuv444p16le", {"4:4:4", 16}},
    {"yuv440p", {"4:4:0", 8}},
    {"yuv411p", {"4:1:1", 8}},
    {"p016le", {"4:2:0", 16}},
    {"p216le", {"4:2:2", 16}},
    {"gbrp16le", {"4:4:4", 16}},
    {"gbrap", {"4:4:4", 8, true}},
    {"gbrap10le", {"4:4:4", 10, true}},
    {"gbrap12le", {"4:4:4", 12, true}},
    {"gbrap16le", {"4:4:4", 16, true}},
    {"rgba", {"4:4:4", 8, true}},
    {"bgra", {"4:4:4", 8, true}},
    {"argb", {"4:4:4", 8, true}},
    {"abgr", {"4:4:4", 8, true}},
    {"bgr24", {"4:4:4", 8}},
    {"rgba64le", {"4:4:4", 16, true}},
    {"gray", {"4:0:0", 8}},
    {"gray10le", {"4:0:0", 10}},
    {"gray12le", {"4:0:0", 12}},
}};

const std::string kMissingFfprobe =
    "ffprobe not found.\n"
    "This tool needs FFmpeg installed. On macOS:\n"
    "  - Install Homebrew:  https://brew.sh\n"
    "  - Then:  brew install ffmpeg\n"
    "Or download a static build from https://evermeet.cx/ffmpeg/";

// Reading a file's header takes well under a second; only a stalled network
// mount or a hung tool takes this long. CORVANE_PROBE_SECONDS replaces it
// (tests use a short one).
std::chrono::milliseconds metadata_probe_limit() {
  // "2.5" gives 2500 ms. Text that does not parse, zero, a negative number or 1e6 and above falls
  // through to the default; the upper bound also keeps the conversion to milliseconds in range.
  if (const char* env = std::getenv("CORVANE_PROBE_SECONDS"))
    if (const auto s = parse_float_text(env); s && *s > 0 && *s < 1e6)
      return std::chrono::milliseconds(static_cast<long long>(*s * 1000));
  return std::chrono::seconds(60);
}
// Upper limit for both side reads, not only the HDR one. They take the smaller of this and
// metadata_probe_limit, so a short CORVANE_PROBE_SECONDS shortens them too.
constexpr std::chrono::seconds kHdrProbeLimit{30};

std::string seconds_words(std::chrono::milliseconds limit) {
  char text[32];
  // %g drops trailing zeros: 60000 ms reads "60" and 1500 ms reads "1.5".
  std::snprintf(text, sizeof text, "%g", static_cast<double>(limit.count()) / 1000.0);
  return text;
}

// The first bytes of a file, which name some containers ffprobe lumps
// together (RF64 beside WAV); empty when it cannot be read.
// An EBML element's ID or size field at the file's position: its value
// (the length marker dropped from a size), its length, and whether a size
// is the "unknown" one; nullopt past the end or for a malformed field.
struct EbmlField {
  std::uint64_t value;
  int length;
  bool unknown;
};
std::optional<EbmlField> read_ebml_field(std::FILE* f, bool is_size) {
  const int first = std::fgetc(f);
  if (first <= 0) return std::nullopt;
  int length = 1;
  while (!(first & (0x80 >> (length - 1)))) ++length;
  if (!is_size && length > 4) return std::nullopt;
  std::uint64_t value = is_size ? static_cast<std::uint64_t>(first & (0xFF >> length)) : static_cast<std::uint64_t>(first);
  bool all_ones = value == static_cast<std::uint64_t>(0xFF >> length);
  for (int i = 1; i < length; ++i) {
    const int byte = std::fgetc(f);
    if (byte < 0) return std::nullopt;
    value = (value << 8) | static_cast<std::uint64_t>(byte);
    all_ones = all_ones && byte == 0xFF;
  }
  return EbmlField{value, length, is_size && all_ones};
}

}  // namespace

std::string first_cluster_bytes(const std::string& path, std::size_t limit) {
  constexpr std::uint64_t kEbml = 0x1A45DFA3, kSegment = 0x18538067, kCluster = 0x1F43B675;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return {};
  const auto element = [&]() -> std::optional<std::pair<std::uint64_t, EbmlField>> {
    const auto id = read_ebml_field(f.get(), false);
    if (!id) return std::nullopt;
    const auto size = read_ebml_field(f.get(), true);
    if (!size) return std::nullopt;
    return std::pair{id->value, *size};
  };
  const auto skip = [&](const EbmlField& size) {
    return !size.unknown && size.value <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) &&
           fseeko(f.get(), static_cast<off_t>(size.value), SEEK_CUR) == 0;
  };
  const auto header = element();
  if (!header || header->first != kEbml || !skip(header->second)) return {};
  const auto segment = element();
  if (!segment || segment->first != kSegment) return {};
  // The segment's first elements: meta seek, info, tracks, attachments...
  for (int i = 0; i < 64; ++i) {
    const auto child = element();
    if (!child) return {};
    if (child->first == kCluster) {
      std::string bytes(limit, '\0');
      bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f.get()));
      return bytes;
    }
    if (!skip(child->second)) return {};
  }
  return {};
}

namespace {

// The first bytes of a file, which name some containers ffprobe lumps
// together (RF64 beside WAV); empty when it cannot be read.
std::string read_head(const std::string& path) {
  std::string head(16, '\0');
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  // A file shorter than 16 bytes gives a shorter head, without zero padding that could pass for
  // file content.
  head.resize(std::fread(head.data(), 1, head.size(), f));
  std::fclose(f);
  return head;
}

// Gives null both for a missing key and for a parent that is not an object, so lookups can be
// nested without checks between them. The result is a copy and does not depend on the source
// staying alive.
Json copied(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

Json tag(const Json& stream, const char* key) {
  const Json tags = copied(stream, "tags");
  if (!tags.is_object()) return nullptr;
  return copied(tags, key);
}

bool is_int_value(const Json& v) { return v.is_number_integer(); }

// ffprobe writes 0 for a sample depth it does not know, so zero counts as absent. The text "0" is
// not recognised here; callers convert with _to_int first.
bool is_zero_or_null(const Json& v) { return v.is_null() || (v.is_number() && v.get<double>() == 0); }

// A stream's own duration; null when it declares none (Matroska, most
// elementary streams) or declares 0.
Json declared_duration(const Json& stream) {
  const Json d = float_value(copied(stream, "duration"));
  return d.is_number() && d.get<double>() > 0 ? d : Json(nullptr);
}

Json audio_track(const Json& stream, int order) {
  Json bit_depth = int_value(copied(stream, "bits_per_raw_sample"));
  if (is_zero_or_null(bit_depth)) bit_depth = int_value(copied(stream, "bits_per_sample"));
  if (is_zero_or_null(bit_depth)) bit_depth = nullptr;
  Json track = Json::object();
  track["order"] = order;
  track["index"] = int_value(copied(stream, "index"));
  track["codec"] = copied(stream, "codec_name");
  track["channels"] = int_value(copied(stream, "channels"));
  track["channel_layout"] = copied(stream, "channel_layout");
  track["sample_rate"] = int_value(copied(stream, "sample_rate"));
  track["bit_depth"] = bit_depth;
  track["bitrate_bps"] = int_value(copied(stream, "bit_rate"));
  track["language"] = tag(stream, "language");
  track["title"] = tag(stream, "title");
  track["duration_s"] = declared_duration(stream);
  return track;
}

// What the video record needs beyond its stream.
struct VideoReadings {
  HdrReading hdr;
  std::optional<PacketTimes> packets;
  Json frame_field_order;
};

Json video_properties(const Json& s, const VideoReadings& readings, Json& notes) {
  const HdrSideData& hdr = readings.hdr.hdr;
  const Json pix_fmt = copied(s, "pix_fmt");
  const auto pix = pix_fmt.is_string() ? pix_fmt_info(pix_fmt.get_ref<const std::string&>()) : std::nullopt;

  const Json width = int_value(copied(s, "width"));
  const Json height = int_value(copied(s, "height"));
  Json aspect = nullptr;
  if (is_int_value(width) && is_int_value(height) && width.get<std::int64_t>() != 0 && height.get<std::int64_t>() != 0)
    aspect = round_to(width.get<double>() / height.get<double>(), 3);

  const FpsReading rate = frame_rate(s, readings.packets);
  const Json fps = rate.fps;

  Json bit_depth = int_value(copied(s, "bits_per_raw_sample"));
  if (is_zero_or_null(bit_depth)) bit_depth = pix ? Json(pix->bit_depth) : Json(nullptr);

  const FieldOrderReading fields =
      field_order_reading(copied(s, "field_order"), readings.frame_field_order, copied(s, "codec_name"));
  const Json field_order = fields.value;
  Json scan_type = nullptr;
  if (field_order.is_string()) {
    const auto& fo = field_order.get_ref<const std::string&>();
    if (fo == "tt" || fo == "bb" || fo == "tb" || fo == "bt") scan_type = "interlaced";
    if (fo == "progressive") scan_type = "progressive";
  }

  Json v = Json::object();
  v["codec"] = copied(s, "codec_name");
  v["profile"] = copied(s, "profile");
  v["level"] = int_value(copied(s, "level"));
  v["width"] = width;
  v["height"] = height;
  v["aspect_ratio"] = aspect;
  v["display_aspect_ratio"] = copied(s, "display_aspect_ratio");
  v["pixel_aspect_ratio"] = pixel_aspect(copied(s, "sample_aspect_ratio"));
  v["fps"] = fps;
  v["fps_raw"] = copied(s, "avg_frame_rate");
  v["timebase"] = copied(s, "time_base");
  v["bitrate_bps"] = int_value(copied(s, "bit_rate"));
  v["pix_fmt"] = pix_fmt;
  v["bit_depth"] = bit_depth;
  v["chroma_subsampling"] = pix ? Json(std::string(pix->chroma)) : Json(nullptr);
  v["field_order"] = field_order;
  v["scan_type"] = scan_type;
  v["color_space"] = copied(s, "color_space");
  const ColourReading colour = colour_reading(s);
  v["color_transfer"] = colour.transfer;
  v["color_primaries"] = colour.primaries;
  v["matrix_coefficients"] = copied(s, "color_space");
  v["color_range"] = copied(s, "color_range");
  v["chroma_location"] = copied(s, "chroma_location");
  v["mastering_display"] = hdr.mastering_display;
  v["max_cll"] = hdr.max_cll;
  v["max_fall"] = hdr.max_fall;

  const Json rotation = display_rotation(s);
  const DisplaySize shown = display_size(s, rotation);
  const Json mode = readings.packets ? frame_rate_mode(readings.packets->pts) : Json(nullptr);
  v["rotation"] = rotation;
  v["mirrored"] = mirrored(s);
  v["display_width"] = shown.width;
  v["display_height"] = shown.height;
  v["frame_rate_mode"] = mode;
  v["hdr_format"] = readings.hdr.format;
  v["hdr_note"] = readings.hdr.note.empty() ? Json(nullptr) : Json(readings.hdr.note);
  v["has_alpha"] = pix ? Json(pix->alpha) : Json(nullptr);
  // What the stream itself declares, which a full decode is held to.
  v["stream_index"] = int_value(copied(s, "index"));
  v["duration_s"] = declared_duration(s);
  const Json frames = int_value(copied(s, "nb_frames"));
  v["frame_count"] = frames.is_number_integer() && frames.get<std::int64_t>() > 0 ? frames : Json(nullptr);
  v["dynamic_range"] = dynamic_range(readings.hdr.format);

  std::string fps_note = rate.note;
  if (mode == "variable") fps_note += std::string(fps_note.empty() ? "" : "; ") + "variable frame rate";
  if (!fps_note.empty()) notes["video.fps"] = fps_note;
  if (!fields.note.empty()) notes["video.field_order"] = fields.note;
  if (shown.d10_vbi) notes["video.display_height"] = "D10/IMX: 608 coded lines, 576 active";
  if (shown.thin_raster)
    notes["video.display_width"] = "DNxHD thin raster: " + dump_json(width) + " coded columns shown at 16:9";
  if (shown.matrix_ignored)
    notes["video.display_width"] =
        "the display matrix shears the picture or turns it by other than a quarter turn; sized as coded";
  for (const auto& [field, note] : colour.notes) notes[field] = note;
  return v;
}

}  // namespace

Json fps_to_float(const Json& text) {
  if (!text.is_string()) return nullptr;
  const std::string_view s = trim(text.get_ref<const std::string&>());
  if (s.empty() || s == "0/0") return nullptr;
  double value;
  if (const size_t slash = s.find('/'); slash != std::string_view::npos) {
    const std::string_view num = s.substr(0, slash), den = s.substr(slash + 1);
    const auto all_digits = [](std::string_view d) {
      return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::string_view num_digits = !num.empty() && (num[0] == '-' || num[0] == '+') ? num.substr(1) : num;
    if (!all_digits(num_digits) || !all_digits(den)) return nullptr;
    const auto n = parse_float_text(num), d = parse_float_text(den);
    if (!n || !d || *d == 0) return nullptr;
    value = *n / *d;
  } else {
    const auto d = parse_float_text(s);
    // A rational number: no infinities or NaN.
    if (!d || !std::isfinite(*d)) return nullptr;
    value = *d;
  }
  if (value == 0) return nullptr;
  return round_to(value, 2);
}

Json pixel_aspect(const Json& text) {
  if (!text.is_string()) return nullptr;
  const std::string& s = text.get_ref<const std::string&>();
  if (s.empty() || s == "0:1" || s == "0:0") return nullptr;
  const size_t colon = s.find(':');
  if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos) return nullptr;
  const auto num = parse_int_text(std::string_view(s).substr(0, colon));
  const auto den = parse_int_text(std::string_view(s).substr(colon + 1));
  if (!num || !den || *den == 0) return nullptr;
  return round_to(static_cast<double>(*num) / static_cast<double>(*den), 4);
}

// Exact, case-sensitive match. A name not in the table, such as the big-endian yuv420p10be, gives
// nullopt.
std::optional<PixFmtInfo> pix_fmt_info(std::string_view pix_fmt) {
  for (const auto& row : kPixFmtTable)
    if (row.name == pix_fmt) return row.info;
  return std::nullopt;
}

namespace {
// ffprobe writes luminances as rationals ("10000000/10000").
Json luminance(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return nullptr;
  const std::string& s = v.get_ref<const std::string&>();
  const size_t slash = s.find('/');
  // Without a slash, find gives npos and substr takes the whole text, so a plain "1000" is parsed
  // here too. "10000000/10000" gives 1000.
  const auto n = parse_float_text(std::string_view(s).substr(0, slash));
  if (slash == std::string::npos) return n ? Json(*n) : Json(nullptr);
  const auto d = parse_float_text(std::string_view(s).substr(slash + 1));
  if (!n || !d || *d == 0) return nullptr;
  return *n / *d;
}
}  // namespace

namespace {
// The "frames" list of ffprobe's JSON answer: empty for an empty answer, one
// that is not JSON, or one without frames.
Json ffprobe_frames(std::string_view ffprobe_output) {
  if (trim(ffprobe_output).empty()) return Json::array();
  try {
    Json frames = copied(parse_json(decode_utf8_lossy(ffprobe_output)), "frames");
    return frames.is_array() ? frames : Json::array();
  } catch (const std::exception&) {
    return Json::array();
  }
}

// The interlace flags of the first decoded frame.
Json frame_field_order(const Json& frames) {
  if (!frames.is_array() || frames.empty()) return nullptr;
  const Json interlaced = int_value(copied(frames[0], "interlaced_frame"));
  const Json top_first = int_value(copied(frames[0], "top_field_first"));
  if (interlaced == 0) return "progressive";
  if (interlaced != 1 || !top_first.is_number_integer()) return nullptr;
  return top_first == 1 ? "tt" : "bb";
}

HdrSideData side_data_of_frames(const Json& frames) {
  HdrSideData hdr{nullptr, nullptr, nullptr};
  hdr.field_order = frame_field_order(frames);
  for (const Json& frame : frames) {
    const Json entries = copied(frame, "side_data_list");
    if (!entries.is_array()) continue;
    for (const Json& entry : entries) {
      if (!entry.is_object()) continue;
      const Json type = copied(entry, "side_data_type");
      const std::string lowered = type.is_string() ? to_lower_ascii(type.get_ref<const std::string&>()) : "";
      if (lowered.find("mastering display") != std::string::npos) {
        hdr.mastering_display = true;
        hdr.max_luminance = luminance(copied(entry, "max_luminance"));
        hdr.min_luminance = luminance(copied(entry, "min_luminance"));
      }
      if (lowered.find("2094-40") != std::string::npos || lowered.find("hdr10+") != std::string::npos)
        hdr.hdr10_plus = true;
      if (lowered.find("closed captions") != std::string::npos) hdr.closed_captions = true;
      if (lowered.find("content light") != std::string::npos) {
        hdr.max_cll = int_value(copied(entry, "max_content"));
        hdr.max_fall = int_value(copied(entry, "max_average"));
      }
    }
  }
  return hdr;
}
}  // namespace

HdrSideData parse_hdr_side_data(std::string_view ffprobe_output) {
  return side_data_of_frames(ffprobe_frames(ffprobe_output));
}

std::optional<PacketTimes> read_packet_times(const std::string& path, std::int64_t count, std::stop_token stop) {
  const auto ffprobe = find_tool("ffprobe");
  if (!ffprobe) return std::nullopt;
  try {
    // Packets only, no decode: timestamps of the first frames.
    const ProcessResult r = run_process({*ffprobe, "-v", "error", "-select_streams", "v:0", "-read_intervals",
                                         "%+#" + std::to_string(count), "-show_entries", "packet=pts,dts",
                                         "-print_format", "csv=p=0", media_input(path)},
                                        std::min<std::chrono::milliseconds>(kHdrProbeLimit, metadata_probe_limit()), stop);
    // A damaged file may end the read with an error after some packets; only
    // a read that found none and failed says nothing about the stream.
    PacketTimes read = parse_packet_times(r.out);
    if (r.exit_status != 0 && read.packets == 0) return std::nullopt;
    return read;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

HdrSideData read_hdr_side_data(const std::string& path, std::stop_token stop) {
  const auto ffprobe = find_tool("ffprobe");
  if (!ffprobe) return {nullptr, nullptr, nullptr};
  try {
    const auto first_frames = [&](const char* packets) {
      return run_process({*ffprobe, "-v", "error", "-select_streams", "v:0", "-read_intervals", packets,
                          "-show_frames", "-show_entries", "frame=side_data_list,interlaced_frame,top_field_first",
                          "-print_format", "json", media_input(path)},
                         std::min<std::chrono::milliseconds>(kHdrProbeLimit, metadata_probe_limit()), stop)
          .out;
    };
    Json frames = ffprobe_frames(first_frames("%+#1"));
    // An MP4 whose edit list drops the encoder's leading frames (B-frame
    // pre-roll) shows no frame for its first packet: the HDR SEI of such a
    // stream is read from the first frame that is shown.
    if (frames.empty() && !stop.stop_requested()) frames = ffprobe_frames(first_frames("%+#16"));
    return side_data_of_frames(frames);
  } catch (const std::exception&) {
    return {nullptr, nullptr, nullptr};
  }
}

Json parse_gop_timecode(std::string_view ffprobe_output) {
  for (const Json& frame : ffprobe_frames(ffprobe_output)) {
    const Json tc = copied(copied(frame, "tags"), "timecode");
    if (tc.is_string()) return tc;
  }
  return nullptr;
}

Json read_gop_timecode(const std::string& path) {
  const auto ffprobe = find_tool("ffprobe");
  if (!ffprobe) return nullptr;
  try {
    // A transport stream may begin inside a GOP, whose pictures do not
    // decode: a dozen packets reach the first GOP header of any real file.
    const ProcessResult r =
        run_process({*ffprobe, "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#12", "-show_entries",
                     "frame_tags=timecode", "-print_format", "json", media_input(path)},
                    std::min<std::chrono::milliseconds>(kHdrProbeLimit, metadata_probe_limit()));
    return parse_gop_timecode(r.out);
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool is_matroska(const Json& format_name) {
  return format_name.is_string() && format_name.get_ref<const std::string&>().find("matroska") != std::string::npos;
}

// HDR10+ travels with every frame, so the first cluster's first blocks
// tell. A block's additions follow its picture, and 4 MiB hold the first
// pictures even of a 4K stream.
constexpr std::size_t kClusterScanBytes = 4 << 20;

Json probe_file(const std::string& file_path) {
  const auto ffprobe = find_tool("ffprobe");
  if (!ffprobe) throw ProbeError(kMissingFfprobe);
  if (auto reason = special_file_reason(file_path)) throw ProbeError(*reason);
  const std::string path = resolve_path(file_path);

  // The reads are independent, so they run at once: the whole probe then
  // costs about as long as its slowest read. The side-data reads are
  // best-effort and only consulted when the file has video. The packet read
  // must stay within a few megabytes, and how many packets that is only the
  // metadata tells (a 4K intra-coded frame is megabytes): a file larger than
  // that is read for packets once the metadata is in; a smaller one cannot
  // exceed it and is read at once.
  std::stop_source side_reads;
  auto hdr = std::async(std::launch::async, [&] { return read_hdr_side_data(path, side_reads.get_token()); });
  const auto size = stat_file(path);
  const bool small = size && S_ISREG(size->st_mode) && size->st_size <= kPacketReadBytes;
  std::future<std::optional<PacketTimes>> early_packets;
  if (small)
    early_packets =
        std::async(std::launch::async, [&] { return read_packet_times(path, 300, side_reads.get_token()); });
  // However probe_file leaves, the side reads end with it rather than run on
  // to their own limit (the futures wait for them).
  struct StopOnExit {
    std::stop_source& source;
    ~StopOnExit() { source.request_stop(); }
  } stop_on_exit{side_reads};

  // A probe that never answers is the tool failing on this file, reported
  // as its other failures are, not as a fault of the program.
  const auto limit = metadata_probe_limit();
  ProcessResult r;
  try {
    r = run_process(
        {*ffprobe, "-v", "error", "-show_streams", "-show_format", "-print_format", "json", media_input(path)}, limit);
  } catch (const ProcessError& e) {
    if (e.kind != ProcessError::Kind::TimedOut) throw;
    throw ProbeError("ffprobe could not read the file:\nit gave no answer within " + seconds_words(limit) +
                     " seconds (a stalled drive or network share?)");
  }
  if (r.exit_status != 0) {
    const std::string reason = unquote_media_input(std::string(trim(decode_utf8_lossy(r.err))), path);
    throw ProbeError("ffprobe could not read the file:\n" + reason);
  }

  Json doc;
  try {
    doc = parse_json(decode_utf8_lossy(r.out));
  } catch (const std::exception& e) {
    throw ValueError(std::string("ffprobe output is not valid JSON: ") + e.what());
  }
  const auto packets = [&](const Json& video) {
    if (early_packets.valid()) return early_packets.get();
    return read_packet_times(path, packet_read_count(video, copied(doc, "format")), side_reads.get_token());
  };
  return properties_from_ffprobe(
      doc, file_path,
      ProbeReadings{[&] { return hdr.get(); }, packets, read_head(path), [&path] { return read_gop_timecode(path); },
                    [&path] { return blocks_carry_hdr10_plus(first_cluster_bytes(path, kClusterScanBytes)); }});
}

Json properties_from_ffprobe(const Json& doc, const std::string& file_path,
                             const std::function<HdrSideData()>& hdr_side_data) {
  return properties_from_ffprobe(doc, file_path, ProbeReadings{hdr_side_data, nullptr, {}, nullptr, nullptr});
}

Json properties_from_ffprobe(const Json& doc, const std::string& file_path, const ProbeReadings& readings) {
  if (!doc.is_object()) throw ValueError("ffprobe output is not a JSON object");
  Json streams = copied(doc, "streams");
  if (!streams.is_array()) streams = Json::array();
  const Json format = copied(doc, "format");

  const Json* video_stream = nullptr;
  bool cover_art = false;
  Json audio_tracks = Json::array(), subtitle_tracks = Json::array();
  for (const Json& s : streams) {
    const Json kind = copied(s, "codec_type");
    // Cover art is a still attached to audio, not the programme's picture.
    const bool attached_pic = int_value(copied(copied(s, "disposition"), "attached_pic")) == 1;
    if (kind == "video" && attached_pic) cover_art = true;
    if (kind == "video" && !attached_pic && !video_stream) video_stream = &s;
    if (kind == "audio") audio_tracks.push_back(audio_track(s, static_cast<int>(audio_tracks.size())));
    if (kind == "subtitle") {
      Json t = Json::object();
      t["order"] = static_cast<int>(subtitle_tracks.size());
      t["codec"] = copied(s, "codec_name");
      t["language"] = tag(s, "language");
      t["title"] = tag(s, "title");
      subtitle_tracks.push_back(std::move(t));
    }
  }

  Json props = Json::object();
  props["file_path"] = file_path;
  props["container"] = copied(format, "format_name");
  props["duration_s"] = float_value(copied(format, "duration"));
  props["size_bytes"] = int_value(copied(format, "size"));
  props["overall_bitrate_bps"] = int_value(copied(format, "bit_rate"));
  props["video"] = nullptr;
  props["audio"] = nullptr;
  props["audio_tracks"] = audio_tracks;
  props["audio_track_count"] = static_cast<std::int64_t>(audio_tracks.size());
  props["subtitle_tracks"] = subtitle_tracks;
  props["subtitle_track_count"] = static_cast<std::int64_t>(subtitle_tracks.size());

  Json notes = Json::object();
  bool frame_captions = false;
  if (video_stream) {
    // The packets first: their read may start only now, and the first
    // frame's read goes on meanwhile.
    std::optional<PacketTimes> packets = readings.packet_times ? readings.packet_times(*video_stream) : std::nullopt;
    HdrSideData frame = readings.hdr_side_data ? readings.hdr_side_data() : HdrSideData{nullptr, nullptr, nullptr};
    const Json transfer = colour_reading(*video_stream).transfer;
    if (!frame.hdr10_plus && transfer == "smpte2084" && readings.hdr10_plus_in_blocks &&
        is_matroska(copied(format, "format_name")) &&
        readings.hdr10_plus_in_blocks()) {
      frame.hdr10_plus = true;
      notes["video.hdr_format"] = "SMPTE 2094-40 (HDR10+) metadata read from the Matroska block additions, "
                                  "which FFmpeg 5.1 does not show";
    }
    frame_captions = frame.closed_captions;
    VideoReadings vr{merge_hdr(frame, stream_hdr_side_data(*video_stream), transfer), std::move(packets),
                     frame.field_order};
    props["video"] = video_properties(*video_stream, vr, notes);
  }
  if (!audio_tracks.empty()) {
    Json audio = Json::object();
    for (const char* key : {"codec", "channels", "channel_layout", "sample_rate", "bit_depth", "bitrate_bps", "language"})
      audio[key] = audio_tracks[0][key];
    props["audio"] = audio;
  }

  const Json fps = props["video"].is_object() ? props["video"]["fps"] : Json(nullptr);
  props["container_format"] = container_format(format, file_path, readings.head);
  props["timecode"] = start_timecode(streams, format, fps, nullptr, notes);
  // Only MPEG video keeps a timecode in its GOP headers, and reading it costs
  // a short decode: asked for when the file states no other.
  if (props["timecode"].is_null() && video_stream && readings.gop_timecode) {
    const Json codec = copied(*video_stream, "codec_name");
    if (codec == "mpeg2video" || codec == "mpeg1video")
      props["timecode"] = start_timecode(streams, format, fps, readings.gop_timecode(), notes);
  }
  props["closed_captions"] =
      video_stream && (int_value(copied(*video_stream, "closed_captions")) == 1 || frame_captions);
  props["cover_art"] = cover_art;
  // Facts about a reading that its value alone does not say, keyed by the
  // field they qualify: checks show them beside the measured value.
  props["reading_notes"] = notes;
  return props;
}

}  // namespace corvane
