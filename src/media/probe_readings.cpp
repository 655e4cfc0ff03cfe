// The readings that real masters need beyond ffprobe's plain keys: display
// orientation, HDR metadata wherever the file keeps it, a frame rate that
// survives odd time bases, timecode, and a container name people use.
#include "media/probe_internal.h"

#include "core/json.h"
#include "core/numbers.h"
#include "core/text.h"
#include "media/values.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace corvane {
namespace {

// A missing key and a non-object both read as null, so lookups can be nested, as in
// member(member(s, "tags"), "timecode"), with no check in between.
Json member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

// Anything but a string becomes empty text, which then fails the comparisons and parses that
// follow instead of throwing.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::string lowered(const Json& v) { return to_lower_ascii(text_of(v)); }

// "N/D" or a plain number, as ffprobe writes luminances and rates.
std::optional<double> rational(const Json& v) {
  if (v.is_number()) return v.get<double>();
  const std::string s = text_of(v);
  const size_t slash = s.find_first_of("/:");  // "30000/1001", and ratios such as "4:3"
  if (slash == std::string::npos) return parse_float_text(s);
  const auto n = parse_float_text(std::string_view(s).substr(0, slash));
  const auto d = parse_float_text(std::string_view(s).substr(slash + 1));
  if (!n || !d || *d == 0 || !std::isfinite(*n / *d)) return std::nullopt;
  return *n / *d;
}

// The first entry whose type contains `type_part` wins. The entry's type is lowered before the
// search, so `type_part` must be given in lower case. The pointer leads into `stream` and is good
// only as long as that object lives unchanged.
const Json* side_data_entry(const Json& stream, std::string_view type_part) {
  const Json* list = nullptr;
  if (stream.is_object())
    if (auto it = stream.find("side_data_list"); it != stream.end() && it->is_array()) list = &*it;
  if (!list) return nullptr;
  for (const Json& entry : *list)
    if (entry.is_object() && lowered(member(entry, "side_data_type")).find(type_part) != std::string::npos)
      return &entry;
  return nullptr;
}

// The 3x3 matrix ffprobe prints as three rows "0000000n:  a  b  c".
std::optional<std::array<double, 9>> display_matrix(const Json& text) {
  if (!text.is_string()) return std::nullopt;
  std::array<double, 9> m{};
  size_t filled = 0;
  for (std::string_view line : split_lines(text.get_ref<const std::string&>())) {
    const size_t colon = line.find(':');
    // Lines without a row label, such as blank ones, carry no numbers and are passed over.
    if (colon == std::string_view::npos) continue;
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty()) {
      rest = trim(rest);
      if (rest.empty()) break;
      // The last number of a row has no space after it; the minimum turns npos into the end of the
      // row, which remove_prefix below needs.
      const size_t end = std::min(rest.find(' '), rest.size());
      const auto v = parse_float_text(rest.substr(0, end));
      // A word that is not a number, or a tenth number, voids the whole matrix, since the values
      // would no longer sit at their known places.
      if (!v || filled == m.size()) return std::nullopt;
      m[filled++] = *v;
      rest.remove_prefix(end);
    }
  }
  if (filled != m.size()) return std::nullopt;
  return m;
}

// A pure quarter-turn: the 2x2 part is [[0,±1],[∓1,0]] or [[±1,0],[0,±1]]
// with the same sign on the diagonal (a mirror is not a rotation).
bool is_quarter_turn(const std::array<double, 9>& m) {
  // Only the upper-left 2x2 part decides; the translation and the last column are not looked at.
  const double a = m[0], b = m[1], c = m[3], d = m[4];
  // Entries are scaled so that 65536 is 1. Less than one unit of rounding error is accepted, and a
  // matrix that also scales the picture fails.
  const auto unit = [](double v) { return std::fabs(std::fabs(v) - 65536.0) < 1.0; };
  const auto zero = [](double v) { return std::fabs(v) < 1.0; };
  // 0° and 180° have equal signs on the diagonal; (65536, 0, 0, -65536) is a vertical mirror and
  // is refused.
  if (zero(b) && zero(c)) return unit(a) && unit(d) && (a > 0) == (d > 0);
  // For 90° and 270° the signs must differ; equal signs here would be a quarter turn combined with
  // a mirror.
  if (zero(a) && zero(d)) return unit(b) && unit(c) && (b > 0) != (c > 0);
  return false;
}

// The caller must have checked that `v` is a number.
double as_number(const Json& v) { return v.get<double>(); }

// The tolerance tells 29.97 from 30, which are 0.03 apart, and still absorbs rounding in rates and
// luminances.
bool near(double a, double b) { return std::fabs(a - b) <= 0.02; }

}  // namespace

Json display_rotation(const Json& stream) {
  const Json* entry = side_data_entry(stream, "display matrix");
  if (!entry) return 0;
  if (const Json text = member(*entry, "displaymatrix"); text.is_string()) {
    const auto m = display_matrix(text);
    if (m && !is_quarter_turn(*m)) return nullptr;
  }
  const auto degrees = rational(member(*entry, "rotation"));
  if (!degrees || !std::isfinite(*degrees)) return nullptr;
  const double r = std::fmod(std::fmod(*degrees, 360.0) + 360.0, 360.0);
  for (int q : {0, 90, 180, 270, 360})
    if (std::fabs(r - q) < 0.5) return q % 360;
  return nullptr;
}

Json mirrored(const Json& stream) {
  const Json* entry = side_data_entry(stream, "display matrix");
  if (!entry) return nullptr;
  const auto m = display_matrix(member(*entry, "displaymatrix"));
  if (!m) return false;  // a rotation alone, as some writers give it
  return (*m)[0] * (*m)[4] - (*m)[1] * (*m)[3] < 0;
}

namespace {

// DNxHD codes some HD rasters with fewer columns than they show (its thin
// rasters): these compression IDs are 16:9 HD whatever the container says.
// DNxHR is resolution-independent and keeps the container's aspect.
struct ThinRaster {
  std::int64_t coded_width, height, shown_width;
};
constexpr std::array<ThinRaster, 3> kDnxhdThinRasters{{{1440, 1080, 1920}, {1280, 1080, 1920}, {960, 720, 1280}}};

const ThinRaster* dnxhd_thin_raster(const Json& stream, const Json& w, const Json& h) {
  if (text_of(member(stream, "codec_name")) != "dnxhd" || lowered(member(stream, "profile")).starts_with("dnxhr"))
    return nullptr;
  for (const ThinRaster& t : kDnxhdThinRasters)
    if (w == t.coded_width && h == t.height) return &t;
  return nullptr;
}

}  // namespace

DisplaySize display_size(const Json& stream, const Json& rotation) {
  DisplaySize shown{nullptr, nullptr, false};
  const Json w = int_value(member(stream, "width")), h = int_value(member(stream, "height"));
  if (!w.is_number_integer() || !h.is_number_integer() || w.get<std::int64_t>() <= 0 || h.get<std::int64_t>() <= 0)
    return shown;
  double width = as_number(w);
  double height = as_number(h);
  // D10/IMX carries the 32 lines of vertical blanking in the coded picture;
  // FFmpeg's sample aspect ratio is worked out over all 608, so the picture's
  // width comes from its display aspect ratio over the 576 active lines.
  const bool d10 = text_of(member(stream, "codec_name")) == "mpeg2video" && w == 720 && h == 608;
  shown.d10_vbi = d10;
  const auto dar = rational(member(stream, "display_aspect_ratio"));
  const Json sar = pixel_aspect(member(stream, "sample_aspect_ratio"));
  const bool square = !sar.is_number() || as_number(sar) == 1.0;
  if (d10) height = 576;
  if (d10 && dar && *dar > 0) {
    width = height * *dar;
  } else if (const ThinRaster* thin = dnxhd_thin_raster(stream, w, h); thin && square) {
    width = static_cast<double>(thin->shown_width);
    shown.thin_raster = true;
  } else if (sar.is_number() && as_number(sar) > 0) {
    width = width * as_number(sar);
  }
  // A display matrix may scale and mirror as well as turn: an axis-aligned
  // one is applied whole. Any other (a shear, a turn that is not a quarter
  // turn) has no upright picture to size, so the picture keeps its size.
  const Json* entry = side_data_entry(stream, "display matrix");
  const auto m = entry ? display_matrix(member(*entry, "displaymatrix")) : std::nullopt;
  const auto zero = [](double v) { return std::fabs(v) < 1.0; };
  const bool axis_aligned =
      m && ((zero((*m)[1]) && zero((*m)[3])) || (zero((*m)[0]) && zero((*m)[4]))) &&
      !(zero((*m)[0]) && zero((*m)[1])) && !(zero((*m)[3]) && zero((*m)[4]));
  if (axis_aligned) {
    const double fixed = 65536.0;
    const double shown_w = (std::fabs((*m)[0]) * width + std::fabs((*m)[3]) * height) / fixed;
    const double shown_h = (std::fabs((*m)[1]) * width + std::fabs((*m)[4]) * height) / fixed;
    width = shown_w;
    height = shown_h;
  } else if (m) {
    shown.matrix_ignored = true;
  } else if (rotation == 90 || rotation == 270) {
    std::swap(width, height);
  }
  if (!(width >= 1 && height >= 1 && width < 1e9 && height < 1e9)) return {nullptr, nullptr, d10};
  shown.width = static_cast<std::int64_t>(std::llround(width));
  shown.height = static_cast<std::int64_t>(std::llround(height));
  return shown;
}

namespace {
// The codecs whose every frame header names its field order. H.264 and HEVC
// state it only in optional timing messages; without them FFmpeg calls a
// frame bottom field first by default, which is no reading of the file.
constexpr std::array<std::string_view, 4> kFieldOrderInFrameHeader{"prores", "mpeg2video", "dvvideo", "dnxhd"};
}  // namespace

FieldOrderReading field_order_reading(const Json& container, const Json& frames, const Json& codec) {
  const auto words = [](const std::string& order) -> std::string {
    if (order == "tt") return "top field first";
    if (order == "bb") return "bottom field first";
    if (order == "tb") return "bottom field first, top field coded first";
    if (order == "bt") return "top field first, bottom field coded first";
    return order;
  };
  const std::string said = text_of(container);
  const bool interlaced = said == "tt" || said == "bb" || said == "tb" || said == "bt";
  FieldOrderReading r{container, interlaced && (said == "tb" || said == "bt") ? words(said) : std::string()};
  const std::string seen = text_of(frames);
  if (seen != "tt" && seen != "bb" && seen != "progressive") return r;
  if (std::find(kFieldOrderInFrameHeader.begin(), kFieldOrderInFrameHeader.end(), text_of(codec)) ==
      kFieldOrderInFrameHeader.end())
    return r;
  // A progressive frame inside an interlaced stream is common (a frame-coded
  // picture of an adaptive encoder, film cadence): the stream's word stands.
  if (seen == "progressive") {
    if (said.empty() || said == "unknown") {
      r.value = "progressive";
      r.note = said.empty() ? "not stated by the container; the decoded frames are progressive"
                            : "the container says unknown; the decoded frames are progressive";
    }
    return r;
  }
  // The frames' own flags are what a decoder and a display obey: where the
  // container names another field first, the frames' order is reported.
  const bool top_first = said == "tt" || said == "bt";
  if (interlaced && top_first == (seen == "tt")) return r;
  r.value = seen;
  r.note = "the decoded frames are " + words(seen) + "; the container says " +
           (said.empty() ? std::string("nothing") : said + (interlaced ? " (" + words(said) + ")" : ""));
  return r;
}

PacketTimes parse_packet_times(std::string_view csv) {
  PacketTimes read;
  std::vector<std::int64_t> decode;
  for (std::string_view line : split_lines(csv)) {
    line = trim(line);
    if (line.empty()) continue;
    const size_t comma = line.find(',');
    const std::string_view pts = line.substr(0, comma);
    const std::string_view dts =
        comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1, line.find(',', comma + 1) - comma - 1);
    const auto p = parse_int_text(pts), d = parse_int_text(dts);
    if (!p && !d && pts != "N/A") continue;  // not a packet line
    ++read.packets;
    if (p || d) read.pts.push_back(p ? *p : *d);
    if (d) decode.push_back(*d);
  }
  std::sort(read.pts.begin(), read.pts.end());
  // A frame not read yet is decoded after the last one read, and no frame is
  // shown before it is decoded: every frame shown up to the last decode time
  // is in hand. Past it, a B-frame coded after the read (or cut off by a
  // truncated file) would leave a hole that is no change of cadence. A large
  // constant offset between the two clocks would cut most of the frames:
  // then the cut is not made.
  if (!decode.empty()) {
    const auto end = std::upper_bound(read.pts.begin(), read.pts.end(), decode.back());
    if (2 * (end - read.pts.begin()) >= static_cast<std::ptrdiff_t>(read.pts.size())) read.pts.erase(end, read.pts.end());
  }
  return read;
}

namespace {

// Frame intervals in time-base ticks, in presentation order.
std::vector<std::int64_t> intervals(std::vector<std::int64_t> pts) {
  // Packets arrive in decode order, where B-frames put later times first: 0, 3, 1, 2 must become
  // 0, 1, 2, 3 before differences mean anything.
  std::sort(pts.begin(), pts.end());
  // Two packets with the same time would otherwise add an interval of 0; after this every interval
  // is positive.
  pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
  std::vector<std::int64_t> d;
  for (size_t i = 1; i < pts.size(); ++i) d.push_back(pts[i] - pts[i - 1]);
  return d;
}

// `v` must not be empty; both callers first make sure of two intervals. For an even count this is
// the upper of the two middle values. The vector is taken by value because nth_element reorders
// it.
std::int64_t median(std::vector<std::int64_t> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The interval that follows most frames, in seconds, and how far off the
// time base's rounding may have put it.
struct Cadence {
  double interval, tolerance;
};

// A coarse time base rounds a constant interval to neighbouring ticks
// (29.97 fps in milliseconds is 33, 33, 34), and some writers' clocks
// jitter by a tick or two: one tick, or 1 %, is slack.
double slack_of(std::int64_t interval) { return std::max(1.0, 0.01 * static_cast<double>(interval)); }

std::optional<Cadence> cadence(const std::vector<std::int64_t>& pts, const Json& time_base) {
  const std::vector<std::int64_t> d = intervals(pts);
  const auto tb = rational(time_base);
  if (d.size() < 2 || !tb || !(*tb > 0)) return std::nullopt;
  // The intervals within the slack of the typical one are one cadence and
  // their mean is its length, known to the spread of their ticks over their
  // number.
  const std::int64_t typical = median(d);
  const double slack = slack_of(typical);
  double sum = 0;
  std::int64_t n = 0, low = typical, high = typical;
  for (const std::int64_t x : d)
    if (std::fabs(static_cast<double>(x - typical)) <= slack) {
      sum += static_cast<double>(x);
      low = std::min(low, x);
      high = std::max(high, x);
      ++n;
    }
  if (!(sum > 0)) return std::nullopt;
  const double spread = high == low ? 0.0 : std::max(2.0, static_cast<double>(high - low));
  return Cadence{sum / static_cast<double>(n) * *tb, spread * *tb / static_cast<double>(n)};
}

// The rates masters are made at, exactly.
constexpr std::array<std::pair<int, int>, 13> kStandardRates{{{24000, 1001},
                                                              {24, 1},
                                                              {25, 1},
                                                              {30000, 1001},
                                                              {30, 1},
                                                              {48000, 1001},
                                                              {48, 1},
                                                              {50, 1},
                                                              {60000, 1001},
                                                              {60, 1},
                                                              {100, 1},
                                                              {120000, 1001},
                                                              {120, 1}}};

}  // namespace

Json frame_rate_mode(const std::vector<std::int64_t>& pts) {
  std::vector<std::int64_t> d = intervals(pts);
  if (d.size() < 2) return nullptr;
  // The first frame may be held while the rest run at one rate (a phone's
  // slow-motion clip, an edit list's start): that is where the stream starts,
  // not a change of cadence.
  if (d.size() >= 3) d.erase(d.begin());
  const std::int64_t m = median(d);
  const double slack = slack_of(m);
  for (std::int64_t x : d)
    if (std::fabs(static_cast<double>(x - m)) > slack) return "variable";
  return "constant";
}

std::optional<double> measured_fps(const std::vector<std::int64_t>& pts, const Json& time_base) {
  const auto c = cadence(pts, time_base);
  if (!c) return std::nullopt;
  return 1.0 / c->interval;
}

FpsReading frame_rate(const Json& stream, const std::optional<PacketTimes>& packets) {
  const Json average = fps_to_float(member(stream, "avg_frame_rate"));
  const Json nominal = fps_to_float(member(stream, "r_frame_rate"));
  if (packets && packets->packets == 0) {
    std::string note = "the video stream holds no packets, so no frame rate";
    const Json& named = average.is_number() ? average : nominal;
    if (named.is_number()) note += "; the container names " + format_float(as_number(named)) + " fps";
    return {nullptr, note};
  }
  const std::vector<std::int64_t> pts = packets ? packets->pts : std::vector<std::int64_t>{};
  const auto c = cadence(pts, member(stream, "time_base"));
  if (!c || frame_rate_mode(pts) != "constant")
    return plausible_fps(stream, c ? std::optional(1.0 / c->interval) : std::nullopt);
  // A constant cadence is the rate. Within the time base's rounding of it,
  // the container's own rate, else the nearest rate masters are made at, is
  // the exact one.
  const double fps = 1.0 / c->interval;
  const double slack = fps * c->tolerance / c->interval + 1e-9;
  std::optional<double> exact;
  const auto consider = [&](std::optional<double> rate) {
    if (rate && std::fabs(*rate - fps) <= slack && (!exact || std::fabs(*rate - fps) < std::fabs(*exact - fps)))
      exact = rate;
  };
  consider(rational(member(stream, "avg_frame_rate")));
  consider(rational(member(stream, "r_frame_rate")));
  if (!exact)
    for (const auto& [n, d] : kStandardRates) consider(static_cast<double>(n) / d);
  const Json rate = round_to(exact.value_or(fps), 2);
  std::vector<std::string> off;
  if (average.is_number() && average != rate) off.push_back("average " + format_float(as_number(average)) + " fps");
  if (nominal.is_number() && nominal != rate && nominal != average)
    off.push_back("nominal " + format_float(as_number(nominal)) + " fps");
  std::string note;
  for (size_t i = 0; i < off.size(); ++i) note += (i ? " and " : "") + off[i];
  if (!note.empty()) note += std::string(off.size() > 1 ? " are" : " is") + " not the frames' cadence; rate from frame timestamps";
  return {rate, note};
}

std::int64_t packet_read_count(const Json& stream, const Json& format) {
  constexpr std::int64_t kMost = 300, kFewest = 4;
  Json bits = int_value(member(stream, "bit_rate"));
  if (!bits.is_number_integer() || bits.get<std::int64_t>() <= 0) bits = int_value(member(format, "bit_rate"));
  // The slower of the two rates the container names gives the larger frame:
  // the read stays within its budget when either rate is wrong.
  double fps = 0;
  for (const char* key : {"avg_frame_rate", "r_frame_rate"})
    if (const auto r = rational(member(stream, key)); r && *r > 0 && std::isfinite(*r)) fps = fps > 0 ? std::min(fps, *r) : *r;
  if (!bits.is_number_integer() || bits.get<std::int64_t>() <= 0 || !(fps > 0)) return kMost;
  const double frame_bytes = as_number(bits) / 8.0 / fps;
  return std::clamp(static_cast<std::int64_t>(static_cast<double>(kPacketReadBytes) / frame_bytes), kFewest, kMost);
}

FpsReading plausible_fps(const Json& stream, std::optional<double> measured) {
  const Json average = fps_to_float(member(stream, "avg_frame_rate"));
  const Json nominal = fps_to_float(member(stream, "r_frame_rate"));
  if (average.is_null() || as_number(average) == 0) {
    if (nominal.is_number() && as_number(nominal) > 300 && measured && *measured <= 300)
      return {round_to(*measured, 2),
              "nominal " + format_float(as_number(nominal)) + " fps is implausible; rate from frame timestamps"};
    return {nominal, {}};
  }
  const auto off = [](double a, double b) { return a / b > 1.5 || b / a > 1.5; };
  const double avg = as_number(average);
  const bool implausible = avg > 300 || (nominal.is_number() && off(avg, as_number(nominal)));
  if (!implausible) return {average, {}};
  // A nominal rate at twice the average is often the field rate of an
  // interlaced stream: the packets tell which of the two is the frame rate.
  if (measured && !off(avg, *measured) && avg <= 300) return {average, {}};
  const std::string was = "average " + format_float(avg) + " fps is implausible";
  // The nominal rate is only the container's guess; when the frames' own
  // cadence disagrees with it too, the cadence is the rate.
  const bool nominal_fits = nominal.is_number() && as_number(nominal) <= 300 &&
                            (!measured || !off(as_number(nominal), *measured));
  if (nominal_fits) return {nominal, was + "; nominal rate used"};
  if (measured && *measured <= 300) return {round_to(*measured, 2), was + "; rate from frame timestamps"};
  if (nominal.is_number() && as_number(nominal) <= 300) return {nominal, was + "; nominal rate used"};
  return {average, {}};
}

namespace {

struct TimecodeText {
  std::string start;
  bool drop_frame;
};

// "HH:MM:SS:FF", or with ";" / "." / "," before the frames for drop-frame.
std::optional<TimecodeText> timecode_text(const Json& value, const Json& fps) {
  const std::string s(trim(text_of(value)));
  // The layout is fixed at eleven characters, so that the pairs of digits start at offsets 0, 3, 6
  // and 9.
  if (s.size() != 11 || s[2] != ':' || s[5] != ':') return std::nullopt;
  const char sep = s[8];
  if (sep != ':' && sep != ';' && sep != '.' && sep != ',') return std::nullopt;
  int parts[4];
  for (int i = 0; i < 4; ++i) {
    const char a = s[static_cast<size_t>(i) * 3], b = s[static_cast<size_t>(i) * 3 + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
    parts[i] = (a - '0') * 10 + (b - '0');
  }
  // The number of frame labels in a second: 29.97 gives 30 and 25 gives 25. Taking off 0.01 keeps
  // a rate a hair above a whole number, such as 25.005, from allowing a frame 25. An unknown rate
  // allows up to frame 59.
  const int frame_limit =
      fps.is_number() && as_number(fps) > 0 ? static_cast<int>(std::ceil(as_number(fps) - 0.01)) : 60;
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59 || parts[3] >= std::max(frame_limit, 1)) return std::nullopt;
  // Drop-frame counting exists only at the NTSC rates; a drop mark at any
  // other rate is a mislabelled non-drop timecode.
  const bool ntsc = fps.is_number() && (near(as_number(fps), 29.97) || near(as_number(fps), 59.94));
  // With an unknown rate the mark is believed. At 25 fps "01:00:00;00" becomes "01:00:00:00" and
  // is not drop-frame.
  const bool drop = sep != ':' && (ntsc || fps.is_null());
  std::string start = s;
  // The four accepted separators are reduced to two, so the text and the flag always agree.
  start[8] = drop ? ';' : ':';
  return TimecodeText{start, drop};
}

}  // namespace

namespace {

struct TimecodeSource {
  TimecodeText text;
  std::string source;  // the record's "source"
  std::string where;   // the same in a note's words
};

}  // namespace

Json start_timecode(const Json& streams, const Json& format, const Json& fps, const Json& gop_timecode, Json& notes) {
  // Every well-formed timecode the file states, most trusted first: a
  // QuickTime tmcd track is what editing and QC tools read, an MXF's
  // material package timecode sits in the format tags, a stream's own tag
  // (an MXF source package, an audio-only OP-Atom file) comes next, and an
  // MPEG-2 GOP header only when nothing else says one.
  std::vector<TimecodeSource> found;
  const auto add = [&](const Json& value, const char* source, std::string where) {
    if (auto t = timecode_text(value, fps)) found.push_back({*t, source, std::move(where)});
  };
  const Json none = Json::array();
  const Json& list = streams.is_array() ? streams : none;
  for (const Json& s : list)
    if (member(s, "codec_tag_string") == "tmcd") add(member(member(s, "tags"), "timecode"), "tmcd track", "the tmcd track");
  add(member(member(format, "tags"), "timecode"), "container", "the container's timecode tag");
  for (const char* type : {"video", "audio", "data"})
    for (const Json& s : list)
      if (member(s, "codec_type") == type && member(s, "codec_tag_string") != "tmcd") {
        const Json index = member(s, "index");
        add(member(member(s, "tags"), "timecode"), "stream",
            (index.is_number_integer() ? "stream " + std::to_string(index.get<std::int64_t>()) + "'s" : std::string("a stream's")) +
                " timecode tag");
      }
  if (found.empty()) add(gop_timecode, "GOP header", "the MPEG-2 GOP header");
  if (found.empty()) return nullptr;

  const TimecodeSource& used = found.front();
  std::string others;
  for (const TimecodeSource& other : found) {
    if (other.text.start == used.text.start) continue;
    others += (others.empty() ? "" : "; ") + other.where + " says " + other.text.start;
  }
  if (!others.empty())
    notes["timecode"] = used.text.start + " from " + used.where + ", which editing and QC tools read; " + others;
  Json tc = Json::object();
  tc["start"] = used.text.start;
  tc["drop_frame"] = used.text.drop_frame;
  tc["source"] = used.source;
  return tc;
}

namespace {

std::string extension_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/a.b/clip" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return to_lower_ascii(path.substr(dot + 1));
}

// The MXF operational pattern from its label: byte 13 names the item
// complexity (1, 2, 3, or 0x10 for OP-Atom), byte 14 the package complexity.
std::string mxf_pattern(const Json& ul) {
  std::string hex;
  for (char c : text_of(ul))
    if (c != '.') hex += c;
  // The label is 16 bytes, so 32 digits once the dots are gone; any other length names no pattern.
  if (hex.size() != 32) return "MXF";
  // Byte 13, counted from 1, begins at digit 24. Item "01" with package "02" gives "MXF OP1b".
  const std::string item = hex.substr(24, 2), package = hex.substr(26, 2);
  if (item == "10") return "MXF OP-Atom";
  if ((item == "01" || item == "02" || item == "03") && (package == "01" || package == "02" || package == "03"))
    return "MXF OP" + std::string(1, item[1]) + static_cast<char>('a' + (package[1] - '1'));
  return "MXF";
}

}  // namespace

Json container_format(const Json& format, const std::string& path, std::string_view head) {
  const std::string name = text_of(member(format, "format_name"));
  if (name.empty()) return nullptr;
  const std::string ext = extension_of(path);
  if (name.starts_with("mov,mp4")) {
    const std::string brand(trim(lowered(member(member(format, "tags"), "major_brand"))));
    if (brand == "qt") return "QuickTime";
    if (brand.starts_with("3g")) return "3GP";
    if (brand == "mjp2") return "Motion JPEG 2000";
    if (!brand.empty()) return "MP4";
    if (ext == "mov" || ext == "qt") return "QuickTime";
    return "MP4";
  }
  if (name == "matroska,webm") return ext == "webm" ? "WebM" : "Matroska";
  if (name == "mxf") return mxf_pattern(member(member(format, "tags"), "operational_pattern_ul"));
  if (name == "wav" || name == "w64") {
    if (head.starts_with("RF64")) return "RF64";
    if (head.starts_with("BW64")) return "BW64";
    return name == "w64" ? "Wave64" : "WAV";
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kNames{{
      {"mpegts", "MPEG-TS"},
      {"mpeg", "MPEG-PS"},
      {"aiff", "AIFF"},
      {"mp3", "MP3"},
      {"flac", "FLAC"},
      {"ogg", "Ogg"},
      {"avi", "AVI"},
      {"gxf", "GXF"},
      {"dv", "DV"},
      {"aac", "ADTS AAC"},
      {"ac3", "AC-3"},
      {"eac3", "E-AC-3"},
      {"m4v", "MPEG-4 video"},
      {"h264", "H.264 elementary stream"},
  }};
  for (const auto& [ff, shown] : kNames)
    if (name == ff) return std::string(shown);
  const Json long_name = member(format, "format_long_name");
  return long_name.is_string() ? long_name : Json(name);
}

bool blocks_carry_hdr10_plus(std::string_view bytes) {
  static constexpr std::string_view kHdr10PlusHeader("\xB5\x00\x3C\x00\x01\x04", 6);
  for (size_t at = bytes.find('\xA5'); at != std::string_view::npos; at = bytes.find('\xA5', at + 1)) {
    // BlockAdditional (0xA5), its size as an EBML variable-length integer,
    // then the payload.
    if (at + 1 >= bytes.size()) break;
    const auto first = static_cast<unsigned char>(bytes[at + 1]);
    if (first == 0) continue;
    int length = 1;
    while (!(first & (0x80 >> (length - 1)))) ++length;
    if (bytes.substr(at + 1 + length).starts_with(kHdr10PlusHeader)) return true;
  }
  return false;
}

HdrSideData stream_hdr_side_data(const Json& stream) {
  HdrSideData hdr{nullptr, nullptr, nullptr};
  if (const Json* m = side_data_entry(stream, "mastering display")) {
    hdr.mastering_display = true;
    if (auto v = rational(member(*m, "max_luminance"))) hdr.max_luminance = *v;
    if (auto v = rational(member(*m, "min_luminance"))) hdr.min_luminance = *v;
  }
  if (const Json* c = side_data_entry(stream, "content light")) {
    hdr.max_cll = int_value(member(*c, "max_content"));
    hdr.max_fall = int_value(member(*c, "max_average"));
  }
  if (const Json* dovi = side_data_entry(stream, "dovi configuration")) {
    const Json profile = int_value(member(*dovi, "dv_profile"));
    const Json compat = int_value(member(*dovi, "dv_bl_signal_compatibility_id"));
    std::string name = "Dolby Vision";
    if (profile.is_number_integer()) {
      name += " (profile " + std::to_string(profile.get<std::int64_t>());
      if (compat.is_number_integer() && compat.get<std::int64_t>() > 0)
        name += "." + std::to_string(compat.get<std::int64_t>());
      name += ")";
    }
    hdr.dolby_vision = name;
  }
  if (side_data_entry(stream, "2094-40") || side_data_entry(stream, "hdr10+")) hdr.hdr10_plus = true;
  return hdr;
}

Json dynamic_range(const Json& hdr_format) {
  if (!hdr_format.is_string() || hdr_format == "unknown") return nullptr;
  return hdr_format == "SDR" ? "SDR" : "HDR";
}

namespace {

// The picture's line system from its coded height and its frame (or field)
// rate: 625 lines at 25 Hz, 525 at 29.97; nothing for anything else.
enum class LineSystem { Other, Lines625, Lines525 };

LineSystem line_system(const Json& stream) {
  const Json h = int_value(member(stream, "height"));
  if (!h.is_number_integer()) return LineSystem::Other;
  const std::int64_t height = h.get<std::int64_t>();
  std::optional<double> rate = rational(member(stream, "r_frame_rate"));
  if (!rate || *rate <= 0) rate = rational(member(stream, "avg_frame_rate"));
  if (!rate) return LineSystem::Other;
  const auto at = [&](double frames) { return near(*rate, frames) || near(*rate, 2 * frames); };
  // Full and half height, and D10's 608 and 512 lines with their VBI.
  if ((height == 576 || height == 608 || height == 288) && at(25)) return LineSystem::Lines625;
  if ((height == 480 || height == 486 || height == 512 || height == 240) && at(30000.0 / 1001))
    return LineSystem::Lines525;
  return LineSystem::Other;
}

}  // namespace

ColourReading colour_reading(const Json& stream) {
  ColourReading r{member(stream, "color_primaries"), member(stream, "color_transfer"), {}};
  // MXF has one SMPTE label for "BT.470" that FFmpeg maps to System M (the
  // 525-line variant). On a 625-line 25 Hz picture that label can only be
  // PAL's BT.470 System B/G, which is what the file means.
  if (line_system(stream) != LineSystem::Lines625) return r;
  const auto mean_pal = [&](Json& value, const char* key) {
    if (value != "bt470m") return;
    value = "bt470bg";
    r.notes.emplace_back(std::string("video.") + key,
                         "FFmpeg reads bt470m (System M, 525 lines); on this 625-line 25 Hz picture the label is "
                         "PAL's, bt470bg");
  };
  mean_pal(r.primaries, "color_primaries");
  mean_pal(r.transfer, "color_transfer");
  return r;
}

HdrReading merge_hdr(const HdrSideData& frame, const HdrSideData& stream, const Json& transfer) {
  HdrReading r{frame, {}, {}};
  std::vector<std::string> notes;
  const auto take = [&](Json HdrSideData::*key, const char* name) {
    const Json& f = frame.*key;
    const Json& s = stream.*key;
    if (f.is_null()) {
      r.hdr.*key = s;
    } else if (!s.is_null() && f != s) {
      notes.push_back(std::string(name) + " differs between the first frame and the stream; the frame's is used");
    }
  };
  take(&HdrSideData::mastering_display, "mastering display");
  take(&HdrSideData::max_cll, "MaxCLL");
  take(&HdrSideData::max_fall, "MaxFALL");
  if (frame.mastering_display.is_null()) {
    r.hdr.max_luminance = stream.max_luminance;
    r.hdr.min_luminance = stream.min_luminance;
  } else if (!frame.max_luminance.is_null() && !stream.max_luminance.is_null() &&
             !near(as_number(frame.max_luminance), as_number(stream.max_luminance))) {
    notes.push_back("mastering luminance differs between the first frame and the stream; the frame's is used");
  }
  r.hdr.hdr10_plus = frame.hdr10_plus || stream.hdr10_plus;
  r.hdr.dolby_vision = frame.dolby_vision.is_null() ? stream.dolby_vision : frame.dolby_vision;

  // A mastering display of 0 cd/m², or brighter than PQ can code, is a
  // writing error, not a display: it does not count as static metadata.
  bool usable_mastering = r.hdr.mastering_display == true;
  if (usable_mastering && r.hdr.max_luminance.is_number()) {
    const double max = as_number(r.hdr.max_luminance);
    const double min = r.hdr.min_luminance.is_number() ? as_number(r.hdr.min_luminance) : 0;
    if (!(max > 0 && max <= 10000 && min >= 0 && min < max)) {
      usable_mastering = false;
      notes.push_back("mastering display luminance " + format_float(min) + "-" + format_float(max) +
                      " cd/m\u00b2 is not a real display; ignored");
      r.hdr.mastering_display = nullptr;
    }
  }

  const std::string trc = to_lower_ascii(text_of(transfer));
  // A file that names no transfer says nothing of its range: calling it SDR
  // would pass an untagged PQ master through an SDR target. VP9 codes no
  // transfer in its bitstream, so dynamic metadata, defined over PQ only,
  // speaks for a WebM that left its colour elements out.
  const bool untagged = trc.empty() || trc == "unknown" || trc == "unspecified" || trc == "reserved";
  if (r.hdr.dolby_vision.is_string()) {
    r.format = r.hdr.dolby_vision;
  } else if (untagged) {
    r.format = r.hdr.hdr10_plus ? "HDR10+" : "unknown";
    if (r.hdr.hdr10_plus) notes.push_back("no transfer tagged; SMPTE 2094-40 dynamic metadata implies PQ");
  } else if (trc.starts_with("smpte2084")) {
    r.format = r.hdr.hdr10_plus                                ? "HDR10+"
               : usable_mastering || r.hdr.max_cll.is_number() ? "HDR10"
                                                               : "PQ (no static metadata)";
  } else if (trc.starts_with("arib-std-b67")) {
    r.format = "HLG";
  } else {
    r.format = "SDR";
  }
  for (const auto& n : notes) r.note += (r.note.empty() ? "" : "; ") + n;
  return r;
}

}  // namespace corvane
