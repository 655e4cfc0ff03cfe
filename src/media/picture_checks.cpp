/*
 * Measures planar Y'CbCr pictures, one per call, for out-of-range levels, flashing, regular stripe
 * patterns and the lit area inside black bars, and reports them as JSON. The constructor derives
 * all scales and tables from the format; add_frame then hands three full-size planes to analyse,
 * which runs the measures that are switched on and advances the frame index they share. Frames
 * past a part's own span still extend runs and windows but stay out of its totals, so that parts
 * of one stream can overlap. The results leave as facts per part, and merge_picture_facts joins
 * these on one time line. A single meter's own results go through the same merge as one part at
 * offset 0.
 */
#include "media/picture_checks.h"

#include "core/numbers.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace corvane {
namespace {

// add_frame copies 16-bit samples with memcpy and swaps no bytes, so the host must share the byte
// order of the data.
static_assert(std::endian::native == std::endian::little, "16-bit samples are read in place");

// A full list drops later events, while the counts beside it go on.
constexpr size_t kEventKeep = 4096;  // per type; a segment's pass lists this many for the merge
// Once the map is full, a run with a new rectangle adds no frames to it; areas already listed go
// on counting.
constexpr size_t kAreaKeep = 256;     // distinct active areas
constexpr int kLutSize = 4096;
constexpr float kSteps = kLutSize - 1;
// The extremes of one clamped part are -1.9 * 4095 = -7781 and 2.9 * 4095 = 11876 steps; with the
// pad of 8192 added they stay inside the 20480 entries of the table.
constexpr int kLutPad = 2 * kLutSize;  // R'G'B' of any Y'CbCr lie within -1.9 .. 2.9
constexpr int kBlock = 4;  // of luminance samples: 8x8 pixels
// A change counts towards a flash from this difference on, provided its darker end lies below
// kFlashDarker.
constexpr float kFlashDelta = 20.0F;    // cd/m²
constexpr float kFlashDarker = 160.0F;  // cd/m²
// The share of the picture, weighted by block size, that must have changed the same way.
constexpr float kFlashArea = 0.25F;
constexpr float kFlashNoise = 2.0F;  // a reversal smaller than this is no opposing change
constexpr float kRedSaturation = 0.8F;
// The red measure is red minus green and blue, scaled so that full red alone gives 320; the
// threshold of 20 it shares with luminance is then a sixteenth of full red.
constexpr float kRedScale = 320.0F;
constexpr double kHdrReferenceWhite = 203.0;  // cd/m², what the red measure takes as 1.0 in HDR
constexpr size_t kAreaRunsKept = 64;  // per area: enough for the first events of the whole
// An area held for less time than this is not taken as a real change of the picture's shape.
constexpr double kSteadyAreaS = 2.0;
constexpr double kThinEdge = 0.015;  // of the frame's width or height
// Light and dark pairs needed inside a region. With the two stripes its edges may cut, that makes
// 2 * (5 + 1) = 12 stripes.
constexpr int kPatternPairs = 5;

enum class Transfer { Sdr, Pq, Hlg };

// A missing or unknown name falls through to SDR, which the hdr option can still override for the
// limits but not for the light curve.
Transfer transfer_of(const std::string& t) {
  if (t == "smpte2084") return Transfer::Pq;
  if (t == "arib-std-b67") return Transfer::Hlg;
  return Transfer::Sdr;
}

const char* transfer_name(Transfer t) { return t == Transfer::Pq ? "pq" : t == Transfer::Hlg ? "hlg" : "sdr"; }

double pq_eotf(double v) {
  constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
  constexpr double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
  const double p = std::pow(v, 1 / m2);
  return std::min(10000.0, 10000.0 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1));
}

// Gives relative scene light of 0..1, not cd/m²; measure_luminance applies the display's gain
// afterwards. Both branches meet at 0.5, where 0.25 / 3 is 1/12.
double hlg_inverse_oetf(double v) {
  constexpr double a = 0.17883277, b = 0.28466892, c = 0.55991073;
  return v <= 0.5 ? v * v / 3 : (std::exp((v - c) / a) + b) / 12;
}

// The nearest even integer, halves going away from zero: 137 gives 68.5, then 69, then 138.
int even(double v) { return static_cast<int>(std::lround(v / 2)) * 2; }

// The duration is rounded from the exact times, so it can differ by a millisecond from the
// difference of the rounded ends. The preview time lies 0.04 s past the start, inside the event
// rather than on its edge.
Json picture_event(const char* type, double start, double end) {
  Json e = Json::object();
  e["type"] = type;
  e["start"] = round_to(start, 3);
  e["end"] = round_to(end, 3);
  e["duration"] = round_to(end - start, 3);
  e["preview_t"] = round_to(round_to(start, 3) + 0.04, 3);
  return e;
}

// The value is worked out by the caller even when it is not known, as with the time of index -1,
// and is then dropped here.
Json or_null(double v, bool known) { return known ? Json(v) : Json(nullptr); }

double num(const Json& v, double fallback = 0) { return v.is_number() ? v.get<double>() : fallback; }

// Light and dark stripes along `p` (the mean luminance across the region
// at each position; `var` the variance there): regular enough in width and
// level that they can be nothing but a pattern, and running across the
// whole region.
bool regular_stripes(const std::vector<float>& p, const std::vector<float>& var) {
  // Both vectors must hold at least one element; detect_pattern sees to that by passing over small
  // regions.
  const auto [lo_it, hi_it] = std::minmax_element(p.begin(), p.end());
  const float lo = *lo_it, hi = *hi_it, contrast = hi - lo;
  if (contrast < kFlashDelta || lo >= kFlashDarker) return false;
  // A stripe that crosses the whole region has hardly any spread across it. The root of the mean
  // variance may reach 15 % of the contrast; rounding can turn a tiny variance negative, hence the
  // clamp.
  double mean_var = 0;
  for (float v : var) mean_var += std::max(v, 0.0F);
  if (std::sqrt(mean_var / static_cast<double>(var.size())) > 0.15 * contrast) return false;
  const float mid = (lo + hi) / 2;
  struct Stripe {
    bool light;
    int width;
    double level;
  };
  std::vector<Stripe> stripes;
  // Cuts the profile wherever it crosses the middle level, so that light and dark stripes
  // alternate. The level is a sum here and is divided by the width further down.
  for (float v : p) {
    const bool light = v > mid;
    if (stripes.empty() || stripes.back().light != light) stripes.push_back({light, 0, 0});
    ++stripes.back().width;
    stripes.back().level += v;
  }
  // With 12 stripes at least, five light and five dark ones remain once the outer two are left
  // out, so the division by n below is never by zero.
  if (stripes.size() < 2 * (kPatternPairs + 1)) return false;
  // The first and last stripes may be cut by the region's edge.
  for (bool light : {true, false}) {
    double width = 0, lowest = std::numeric_limits<double>::max(), highest = -lowest;
    int n = 0;
    for (size_t i = 1; i + 1 < stripes.size(); ++i) {
      if (stripes[i].light != light) continue;
      width += stripes[i].width;
      const double level = stripes[i].level / stripes[i].width;
      lowest = std::min(lowest, level);
      highest = std::max(highest, level);
      ++n;
    }
    width /= n;
    // Stripes of one kind may differ by a fifth of the contrast: with 0 and 100 cd/m² the light
    // ones must lie within 20 cd/m² of one another.
    if (highest - lowest > 0.2 * contrast) return false;
    // Widths may stray from their mean by a quarter, or by one sample where that is more: stripes
    // 3 samples wide may measure 2 to 4, since sampling alone shifts an edge that much.
    for (size_t i = 1; i + 1 < stripes.size(); ++i)
      if (stripes[i].light == light && std::abs(stripes[i].width - width) > std::max(0.25 * width, 1.0)) return false;
  }
  return true;
}

}  // namespace

// Checks the format, then derives everything in dependency order: the transfer decides hdr_, that
// and the source height decide the matrix, and the level scales must stand before the legal codes
// and the light tables are computed from them.
PictureChecks::PictureChecks(const PictureFormat& format) : f_(format) {
  if (f_.width <= 0 || f_.height <= 0 || f_.width > 16384 || f_.height > 16384)
    throw std::invalid_argument("picture checks: bad analysis size " + std::to_string(f_.width) + "x" +
                                std::to_string(f_.height));
  if (f_.sample_bytes != 1 && f_.sample_bytes != 2)
    throw std::invalid_argument("picture checks: samples of " + std::to_string(f_.sample_bytes) + " bytes");
  // Written as a negated comparison so that NaN is refused as well; later code divides by the
  // rate.
  if (!(f_.fps > 0) || !std::isfinite(f_.fps))
    throw std::invalid_argument("picture checks: bad frame rate " + std::to_string(f_.fps));
  // Must come before the matrix is chosen, which goes by the source's height: an HD source
  // analysed at a small size is not to be taken for standard definition.
  if (f_.source_width <= 0 || f_.source_height <= 0) {
    f_.source_width = f_.width;
    f_.source_height = f_.height;
  }
  if (!(f_.sample_aspect > 0) || !std::isfinite(f_.sample_aspect)) f_.sample_aspect = 1.0;
  pixels_ = static_cast<size_t>(f_.width) * static_cast<size_t>(f_.height);
  frame_bytes_ = pixels_ * 3 * static_cast<size_t>(f_.sample_bytes);

  const Transfer transfer = transfer_of(f_.transfer);
  // The option can declare HDR for an SDR transfer. The limits then change, while the light tables
  // still follow the transfer.
  hdr_ = transfer != Transfer::Sdr || f_.options.hdr;
  transfer_name_ = transfer_name(transfer);

  const std::string& m = f_.matrix;
  // Without a named matrix, HDR means BT.2020, a height up to 576 lines BT.601 and the rest
  // BT.709. The order matters: a small HDR picture is still read as BT.2020.
  if (m == "bt2020nc" || m == "bt2020c" || (m.empty() && hdr_))
    matrix_name_ = "bt2020";
  else if (m == "bt470bg" || m == "smpte170m" || m == "bt601" || (m.empty() && f_.source_height <= 576))
    matrix_name_ = "bt601";
  else if (m.empty() || m == "bt709")
    matrix_name_ = "bt709";
  else
    matrix_name_ = m;  // named but not one we know: read as BT.709
  const bool bt2020 = matrix_name_ == "bt2020";
  // Two sets of weights: kr_, kg_ and kb_ undo the Y'CbCr matrix, while wr_, wg_ and wb_ turn
  // linear components into luminance. They differ for BT.601, whose luminance is weighted as
  // BT.709.
  kr_ = bt2020 ? 0.2627F : matrix_name_ == "bt601" ? 0.299F : 0.2126F;
  kb_ = bt2020 ? 0.0593F : matrix_name_ == "bt601" ? 0.114F : 0.0722F;
  kg_ = 1 - kr_ - kb_;
  wr_ = bt2020 ? 0.2627F : 0.2126F;
  wb_ = bt2020 ? 0.0593F : 0.0722F;
  wg_ = 1 - wr_ - wb_;

  // Nominal levels in the samples' own scale. A 10- or 12-bit source in
  // 16-bit samples is read as normalised to full scale, so its limited
  // levels are the 10-bit ones stretched to 65535.
  const double top = f_.sample_bytes == 1 ? 255.0 : 65535.0;
  // Full-range values first; limited range replaces them below. In 16 bits, 64 / 1023 of full
  // scale puts black near 4099.9, not at 4096.
  double black = 0, white = top, centre = f_.sample_bytes == 1 ? 128.0 : 32768.0, chroma = top;
  if (!f_.full_range) {
    black = f_.sample_bytes == 1 ? 16.0 : 64.0 / 1023 * top;
    white = f_.sample_bytes == 1 ? 235.0 : 940.0 / 1023 * top;
    centre = f_.sample_bytes == 1 ? 128.0 : 512.0 / 1023 * top;
    chroma = f_.sample_bytes == 1 ? 224.0 : 896.0 / 1023 * top;
  }
  // Luma is mapped to 0 at black and 1 at white, chroma to -0.5..0.5. In 8-bit limited range code
  // 235 gives (235 - 16) / 219 = 1.
  y_scale_ = static_cast<float>(1 / (white - black));
  y_offset_ = static_cast<float>(-black / (white - black));
  c_scale_ = static_cast<float>(1 / chroma);
  c_offset_ = static_cast<float>(-centre / chroma);
  // HDR narrow range is the codes 4..1019 of 10 bits: -6.85 % .. 109.02 %.
  constexpr float kTolerance = 1e-4F;
  // These limits serve both luma and the R'G'B' components. SDR allows 5 % of overshoot at either
  // end; the small tolerance keeps a value that sits on the limit from failing through rounding.
  lo_ = (hdr_ ? (4.0F - 64) / 876 : -0.05F) - kTolerance;
  hi_ = (hdr_ ? (1019.0F - 64) / 876 : 1.05F) + kTolerance;
  // The highest code that still counts as black for the bars, 2 % above black: 16 + 0.02 * 219 =
  // 20.38 gives 20 in 8-bit limited range, so 21 is lit.
  bar_code_ = static_cast<int>(std::floor(black + 0.02 * (white - black)));
  // The legal luma codes: the normalised limits' codes, inside.
  luma_lo_code_ = static_cast<int>(std::ceil((lo_ - y_offset_) / y_scale_));
  // Rounding inwards leaves codes whose normalised value is within the limits. For 8-bit limited
  // SDR the bounds 5.03 and 245.97 become 6 and 245.
  luma_hi_code_ = static_cast<int>(std::floor((hi_ - y_offset_) / y_scale_));

  if (f_.options.pse) {
    // Linear light of a component by its value in steps of 1/kSteps; the
    // table runs on below 0 and past 1, clamped, so that a sum of the
    // per-code parts below indexes it without a test.
    lut_.resize(kLutSize + 2 * kLutPad);
    for (int i = 0; i < kLutSize + 2 * kLutPad; ++i) {
      const double v = std::clamp(static_cast<double>(i - kLutPad) / kSteps, 0.0, 1.0);
      // The unit depends on the transfer: cd/m² for PQ and SDR, relative scene light for HLG. A
      // reader of this table has to apply the HLG gain itself.
      lut_[static_cast<size_t>(i)] =
          static_cast<float>(transfer == Transfer::Pq    ? pq_eotf(v)
                             : transfer == Transfer::Hlg ? hlg_inverse_oetf(v)
                                                         : f_.options.display_white_nits * std::pow(v, 2.4));
    }
    if (transfer == Transfer::Hlg) {
      // The OOTF of a 1000 cd/m² display: Fd = 1000 Ys^(1.2 - 1) E.
      hlg_ootf_.resize(kLutSize);
      // Indexed by scene luminance in the same 4095 steps. The entry is a gain for all three
      // components: at a luminance of 0.5 it is about 871, at 0 it is 0.
      for (int i = 0; i < kLutSize; ++i) hlg_ootf_[static_cast<size_t>(i)] = static_cast<float>(1000.0 * std::pow(i / kSteps, 0.2));
    }
    // Per code: its share of R', G' and B' in the table's steps. Flashing
    // reads 16-bit samples at 10 bits, finer than any flash needs.
    code_shift_ = f_.sample_bytes == 1 ? 0 : 6;
    const int codes = f_.sample_bytes == 1 ? 256 : 1024;
    // The usual inverse of the Y'CbCr matrix, from kr_ and kb_ alone; for BT.709 r_cr is 1.5748
    // and b_cb 1.8556. measure_levels uses the same four factors.
    const double r_cr = 2 * (1 - kr_), b_cb = 2 * (1 - kb_);
    const double g_cb = 2 * kb_ * (1 - kb_) / kg_, g_cr = 2 * kr_ * (1 - kr_) / kg_;
    for (auto* t : {&part_y_, &part_r_, &part_gu_, &part_gv_, &part_b_}) t->resize(static_cast<size_t>(codes));
    for (int c = 0; c < codes; ++c) {
      const double code = f_.sample_bytes == 1 ? c : 64.0 * c + 31.5;  // the middle of the 16-bit codes it stands for
      const double yn = code * y_scale_ + y_offset_, cn = code * c_scale_ + c_offset_;
      // Clamping each part, together with the pad, keeps the unchecked table lookups in
      // measure_luminance within bounds.
      auto steps = [](double v) { return static_cast<int32_t>(std::lround(std::clamp(v, -1.9, 2.9) * kSteps)); };
      const auto k = static_cast<size_t>(c);
      // The luma part alone carries the pad. Each component adds exactly one luma part to its
      // chroma parts, so the pad enters the index once.
      part_y_[k] = steps(yn) + kLutPad;
      part_r_[k] = steps(r_cr * cn);
      part_gu_[k] = steps(-g_cb * cn);
      part_gv_[k] = steps(-g_cr * cn);
      part_b_[k] = steps(b_cb * cn);
    }
    // What the red measure divides by: 203 cd/m² for PQ and HLG, the display's white otherwise,
    // even when the option declares HDR.
    red_unit_ = static_cast<float>(hdr_ && transfer != Transfer::Sdr ? kHdrReferenceWhite
                                                                     : f_.options.display_white_nits);
    // Catches zero, negative and NaN values before they become a divisor.
    if (!(red_unit_ > 0)) red_unit_ = 200;
    // Luminance is read on every other pixel of every other row: a block's
    // mean and a stripe pattern need no more, and it costs a quarter.
    lum_w_ = (f_.width + 1) / 2;
    // Rounded up so that an odd size keeps its last line: 5 rows give 3 samples, from rows 0, 2
    // and 4, which never reach past the plane.
    lum_h_ = (f_.height + 1) / 2;
    luminance_.resize(static_cast<size_t>(lum_w_) * static_cast<size_t>(lum_h_));
    // Rounded up as well, so the last block of a row or column may be partial.
    blocks_x_ = (lum_w_ + kBlock - 1) / kBlock;
    blocks_y_ = (lum_h_ + kBlock - 1) / kBlock;
    const size_t blocks = static_cast<size_t>(blocks_x_) * static_cast<size_t>(blocks_y_);
    block_l_.resize(blocks);
    block_r_.resize(blocks);
    block_gb_.resize(blocks);
    block_weight_.resize(blocks);
    for (int by = 0; by < blocks_y_; ++by)
      for (int bx = 0; bx < blocks_x_; ++bx) {
        // The weight is the number of samples in the block. A width of 50 pixels gives 25 samples
        // and 7 blocks, the last one sample wide; track_flashes needs this count both for the mean
        // and for the area.
        const int w = std::min(kBlock, lum_w_ - bx * kBlock), h = std::min(kBlock, lum_h_ - by * kBlock);
        block_weight_[static_cast<size_t>(by * blocks_x_ + bx)] = static_cast<float>(w * h);
      }
    light_.resize(blocks);
    red_.resize(blocks);
  }
  if (f_.options.active_picture) {
    row_max_.resize(static_cast<size_t>(f_.height));
    col_max_.resize(static_cast<size_t>(f_.width));
  }
}

// When frame `index` begins. The end of a run is therefore the time of the frame after its last.
double PictureChecks::time_of(int64_t index) const { return f_.start_s + static_cast<double>(index) / f_.fps; }

// Whether the frame lies in the part's own span; without a limit all do. The small margin gives a
// frame that falls on the limit to the next part: at 25 fps from 0 with a limit of 10 s, frame 249
// is own and 250 is not.
bool PictureChecks::own(int64_t index) const { return !f_.own_s || time_of(index) < *f_.own_s - 1e-9; }

// Takes exactly one picture as Y, Cb and Cr planes of equal size. A wrong length throws before any
// state changes, and the index moves on after the analysis, so the measures see the number of the
// current frame.
void PictureChecks::add_frame(std::string_view bytes) {
  if (bytes.size() != frame_bytes_)
    throw std::invalid_argument("picture checks: a picture of " + std::to_string(bytes.size()) +
                                " bytes, expected " + std::to_string(frame_bytes_));
  if (f_.sample_bytes == 1) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    analyse(p, p + pixels_, p + 2 * pixels_);
  } else {
    // The pipe's bytes need not be aligned for 16-bit reads.
    samples16_.resize(pixels_ * 3);
    std::memcpy(samples16_.data(), bytes.data(), bytes.size());
    analyse(samples16_.data(), samples16_.data() + pixels_, samples16_.data() + 2 * pixels_);
  }
  ++index_;
}

// Totals and extremes take own frames alone, but the runs, flashes and areas are fed past the own
// span too, so that an event begun inside it gets its true end.
template <class T>
void PictureChecks::analyse(const T* y, const T* cb, const T* cr) {
  const bool counted = own(index_);
  if (counted) ++own_frames_;
  if (f_.options.levels) {
    measure_levels(y, cb, cr);
    const bool range_out = range_share_ > kOutOfLevelsLimitPct, gamut_out = gamut_share_ > kOutOfLevelsLimitPct;
    if (counted) {
      frames_range_ += range_out;
      frames_gamut_ += gamut_out;
      // Strictly greater, so the earliest of equally bad frames is the one reported.
      if (range_share_ > worst_range_) worst_range_ = range_share_, worst_range_at_ = index_;
      if (gamut_share_ > worst_gamut_) worst_gamut_ = gamut_share_, worst_gamut_at_ = index_;
      if ((range_out || gamut_out) && first_out_at_ < 0) first_out_at_ = index_;
      if (!luma_seen_ || frame_luma_min_ < luma_min_) luma_min_ = frame_luma_min_;
      if (!luma_seen_ || frame_luma_max_ > luma_max_) luma_max_ = frame_luma_max_;
      luma_seen_ = true;
    }
    // Outside the test for own frames on purpose: a run cut off at the end of the span could look
    // too short or end too early.
    note_run(range_runs_, range_out, range_share_);
    note_run(gamut_runs_, gamut_out, gamut_share_);
  }
  if (f_.options.pse) {
    // Has to come first: it fills the block sums that track_flashes reads and the luminance
    // picture that detect_pattern reads.
    measure_luminance(y, cb, cr);
    track_flashes();
    note_run(pattern_runs_, detect_pattern(), 0);
  }
  if (f_.options.active_picture) measure_active(y);
}

// Finds the percentage of pixels whose luma code is illegal and, apart from that, of those with a
// component outside the limits. The results go into members that analyse reads straight
// afterwards.
template <class T>
void PictureChecks::measure_levels(const T* y, const T* cb, const T* cr) {
  const float ys = y_scale_, yo = y_offset_, cs = c_scale_, co = c_offset_, lo = lo_, hi = hi_;
  const float r_cr = 2 * (1 - kr_), b_cb = 2 * (1 - kb_);
  const float g_cb = 2 * kb_ * (1 - kb_) / kg_, g_cr = 2 * kr_ * (1 - kr_) / kg_;
  const int luma_lo = luma_lo_code_, luma_hi = luma_hi_code_;
  int64_t range = 0, gamut = 0;
  int mn = std::numeric_limits<int>::max(), mx = 0;
  const size_t w = static_cast<size_t>(f_.width);
  for (size_t row = 0; row < pixels_; row += w) {
    // Integer lanes and integer extremes, so that the loop vectorises.
    int range_row = 0, gamut_row = 0;
    for (size_t i = row; i < row + w; ++i) {
      const int code = y[i];
      const float yn = static_cast<float>(code) * ys + yo;
      const float u = static_cast<float>(cb[i]) * cs + co, v = static_cast<float>(cr[i]) * cs + co;
      const float r = yn + r_cr * v, g = yn - g_cb * u - g_cr * v, b = yn + b_cb * u;
      // Bitwise operators evaluate every comparison and so leave no branches in the loop.
      range_row += (code < luma_lo) | (code > luma_hi);
      // A pixel counts once, however many of its components are out.
      gamut_row += (r < lo) | (r > hi) | (g < lo) | (g > hi) | (b < lo) | (b > hi);
      mn = std::min(mn, code);
      mx = std::max(mx, code);
    }
    range += range_row;
    gamut += gamut_row;
  }
  range_share_ = 100.0 * static_cast<double>(range) / static_cast<double>(pixels_);
  gamut_share_ = 100.0 * static_cast<double>(gamut) / static_cast<double>(pixels_);
  frame_luma_min_ = static_cast<float>(mn) * y_scale_ + y_offset_;
  frame_luma_max_ = static_cast<float>(mx) * y_scale_ + y_offset_;
}

// Fills the quarter-size luminance picture and, per block, the sums of luminance, red, and green
// plus blue. Linear light comes from adding table steps, with no power function per pixel.
template <class T>
void PictureChecks::measure_luminance(const T* y, const T* cb, const T* cr) {
  const float wr = wr_, wg = wg_, wb = wb_;
  const float* lut = lut_.data();
  const float* ootf = hlg_ootf_.empty() ? nullptr : hlg_ootf_.data();
  const int32_t *py = part_y_.data(), *pr = part_r_.data(), *pgu = part_gu_.data(), *pgv = part_gv_.data(),
                *pb = part_b_.data();
  const int shift = code_shift_;
  // The sums grow over the four rows of a block, so they have to start from zero for each picture.
  std::fill(block_l_.begin(), block_l_.end(), 0.0F);
  std::fill(block_r_.begin(), block_r_.end(), 0.0F);
  std::fill(block_gb_.begin(), block_gb_.end(), 0.0F);
  const auto w = static_cast<size_t>(f_.width);
  float* out = luminance_.data();
  for (int row = 0; row < lum_h_; ++row) {
    const size_t base = static_cast<size_t>(2 * row) * w;
    const size_t block_row = static_cast<size_t>(row / kBlock) * static_cast<size_t>(blocks_x_);
    for (int x0 = 0; x0 < lum_w_; x0 += kBlock) {
      float sl = 0, sr = 0, sgb = 0;
      const int x1 = std::min(lum_w_, x0 + kBlock);
      for (int x = x0; x < x1; ++x) {
        const size_t i = base + 2 * static_cast<size_t>(x);
        const int32_t yi = py[y[i] >> shift];
        // Chroma is read at the position of the luma sample, which relies on planes of full size.
        const unsigned u = cb[i] >> shift, v = cr[i] >> shift;
        float r = lut[yi + pr[v]], g = lut[yi + pgu[u] + pgv[v]], b = lut[yi + pb[u]];
        if (ootf) {
          // The scene luminance picks the gain. The cap at 1 keeps the index at 4095 or below;
          // adding 0.5 rounds to the nearest entry.
          const float gain = ootf[static_cast<int>(std::min(1.0F, wr * r + wg * g + wb * b) * kSteps + 0.5F)];
          // One gain for all three components keeps their ratio, so the hue and the saturated-red
          // test do not change.
          r *= gain, g *= gain, b *= gain;
        }
        const float l = wr * r + wg * g + wb * b;
        *out++ = l;
        sl += l;
        sr += r;
        sgb += g + b;
      }
      const size_t k = block_row + static_cast<size_t>(x0 / kBlock);
      block_l_[k] += sl;
      block_r_[k] += sr;
      block_gb_[k] += sgb;
    }
  }
}

// Follows each block's luminance and red measure from extreme to extreme, then asks whether enough
// of the picture has swung the same way to make half a flash. Must run for every frame, the first
// included, since that one sets the references.
void PictureChecks::track_flashes() {
  const bool first = index_ == 0;
  float total = 0, light_up = 0, light_down = 0, red_up = 0, red_down = 0;
  // With luminance 50, 100, 50: the first frame sets the reference to 50; at 100 the direction is
  // up and the change of 50 is done; back at 50 the peak 100 becomes the reference, the direction
  // turns, and the new change is done too.
  auto step = [first](Tracker& t, float v, bool red_side, bool need_red) {
    if (first) {
      t.ref = t.peak = v;
      t.ref_red = t.peak_red = red_side;
      return;
    }
    // No direction yet: small wobbles around the first value are ignored until one exceeds the
    // noise.
    if (t.dir == 0) {
      if (std::abs(v - t.ref) > kFlashNoise) {
        t.dir = v > t.ref ? 1 : -1;
        t.peak = v;
        t.peak_red = red_side;
      }
    } else if ((t.dir > 0 && v >= t.peak) || (t.dir < 0 && v <= t.peak)) {
      // Movement the same way extends the extreme, so a change spread over several frames adds up
      // to its full size.
      t.peak = v;
      t.peak_red = red_side;
    } else if (std::abs(v - t.peak) > kFlashNoise) {  // an opposing change: the extreme becomes the reference
      t.ref = t.peak;
      t.ref_red = t.peak_red;
      t.dir = static_cast<int8_t>(-t.dir);
      t.peak = v;
      t.peak_red = red_side;
      // The reversal starts a new change, which has to reach the threshold on its own.
      t.done = false;
    }
    // Red counts when either end of the change is saturated red; luminance counts when the darker
    // end is below 160 cd/m². Once set, the mark stays until the block reverses.
    if (!t.done && t.dir != 0 && std::abs(t.peak - t.ref) >= kFlashDelta &&
        (need_red ? (t.ref_red || t.peak_red) : std::min(t.peak, t.ref) < kFlashDarker))
      t.done = true;
  };
  for (size_t k = 0; k < light_.size(); ++k) {
    const float n = block_weight_[k];
    const float l = block_l_[k] / n, r = block_r_[k] / n, gb = block_gb_[k] / n;
    // The sum must be positive, or a black block would pass with 0 >= 0.
    const bool saturated = r + gb > 0 && r >= kRedSaturation * (r + gb);
    const float red = std::max(0.0F, r - gb) / red_unit_ * kRedScale;
    step(light_[k], l, false, false);
    step(red_[k], red, saturated, true);
    total += n;
    // Adds blocks whose change is complete and still holds, not just those that completed it in
    // this frame, so that an area changing over a few frames is counted together.
    if (light_[k].done) (light_[k].dir > 0 ? light_up : light_down) += n;
    if (red_[k].done) (red_[k].dir > 0 ? red_up : red_down) += n;
  }
  // Makes one transition of the picture when a quarter of it has changed. Directions must
  // alternate, so an area that stays bright triggers once; if both ways qualify, the larger area
  // is preferred.
  auto transition = [this, total](FlashCounter& c, float up, float down) {
    int8_t dir = 0;
    if (up >= kFlashArea * total && c.last_dir != 1 && up >= down)
      dir = 1;
    else if (down >= kFlashArea * total && c.last_dir != -1)
      dir = -1;
    if (dir == 0) return;
    c.last_dir = dir;
    // Two opposing transitions make one flash: the first sets the half, the second clears it and
    // is the moment the flash is counted.
    c.half = !c.half;
    if (!c.half) count_flash(c);
  };
  transition(flash_, light_up, light_down);
  transition(red_flash_, red_up, red_down);
}

// Keeps, for each recent flash, the number of flashes in the second that starts with it. At 25 fps
// with flashes at 0, 5, 10, 15 and 30, the last one first closes the windows of 0 with 4 flashes
// and of 5 with 3, then brings those of 10 and 15 to 3 and 2.
void PictureChecks::count_flash(FlashCounter& c) {
  // One second in frames, and at least one, so that a very low rate still has a window.
  const auto window = std::max<int64_t>(1, std::llround(f_.fps));
  while (!c.recent.empty() && index_ - c.recent.front() >= window) close_window(c);
  for (int& n : c.recent_count) ++n;
  c.recent.push_back(index_);
  c.recent_count.push_back(1);
  // A flash past the own span has by now been added to the windows that began before it, but is no
  // flash of this part.
  if (!own(index_)) return;
  ++c.flashes;
  const double t = time_of(index_);
  const auto second = static_cast<int64_t>(std::floor(t));
  // Flashes arrive in time order, so comparing with the last second is enough to count distinct
  // ones.
  if (second != c.last_second) {
    c.last_second = second;
    ++c.time_seconds;
  }
  // A part's whole seconds need not be the file's: each of the file's
  // seconds straddles two of the part's, so twice as many are enough for
  // the merge to find the file's first ones.
  if (c.time_seconds <= 2 * static_cast<int64_t>(kFlashSecondsCap) + 1) c.times.push_back(t);
}


// The window that starts at the oldest recent flash is complete.
void PictureChecks::close_window(FlashCounter& c) const {
  const int64_t p = c.recent.front();
  const int n = c.recent_count.front();
  // The window belongs to the part in which it starts. On equal counts the earlier window stays
  // the worst.
  if (own(p) && n > c.max_per_s) {
    c.max_per_s = n;
    c.worst_first = p;
  }
  if (n > kFlashesPerSecondLimit) {
    // The list is in time order and the window starts at its front, so the window's n flashes are
    // its first n entries.
    const int64_t last = c.recent[static_cast<size_t>(n) - 1];
    // Windows over the limit that share a flash form one event, which reports the highest count of
    // a single window, not their sum.
    if (c.event_first >= 0 && p <= c.event_last) {
      c.event_last = std::max(c.event_last, last);
      c.event_most = std::max(c.event_most, n);
    } else {
      finish_flash_event(c);
      c.event_first = p;
      c.event_last = last;
      c.event_most = n;
    }
  }
  // The two lists run in parallel and must lose their fronts together.
  c.recent.erase(c.recent.begin());
  c.recent_count.erase(c.recent_count.begin());
}

// Closes the open event, if there is one. The marks are reset even when the list is full, or the
// next event would be joined to a dropped one.
void PictureChecks::finish_flash_event(FlashCounter& c) const {
  if (c.event_first < 0) return;
  if (c.events.size() < kEventKeep) {
    Json e = picture_event(c.type, time_of(c.event_first), time_of(c.event_last));
    e["flashes"] = c.event_most;
    c.events.push_back(std::move(e));
  }
  c.event_first = c.event_last = -1;
  c.event_most = 0;
}

// Works on a copy taken by value: results can be asked for at any time, and the live counter goes
// on as if nothing had been closed.
PictureChecks::FlashCounter PictureChecks::finished(FlashCounter c) const {
  while (!c.recent.empty()) close_window(c);
  finish_flash_event(c);
  return c;
}

// A quadrant or the centre quarter holding regular stripes along its rows
// or its columns.
bool PictureChecks::detect_pattern() const {
  const int w = lum_w_, h = lum_h_, hw = w / 2, hh = h / 2;
  // The right and lower quadrants take the odd column or row, so that the four cover the whole
  // picture. The centre region overlaps them and finds patterns that straddle their borders.
  const struct {
    int x, y, w, h;
  } regions[] = {{0, 0, hw, hh}, {hw, 0, w - hw, hh}, {0, hh, hw, h - hh}, {hw, hh, w - hw, h - hh},
                 {w / 4, h / 4, hw, hh}};
  std::vector<float> p, var;
  const float* l = luminance_.data();
  for (const auto& r : regions) {
    // Twelve stripes need at least twelve samples, so a smaller region could not match in either
    // direction.
    if (r.w < 2 * (kPatternPairs + 1) || r.h < 2 * (kPatternPairs + 1)) continue;
    // Along the rows: one mean per column.
    p.assign(static_cast<size_t>(r.w), 0.0F);
    var.assign(static_cast<size_t>(r.w), 0.0F);
    // Collects sums and sums of squares for all columns at once while walking the rows in memory
    // order.
    for (int yy = r.y; yy < r.y + r.h; ++yy) {
      const float* row = l + static_cast<size_t>(yy) * static_cast<size_t>(w) + r.x;
      for (int x = 0; x < r.w; ++x) {
        p[static_cast<size_t>(x)] += row[x];
        var[static_cast<size_t>(x)] += row[x] * row[x];
      }
    }
    // The variance is the mean of the squares less the square of the mean.
    for (size_t x = 0; x < p.size(); ++x) {
      p[x] /= static_cast<float>(r.h);
      var[x] = var[x] / static_cast<float>(r.h) - p[x] * p[x];
    }
    if (regular_stripes(p, var)) return true;
    // Along the columns: one mean per row.
    p.assign(static_cast<size_t>(r.h), 0.0F);
    var.assign(static_cast<size_t>(r.h), 0.0F);
    for (int yy = 0; yy < r.h; ++yy) {
      const float* row = l + static_cast<size_t>(r.y + yy) * static_cast<size_t>(w) + r.x;
      float s = 0, q = 0;
      for (int x = 0; x < r.w; ++x) {
        s += row[x];
        q += row[x] * row[x];
      }
      p[static_cast<size_t>(yy)] = s / static_cast<float>(r.w);
      var[static_cast<size_t>(yy)] = q / static_cast<float>(r.w) - p[static_cast<size_t>(yy)] * p[static_cast<size_t>(yy)];
    }
    if (regular_stripes(p, var)) return true;
  }
  return false;
}

// Called with every frame's verdict, but works on hits alone: a run stays open over misses until a
// later hit is too far away or the list is finished.
void PictureChecks::note_run(RunList& list, bool hit, double share) {
  if (!hit) return;
  // The gap is the number of frames missed between two hits: hits at 10 and 14 miss three, 0.12 s
  // at 25 fps. Adjacent hits join even where the permitted gap is 0.
  if (list.open && (index_ == list.open->last + 1 ||
                    static_cast<double>(index_ - list.open->last - 1) / f_.fps < list.join_gap_s)) {
    list.open->last = index_;
    list.open->worst = std::max(list.open->worst, share);
    return;
  }
  close_run(list);
  list.open = Run{index_, index_, share};
}

// Turns the open run into an event unless it is shorter than the list's minimum, in which case it
// leaves no trace in the count either.
void PictureChecks::close_run(RunList& list) const {
  if (!list.open) return;
  const Run run = *list.open;
  list.open.reset();
  const double start = time_of(run.first), end = time_of(run.last + 1);
  if (static_cast<double>(run.last + 1 - run.first) / f_.fps < list.min_s - 1e-9) return;
  // A run is counted by the part in which it starts. The two flags let merge_pse recognise one
  // pattern seen on both sides of a seam.
  if (own(run.first)) {
    ++list.count;
    if (!own(run.last)) list.across_own = true;
  }
  if (run.first == 0) list.from_start = true;
  // After the count and the flags, so that these stay right when the list is full.
  if (list.events.size() >= kEventKeep) return;
  Json e = picture_event(list.type, start, end);
  if (list.with_worst) e["worst_pct"] = round_to(run.worst, 2);
  list.events.push_back(std::move(e));
}

PictureChecks::RunList PictureChecks::finished(RunList list) const {
  close_run(list);
  return list;
}

// Finds the smallest rectangle holding all samples brighter than the bar level and tracks how long
// it stays the same. One lit sample is enough to make its row and column part of the picture.
template <class T>
void PictureChecks::measure_active(const T* y) {
  const int w = f_.width, h = f_.height;
  // Column maxima build up over the rows and need clearing; row maxima are simply overwritten.
  std::fill(col_max_.begin(), col_max_.end(), 0);
  for (int row = 0; row < h; ++row) {
    const T* line = y + static_cast<size_t>(row) * static_cast<size_t>(w);
    int m = 0;
    for (int x = 0; x < w; ++x) {
      const int v = line[x];
      m = std::max(m, v);
      col_max_[static_cast<size_t>(x)] = std::max(col_max_[static_cast<size_t>(x)], v);
    }
    row_max_[static_cast<size_t>(row)] = m;
  }
  const int bar = bar_code_;
  auto lit = [bar](int v) { return v > bar; };
  const auto top = std::find_if(row_max_.begin(), row_max_.end(), lit);
  // A black frame leaves the open run as it is, so an area found again after it goes on as the
  // same run, and the frame is missing from the analysed total.
  if (top == row_max_.end()) return;  // black: no picture to have bars
  const auto bottom = std::find_if(row_max_.rbegin(), row_max_.rend(), lit);
  const auto left = std::find_if(col_max_.begin(), col_max_.end(), lit);
  const auto right = std::find_if(col_max_.rbegin(), col_max_.rend(), lit);
  const double sx = static_cast<double>(f_.source_width) / w, sy = static_cast<double>(f_.source_height) / h;
  // The far edges are exclusive: the size less the number of dark lines at that end.
  const auto x0 = static_cast<double>(left - col_max_.begin()), x1 = static_cast<double>(w - (right - col_max_.rbegin()));
  const auto y0 = static_cast<double>(top - row_max_.begin()), y1 = static_cast<double>(h - (bottom - row_max_.rbegin()));
  Rect rect;
  // Both edges are scaled and rounded, and the size is their difference. With 270 rows for 1080,
  // lit rows 35 to 234 give edges 140 and 940, so a height of 800.
  rect.x = even(x0 * sx);
  rect.w = even(x1 * sx) - rect.x;
  rect.y = even(y0 * sy);
  rect.h = even(y1 * sy) - rect.y;

  const bool counted = own(index_);
  if (counted) ++area_.analysed;
  if (area_.current && area_.current->rect == rect) {
    area_.current->last = index_;
    ++area_.current->frames;
    area_.current->own_frames += counted;
  } else {
    if (area_.current) close_area(area_, *area_.current);
    area_.current = AreaRun{rect, index_, index_, 1, counted ? 1 : 0, false};
  }
  // Happens once, at the first picture past the own span that is not black. If the open run has
  // frames inside the span, it crosses the limit and is marked for the next part.
  if (!counted && !area_.passed_own) {
    area_.passed_own = true;
    area_.current->crossing = area_.current->own_frames > 0;
  }
}

// Books a finished run under its rectangle. Steadiness is judged on all its frames, the tallies
// take own frames alone.
void PictureChecks::close_area(AreaState& s, const AreaRun& run) const {
  const bool steady = static_cast<double>(run.frames) / f_.fps >= kSteadyAreaS - 1e-9;
  const double start = time_of(run.first), end = time_of(run.last + 1);
  auto it = s.areas.find(run.rect);
  if (it == s.areas.end() && s.areas.size() < kAreaKeep) it = s.areas.emplace(run.rect, AreaStats{}).first;
  if (it != s.areas.end()) it->second.all_own_frames += run.own_frames;
  if (run.crossing) s.boundary = AreaEdge{run.rect, steady, start, end, !s.first_done};
  // The first run may have begun in the part before, so its steadiness cannot be settled here. It
  // is kept apart with its own frames, and merge_active adds it to the steady tally.
  if (!s.first_done) {
    s.first_done = true;
    s.first = AreaEdge{run.rect, steady, start, end, true};
    s.first_own_frames = run.own_frames;
    return;
  }
  if (!steady || it == s.areas.end()) return;
  it->second.steady_own_frames += run.own_frames;
  ++it->second.runs;
  if (it->second.kept.size() < kAreaRunsKept) it->second.kept.emplace_back(start, end);
}

// The part's results with times counted from its own start and values mostly unrounded, since
// rounding is left to the merge. Open runs and windows are closed on copies, so more frames may
// follow.
Json PictureChecks::picture_part_facts() const {
  Json facts = Json::object();
  facts["kind"] = "picture_facts";
  facts["frames"] = own_frames_;
  facts["fps"] = f_.fps;
  if (f_.options.levels) {
    Json l = Json::object();
    l["mode"] = hdr_ ? "hdr" : "sdr";
    l["range"] = f_.full_range ? "full" : "limited";
    l["matrix"] = matrix_name_;
    l["frames"] = own_frames_;
    l["worst_out_of_range_pct"] = worst_range_;
    l["worst_out_of_range_t"] = or_null(time_of(worst_range_at_), worst_range_at_ >= 0);
    l["worst_out_of_gamut_pct"] = worst_gamut_;
    l["worst_out_of_gamut_t"] = or_null(time_of(worst_gamut_at_), worst_gamut_at_ >= 0);
    l["frames_out_of_range"] = frames_range_;
    l["frames_out_of_gamut"] = frames_gamut_;
    l["first_t"] = or_null(time_of(first_out_at_), first_out_at_ >= 0);
    l["limit_pct"] = kOutOfLevelsLimitPct;
    l["luma_min_pct"] = or_null(100.0 * luma_min_, luma_seen_);
    l["luma_max_pct"] = or_null(100.0 * luma_max_, luma_seen_);
    facts["levels"] = std::move(l);
  } else {
    facts["levels"] = nullptr;
  }
  if (f_.options.pse) {
    const FlashCounter light = finished(flash_), red = finished(red_flash_);
    const RunList patterns = finished(pattern_runs_);
    Json p = Json::object();
    p["display_white_nits"] = f_.options.display_white_nits;
    p["transfer"] = transfer_name_;
    p["flash_count"] = light.flashes;
    p["red_flash_count"] = red.flashes;
    p["max_flashes_per_s"] = light.max_per_s;
    p["max_red_flashes_per_s"] = red.max_per_s;
    p["worst_second_t"] = or_null(time_of(light.worst_first), light.worst_first >= 0);
    p["pattern_count"] = patterns.count;
    p["flash_times"] = light.times;
    p["pattern_from_start"] = patterns.from_start;
    p["pattern_across_own"] = patterns.across_own;
    facts["pse"] = std::move(p);
  } else {
    facts["pse"] = nullptr;
  }
  if (f_.options.active_picture) {
    AreaState s = area_;
    if (s.current) close_area(s, *s.current);
    auto rect_json = [](const Rect& r) { return Json::array({r.x, r.y, r.w, r.h}); };
    auto edge_json = [&](const std::optional<AreaEdge>& e) {
      if (!e) return Json(nullptr);
      Json j = Json::object();
      j["rect"] = rect_json(e->rect);
      j["steady"] = e->steady;
      j["start"] = e->start;
      j["end"] = e->end;
      j["first"] = e->first;
      return j;
    };
    Json a = Json::object();
    a["frame_width"] = f_.source_width;
    a["frame_height"] = f_.source_height;
    a["sample_aspect"] = f_.sample_aspect;
    // Source pixels per analysis pixel, which the merge uses as the precision of an edge.
    a["pixel_width"] = static_cast<double>(f_.source_width) / f_.width;
    a["pixel_height"] = static_cast<double>(f_.source_height) / f_.height;
    a["analysed_frames"] = s.analysed;
    Json areas = Json::array();
    for (const auto& [rect, stats] : s.areas) {
      Json kept = Json::array();
      for (const auto& [start, end] : stats.kept) kept.push_back(Json::array({start, end}));
      areas.push_back(Json::object({{"rect", rect_json(rect)},
                                    {"steady_frames", stats.steady_own_frames},
                                    {"frames", stats.all_own_frames},
                                    {"runs", stats.runs},
                                    {"kept", std::move(kept)}}));
    }
    a["areas"] = std::move(areas);
    a["first_run"] = edge_json(s.first);
    if (s.first) a["first_run"]["own_frames"] = s.first_own_frames;
    a["boundary"] = edge_json(s.boundary);
    facts["active_picture"] = std::move(a);
  } else {
    facts["active_picture"] = nullptr;
  }
  // What the events need beside: the lists, closed.
  return facts;
}

// Merging a single part at offset 0 gives a whole pass the same form and rounding as a pass in
// segments.
Json PictureChecks::levels() const {
  return f_.options.levels ? merge_picture_facts({picture_part_facts()}, {0.0})["levels"] : Json(nullptr);
}

Json PictureChecks::pse() const {
  return f_.options.pse ? merge_picture_facts({picture_part_facts()}, {0.0})["pse"] : Json(nullptr);
}

Json PictureChecks::active_picture() const {
  return f_.options.active_picture ? merge_picture_facts({picture_part_facts()}, {0.0})["active_picture"]
                                   : Json(nullptr);
}

// All events in order of their start, the cap taken per type so that a crowded type cannot push
// out the others.
Json PictureChecks::events(size_t cap_per_type) const {
  std::vector<Json> all;
  auto take = [&](const std::vector<Json>& list) {
    for (size_t i = 0; i < list.size() && i < cap_per_type; ++i) all.push_back(list[i]);
  };
  if (f_.options.levels) {
    take(finished(range_runs_).events);
    take(finished(gamut_runs_).events);
  }
  if (f_.options.pse) {
    take(finished(flash_).events);
    take(finished(red_flash_).events);
    take(finished(pattern_runs_).events);
  }
  if (f_.options.active_picture) {
    // Area events exist after a merge and not before: which area is the main one, and so no event,
    // is known once all runs are in.
    const Json merged = merge_picture_facts({picture_part_facts()}, {0.0});
    std::vector<Json> areas(merged["events"].begin(), merged["events"].end());
    take(areas);
  }
  // Events with the same start keep the order in which the types were added.
  std::stable_sort(all.begin(), all.end(),
                   [](const Json& a, const Json& b) { return a["start"].get<double>() < b["start"].get<double>(); });
  Json out = Json::array();
  for (Json& e : all) out.push_back(std::move(e));
  return out;
}

namespace {

// The comparison, field by field from x to h, makes it a map key and settles ties between areas.
struct MergedRect {
  int x, y, w, h;
  auto operator<=>(const MergedRect&) const = default;
};

MergedRect rect_of(const Json& j) {
  if (!j.is_array() || j.size() != 4) throw std::invalid_argument("picture facts: an area without its rectangle");
  return {j[0].get<int>(), j[1].get<int>(), j[2].get<int>(), j[3].get<int>()};
}

// Refuses a part of another kind before anything is read from it. The result is a reference, so
// the part has to outlive it.
const Json& section(const Json& part, const char* key) {
  if (!part.is_object() || member_or_null(part, "kind") != "picture_facts")
    throw std::invalid_argument("picture facts: a part that is no picture part");
  return member_or_null(part, key);
}

// Sums the counts, keeps the worst and the extremes, and moves times by each part's offset. Parts
// must be in time order for the first time found to be the earliest.
Json merge_levels(const std::vector<Json>& parts, const std::vector<double>& offsets) {
  Json out = Json::object();
  int64_t frames = 0, out_range = 0, out_gamut = 0;
  double worst_range = 0, worst_gamut = 0;
  std::optional<double> worst_range_t, worst_gamut_t, first_t, luma_min, luma_max;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Json& l = section(parts[i], "levels");
    // One part without this measure makes the whole result null, since a total over the rest would
    // pass for the full length.
    if (!l.is_object()) return nullptr;
    // Mode, range and matrix are the first part's; the others are taken to agree.
    if (i == 0)
      for (const char* key : {"mode", "range", "matrix"}) out[key] = l[key];
    const double o = offsets[i];
    frames += l["frames"].get<int64_t>();
    out_range += l["frames_out_of_range"].get<int64_t>();
    out_gamut += l["frames_out_of_gamut"].get<int64_t>();
    if (num(l["worst_out_of_range_pct"]) > worst_range) {
      worst_range = num(l["worst_out_of_range_pct"]);
      worst_range_t = num(l["worst_out_of_range_t"]) + o;
    }
    if (num(l["worst_out_of_gamut_pct"]) > worst_gamut) {
      worst_gamut = num(l["worst_out_of_gamut_pct"]);
      worst_gamut_t = num(l["worst_out_of_gamut_t"]) + o;
    }
    if (l["first_t"].is_number() && !first_t) first_t = num(l["first_t"]) + o;
    if (l["luma_min_pct"].is_number()) {
      luma_min = std::min(luma_min.value_or(num(l["luma_min_pct"])), num(l["luma_min_pct"]));
      luma_max = std::max(luma_max.value_or(num(l["luma_max_pct"])), num(l["luma_max_pct"]));
    }
  }
  auto rounded = [](const std::optional<double>& v, int places) {
    return v ? Json(round_to(*v, places)) : Json(nullptr);
  };
  out["frames"] = frames;
  out["worst_out_of_range_pct"] = round_to(worst_range, 2);
  out["worst_out_of_range_t"] = rounded(worst_range_t, 3);
  out["worst_out_of_gamut_pct"] = round_to(worst_gamut, 2);
  out["worst_out_of_gamut_t"] = rounded(worst_gamut_t, 3);
  out["frames_out_of_range"] = out_range;
  out["frames_out_of_gamut"] = out_gamut;
  out["first_t"] = rounded(first_t, 3);
  out["limit_pct"] = kOutOfLevelsLimitPct;
  out["luma_min_pct"] = rounded(luma_min, 1);
  out["luma_max_pct"] = rounded(luma_max, 1);
  return out;
}

Json merge_pse(const std::vector<Json>& parts, const std::vector<double>& offsets) {
  Json out = Json::object();
  int64_t flashes = 0, red_flashes = 0, patterns = 0;
  int most = 0, most_red = 0;
  std::optional<double> worst_t;
  std::map<int64_t, int> seconds;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Json& p = section(parts[i], "pse");
    if (!p.is_object()) return nullptr;
    if (i == 0)
      for (const char* key : {"display_white_nits", "transfer"}) out[key] = p[key];
    const double o = offsets[i];
    flashes += p["flash_count"].get<int64_t>();
    red_flashes += p["red_flash_count"].get<int64_t>();
    // A maximum is enough, because each part judged the windows starting in its own span and
    // followed them past its end where it was given frames there.
    if (p["max_flashes_per_s"].get<int>() > most) {
      most = p["max_flashes_per_s"].get<int>();
      worst_t = num(p["worst_second_t"]) + o;
    }
    most_red = std::max(most_red, p["max_red_flashes_per_s"].get<int>());
    patterns += p["pattern_count"].get<int64_t>();
    // A pattern going on across a seam is the earlier part's, which saw it start.
    if (i > 0 && p["pattern_from_start"] == true && section(parts[i - 1], "pse")["pattern_across_own"] == true)
      --patterns;
    // Seconds are formed after the offset is added: a flash at 0.7 s in a part that starts at 9.5
    // s falls into second 10.
    for (const Json& t : p["flash_times"]) ++seconds[static_cast<int64_t>(std::floor(num(t) + o))];
  }
  out["flash_count"] = flashes;
  out["red_flash_count"] = red_flashes;
  out["max_flashes_per_s"] = most;
  out["max_red_flashes_per_s"] = most_red;
  out["worst_second_t"] = worst_t ? Json(round_to(*worst_t, 3)) : Json(nullptr);
  out["pattern_count"] = patterns;
  Json list = Json::array();
  // The map is sorted by time, so the cap keeps the earliest seconds.
  for (const auto& [second, n] : seconds) {
    if (list.size() >= kFlashSecondsCap) break;
    list.push_back(Json::array({second, n}));
  }
  out["flash_seconds"] = std::move(list);
  out["note"] = "A screening check for flashing and regular patterns, not a certified test.";
  return out;
}

// The active area held longest, and the events of every other steady one.
std::pair<Json, Json> merge_active(const std::vector<Json>& parts, const std::vector<double>& offsets) {
  struct Piece {
    MergedRect rect;
    double start, end;
  };
  // Two tallies of own frames per area: those in steady runs, and all of them as the fallback for
  // clips too short to have any.
  std::map<MergedRect, int64_t> steady, all;
  std::vector<Piece> pieces;
  int64_t analysed = 0;
  struct Carry {  // the run the part before saw going on past its own span
    bool known = false;
    MergedRect rect{};
    bool steady = false;
    double start = 0;
  };
  Carry carry;
  const Json* first_active = nullptr;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Json& a = section(parts[i], "active_picture");
    if (!a.is_object()) return {nullptr, Json::array()};
    if (!first_active) first_active = &a;
    const double o = offsets[i];
    analysed += a["analysed_frames"].get<int64_t>();
    for (const Json& area : a["areas"]) {
      const MergedRect r = rect_of(area["rect"]);
      steady[r] += area["steady_frames"].get<int64_t>();
      all[r] += area["frames"].get<int64_t>();
      for (const Json& k : area["kept"]) pieces.push_back({r, num(k[0]) + o, num(k[1]) + o});
    }
    // The part's first run may go on from the part before, which judged it
    // with what it saw of it.
    const Json& first = a["first_run"];
    bool first_steady = false;
    double first_start = 0;
    if (first.is_object()) {
      const MergedRect r = rect_of(first["rect"]);
      const bool goes_on = carry.known && carry.rect == r;
      // A run is steady if either side saw enough of it: after 3 s before the seam, 1 s more
      // behind it still counts as steady.
      first_steady = goes_on ? carry.steady || first["steady"] == true : first["steady"] == true;
      first_start = goes_on ? carry.start : num(first["start"]) + o;
      if (first_steady) {
        // close_area left the first run out of the steady tally, so its frames are added here,
        // once.
        steady[r] += first["own_frames"].get<int64_t>();
        pieces.push_back({r, first_start, num(first["end"]) + o});
      }
    }
    carry = Carry{};
    const Json& edge = a["boundary"];
    if (edge.is_object()) {
      // When the run that leaves the part is also its first, it filled the whole part. It then
      // hands on the start and steadiness it came with, so a run can pass through several parts.
      const bool is_first = edge["first"] == true;
      carry = Carry{true, rect_of(edge["rect"]), edge["steady"] == true || (is_first && first_steady),
                    is_first ? first_start : num(edge["start"]) + o};
    }
  }
  const Json& a0 = *first_active;
  Json out = Json::object();
  out["frame_width"] = a0["frame_width"];
  out["frame_height"] = a0["frame_height"];
  // Binds to one of the two maps without copying it; the test further down compares addresses to
  // learn which.
  const std::map<MergedRect, int64_t>& held = std::any_of(steady.begin(), steady.end(),
                                                          [](const auto& kv) { return kv.second > 0; })
                                                  ? steady
                                                  : all;
  std::optional<MergedRect> main;
  int64_t main_frames = 0;
  // The area with the most frames wins. Strictly greater means that a tie goes to the rectangle
  // first in order and that an area with no frames is not chosen.
  for (const auto& [r, n] : held)
    if (n > main_frames) main = r, main_frames = n;
  // Pieces of one run seen by two parts meet or overlap: one event.
  std::sort(pieces.begin(), pieces.end(), [](const Piece& x, const Piece& y) { return x.start < y.start; });
  std::vector<Piece> runs;
  const double frame = 1.0 / num(section(parts[0], "fps"), 25);
  // Looks up the latest run with the same rectangle and extends it if the piece starts no more
  // than half a frame after its end, 0.02 s at 25 fps.
  for (const Piece& p : pieces) {
    auto same = std::find_if(runs.rbegin(), runs.rend(), [&](const Piece& r) { return r.rect == p.rect; });
    if (same != runs.rend() && p.start <= same->end + 0.5 * frame)
      same->end = std::max(same->end, p.end);
    else
      runs.push_back(p);
  }
  const double sar = num(a0["sample_aspect"], 1);
  // Display aspect, with the pixel shape included: 1920x800 with square pixels gives 2.4. A height
  // of zero gives 0 instead of a division by zero.
  auto aspect = [sar](const MergedRect& r) { return r.h > 0 ? round_to(r.w * sar / r.h, 3) : 0.0; };
  Json events = Json::array();
  for (const Piece& r : runs) {
    if (main && r.rect == *main) continue;
    Json e = picture_event("active_picture", r.start, r.end);
    e["width"] = r.rect.w;
    e["height"] = r.rect.h;
    e["aspect"] = aspect(r.rect);
    events.push_back(std::move(e));
  }
  // Reached when nothing but black was seen; also guards the share below against division by zero.
  if (!main || analysed == 0) {
    for (const char* key : {"width", "height", "aspect", "share", "bars"}) out[key] = nullptr;
  } else {
    const int fw = a0["frame_width"].get<int>(), fh = a0["frame_height"].get<int>();
    const double px = num(a0["pixel_width"], 1) + 1, py = num(a0["pixel_height"], 1) + 1;  // an analysis pixel, and rounding to even
    // Standard-definition pictures carry a few pixels of blanking at their
    // sides (702 of 720 are active): thin edges are no bars. A 1.85:1
    // picture letterboxed in 16:9 leaves 2 % at each end, and is seen.
    const double bx = std::max(px, kThinEdge * fw), by = std::max(py, kThinEdge * fh);
    const bool seen = &held == &steady || 2 * main_frames >= analysed;  // a short clip shows no steady area
    // A bar on one side is enough, so a picture that sits off centre is reported as well.
    const bool sides = seen && (main->x > bx || fw - (main->x + main->w) > bx);
    const bool ends = seen && (main->y > by || fh - (main->y + main->h) > by);
    out["width"] = main->w;
    out["height"] = main->h;
    out["aspect"] = aspect(*main);
    // A share of the frames that were not black, as black ones are not in the analysed total.
    out["share"] = round_to(static_cast<double>(main_frames) / static_cast<double>(analysed), 3);
    out["bars"] = sides && ends ? "windowbox" : sides ? "pillarbox" : ends ? "letterbox" : "none";
  }
  out["changes"] = events.size();
  return {out, events};
}

}  // namespace

// Joins the facts of consecutive parts; each offset is the seconds to add to that part's times.
// Parts must come in time order, because the merges look at neighbours for runs that cross a seam.
Json merge_picture_facts(const std::vector<Json>& parts, const std::vector<double>& offsets) {
  if (parts.empty() || parts.size() != offsets.size())
    throw std::invalid_argument("picture facts: " + std::to_string(parts.size()) + " parts with " +
                                std::to_string(offsets.size()) + " offsets");
  // Checks the kind of every part up front; the value itself is not used.
  for (const Json& p : parts) section(p, "frames");
  Json out = Json::object();
  out["levels"] = merge_levels(parts, offsets);
  out["pse"] = merge_pse(parts, offsets);
  auto [active, events] = merge_active(parts, offsets);
  out["active_picture"] = std::move(active);
  out["events"] = std::move(events);
  return out;
}

}  // namespace corvane
