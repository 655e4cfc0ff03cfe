/*
 * Turns interleaved float samples into the numbers that loudness figures are built from, in two
 * stages. LoudnessMeter runs over the audio once, carrying filter and peak state from call to
 * call, and fills a reading with mean powers per 100 ms step, peaks and band energies. The free
 * functions below work on plain step vectors and need no samples, so readings can be joined in
 * time or summed across tracks before any gating. Gating compares linear powers, and values become
 * LUFS only at the end. Channel layouts matter solely through the weight each channel gets in the
 * step power.
 */
#include "media/loudness_meter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>

namespace corvane {
namespace {

// A power factor, not an amplitude one: 10 * log10(1.41) is about +1.5 dB for a channel beside or
// behind the listener.
constexpr double kSurround = 1.41;
constexpr double kAbsoluteGate = -70.0;
constexpr size_t kStepsPerBlock = 4;    // 400 ms
constexpr size_t kStepsPerWindow = 30;  // 3 s
constexpr size_t kStepsPerSecond = 10;
constexpr size_t kPeakBlock = 32;
// measure_peaks loops over this constant while the constructor sizes lanes_ from taps_, so the two
// must stay equal whenever oversampling is on.
constexpr size_t kTapsPerPhase = 12;

// The position of a name in `channels` is the channel's index within an interleaved frame, so the
// order decides which samples get which weight.
struct NamedLayout {
  std::string_view name;
  std::string_view channels;
};

// FFmpeg's standard layouts with their channels in stream order.
constexpr std::array<NamedLayout, 27> kLayouts{{
    {"mono", "FC"},
    {"stereo", "FL+FR"},
    {"2.1", "FL+FR+LFE"},
    {"3.0", "FL+FR+FC"},
    {"3.0(back)", "FL+FR+BC"},
    {"4.0", "FL+FR+FC+BC"},
    {"quad", "FL+FR+BL+BR"},
    {"quad(side)", "FL+FR+SL+SR"},
    {"3.1", "FL+FR+FC+LFE"},
    {"5.0", "FL+FR+FC+BL+BR"},
    {"5.0(side)", "FL+FR+FC+SL+SR"},
    {"4.1", "FL+FR+FC+LFE+BC"},
    {"5.1", "FL+FR+FC+LFE+BL+BR"},
    {"5.1(side)", "FL+FR+FC+LFE+SL+SR"},
    {"6.0", "FL+FR+FC+BC+SL+SR"},
    {"6.0(front)", "FL+FR+FLC+FRC+SL+SR"},
    {"hexagonal", "FL+FR+FC+BL+BR+BC"},
    {"6.1", "FL+FR+FC+LFE+BC+SL+SR"},
    {"6.1(back)", "FL+FR+FC+LFE+BL+BR+BC"},
    {"6.1(front)", "FL+FR+LFE+FLC+FRC+SL+SR"},
    {"7.0", "FL+FR+FC+BL+BR+SL+SR"},
    {"7.0(front)", "FL+FR+FC+FLC+FRC+SL+SR"},
    {"7.1", "FL+FR+FC+LFE+BL+BR+SL+SR"},
    {"7.1(wide)", "FL+FR+FC+LFE+BL+BR+FLC+FRC"},
    {"7.1(wide-side)", "FL+FR+FC+LFE+FLC+FRC+SL+SR"},
    {"octagonal", "FL+FR+FC+BL+BR+BC+SL+SR"},
    {"downmix", "DL+DR"},
}};

// What FFmpeg assumes for a stream that names no layout: the channel order
// of the reference meter (L R C LFE Ls Rs) and 7.1 beyond it.
constexpr std::array<std::string_view, 9> kDefaultByCount{"",
                                                          "FC",
                                                          "FL+FR",
                                                          "FL+FR+FC",
                                                          "FL+FR+FC+LFE",
                                                          "FL+FR+FC+LFE+BL",
                                                          "FL+FR+FC+LFE+BL+BR",
                                                          "FL+FR+FC+LFE+BL+BR+BC",
                                                          "FL+FR+FC+LFE+BL+BR+SL+SR"};

// Names are compared exactly, and one that is in neither list, such as FLC or DL, counts as a
// front channel with weight 1.
double channel_weight(std::string_view name) {
  if (name == "LFE" || name == "LFE2") return 0.0;
  for (std::string_view s : {"SL", "SR", "BL", "BR", "BC", "SDL", "SDR", "TBL", "TBR", "TBC"})
    if (name == s) return kSurround;
  return 1.0;
}

// The pieces are views into `list`, so the text behind it must outlive them. An empty list gives
// no names, and a trailing plus adds no empty one: "FL+" yields just "FL".
std::vector<std::string_view> split_channels(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    const size_t plus = list.find('+');
    out.push_back(list.substr(0, plus));
    if (plus == std::string_view::npos) break;
    list.remove_prefix(plus + 1);
  }
  return out;
}

// Sums the power series of the modified Bessel function of order zero, each term made from the
// last by a factor (x / 2k) squared. It stops once a term no longer matters to the sum; for x = 6,
// the largest value the Kaiser window needs, that happens well before the limit of 50.
double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 50; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < sum * 1e-12) break;
  }
  return sum;
}

// Averages the half-open range [begin, end), which must lie within `steps`; an empty range gives
// 0, which power_to_lufs turns into no value.
double mean_power(const std::vector<double>& steps, size_t begin, size_t end) {
  double sum = 0.0;
  for (size_t i = begin; i < end; ++i) sum += steps[i];
  return end > begin ? sum / static_cast<double>(end - begin) : 0.0;
}

// About 1.17e-7. Holding the gate as a power lets every block be tested without a logarithm.
const double kAbsoluteGatePower = std::pow(10.0, (kAbsoluteGate + 0.691) / 10.0);

std::optional<double> gated_lufs(double power) {
  if (power < kAbsoluteGatePower) return std::nullopt;
  return power_to_lufs(power);
}

}  // namespace

// The negated test also catches NaN, which `power <= 0.0` would let through to the logarithm. A
// power of 1.0 gives -0.691 LUFS.
std::optional<double> power_to_lufs(double power) {
  if (!(power > 0.0)) return std::nullopt;
  return -0.691 + 10.0 * std::log10(power);
}

// Knows just the names in the table; a custom list such as "FL+FR+LFE" gives no value here, though
// channel_weights can read it.
std::optional<int> layout_channel_count(std::string_view layout) {
  for (const auto& l : kLayouts)
    if (l.name == layout) return static_cast<int>(split_channels(l.channels).size());
  return std::nullopt;
}

namespace {

// The listed channels of a layout name, or those FFmpeg assumes for the
// count when the name lists none that fit.
std::vector<std::string_view> listed_channels(std::string_view layout, int channels, bool fall_back) {
  // A table name is tried first, so the bracket in "5.1(side)" is never mistaken for a custom
  // channel list. A list is used only if its length equals `channels`: "5.1" for 2 channels is
  // dropped, and with `fall_back` the result is FL and FR. Counts above 8 have no default and give
  // an empty list.
  std::string_view list;
  for (const auto& l : kLayouts)
    if (l.name == layout) list = l.channels;
  // A custom layout reads "6 channels (FL+FR+FC+LFE+FLC+FRC)" or bare.
  if (const size_t open = layout.find('('); list.empty() && open != std::string_view::npos && layout.ends_with(')'))
    layout = layout.substr(open + 1, layout.size() - open - 2);
  if (list.empty() && layout.find('+') != std::string_view::npos) list = layout;
  std::vector<std::string_view> names = split_channels(list);
  if (names.size() == static_cast<size_t>(channels)) return names;
  if (!fall_back) return {};
  return split_channels(channels > 0 && channels < static_cast<int>(kDefaultByCount.size())
                            ? kDefaultByCount[static_cast<size_t>(channels)]
                            : std::string_view{});
}

}  // namespace

// Returns nothing rather than a guess when the layout does not name exactly `channels` channels,
// so a caller can tell known places from assumed ones. The strings own their text, unlike the
// views they are made from.
std::vector<std::string> channel_names(std::string_view layout, int channels) {
  std::vector<std::string> out;
  for (std::string_view name : listed_channels(layout, channels, false)) out.emplace_back(name);
  return out;
}

// The result has one weight per channel whatever the layout says, since the meter takes its
// channel count from this vector's size. "5.1" with 6 channels gives 1, 1, 1, 0, 1.41, 1.41;
// channels without a known name keep 1.
std::vector<double> channel_weights(std::string_view layout, int channels) {
  const std::vector<std::string_view> names = listed_channels(layout, channels, true);
  std::vector<double> weights(channels > 0 ? static_cast<size_t>(channels) : 0, 1.0);
  for (size_t i = 0; i < names.size() && i < weights.size(); ++i) weights[i] = channel_weight(names[i]);
  return weights;
}

// `first_sample` is the stream position of the first frame add() will get, which puts the steps on
// the same grid as a run from sample 0. channels_ must be declared before weights_ in the class:
// members initialise in declaration order, and the size has to be read before the vector is moved
// from.
LoudnessMeter::LoudnessMeter(int sample_rate, std::vector<double> weights, size_t first_sample)
    : rate_(sample_rate), channels_(weights.size()), weights_(std::move(weights)) {
  // The K-weighting pre-filter and RLB high-pass for any rate, from their
  // analogue prototypes; at 48 kHz these are the coefficients BS.1770 lists.
  const double rate = rate_;
  double f0 = 1681.974450955533, gain_db = 3.999843853973347, q = 0.7071752369554196;
  // The tangent pre-warps the corner frequency so that the bilinear transform puts it in the right
  // place at any rate. Each filter is stored as b0, b1, b2, a1, a2, already divided by a0, which
  // is why add() never divides.
  double k = std::tan(std::numbers::pi * f0 / rate);
  const double vh = std::pow(10.0, gain_db / 20.0);
  const double vb = std::pow(vh, 0.4996667741545416);
  double a0 = 1.0 + k / q + k * k;
  shelf_ = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
            2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  f0 = 38.13547087602444;
  q = 0.5003270373238773;
  k = std::tan(std::numbers::pi * f0 / rate);
  a0 = 1.0 + k / q + k * k;
  highpass_ = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  // Eight values per channel: the last two inputs and last two outputs of the shelf, then the same
  // four for the high-pass.
  state_.assign(channels_ * 8, 0.0);
  step_sum_.assign(channels_, 0.0);
  reading_.channel_steps.assign(channels_, {});
  reading_.channel_peaks.assign(channels_, 0.0);
  // Two one-pole high-passes near 150 Hz on the raw samples: what is left
  // of an LFE feed (band-limited to 120 Hz) is a small share of its energy.
  const double w = std::exp(-2.0 * std::numbers::pi * 150.0 / rate);
  // Unity gain at half the sample rate and zero at DC. b2 and a2 are zero, so add() leaves them
  // out and each stage needs only its last input and output, four values per channel for the two
  // stages.
  band_ = {(1.0 + w) / 2.0, -(1.0 + w) / 2.0, 0.0, -w, 0.0};
  band_state_.assign(channels_ * 4, 0.0);
  reading_.high_energy.assign(channels_, 0.0);
  reading_.all_energy.assign(channels_, 0.0);
  if (rate_ >= 10) {
    // The step that holds the first sample, already filled up to it.
    step_index_ = first_sample * 10 / static_cast<size_t>(rate_);
    while (step_start(step_index_ + 1) <= first_sample) ++step_index_;
    // The part of the step before `first_sample` counts as elapsed but adds no energy, so this
    // first step reads low unless those samples were silent. At 48 kHz, starting at sample 50000
    // lies 2000 samples into the step that begins at 48000.
    step_filled_ = first_sample - step_start(step_index_);
  }
  step_length_ = step_start(step_index_ + 1) - step_start(step_index_);

  // Raises 48 kHz to 192 kHz and leaves rates from 192 kHz up as they are. The factor must not
  // exceed 4, because each phase occupies one of the four lanes; with a factor of 2 the other two
  // lanes stay zero and cannot win a maximum.
  oversample_ = rate_ < 96000 ? 4 : rate_ < 192000 ? 2 : 1;
  if (oversample_ > 1) {
    // A Kaiser-windowed sinc interpolator, 12 taps per phase, each phase
    // scaled to unit gain at DC so a constant is never read as a peak.
    taps_ = kTapsPerPhase;
    const size_t n = taps_ * static_cast<size_t>(oversample_);
    const double centre = (static_cast<double>(n) - 1.0) / 2.0, beta = 6.0;
    std::vector<double> h(n);
    for (size_t i = 0; i < n; ++i) {
      const double x = (static_cast<double>(i) - centre) / oversample_;
      const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double r = 2.0 * static_cast<double>(i) / (static_cast<double>(n) - 1.0) - 1.0;
      h[i] = sinc * bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / bessel_i0(beta);
    }
    lanes_.assign(taps_, Lanes{0.0F, 0.0F, 0.0F, 0.0F});
    for (int p = 0; p < oversample_; ++p) {
      double sum = 0.0, absolute = 0.0;
      for (size_t t = 0; t < taps_; ++t) sum += h[static_cast<size_t>(p) + t * static_cast<size_t>(oversample_)];
      for (size_t t = 0; t < taps_; ++t) {
        const double tap = h[static_cast<size_t>(p) + t * static_cast<size_t>(oversample_)] / sum;
        // Taps are stored in reverse so that the inner loop can walk the samples forwards in time,
        // with the newest sample meeting tap 0.
        lanes_[taps_ - 1 - t][p] = static_cast<float>(tap);
        absolute += std::fabs(tap);
      }
      // No interpolated value can exceed the loudest input sample times the largest sum of
      // absolute taps of any phase. The small margin covers rounding to float; if the bound were
      // too low, measure_peaks would skip stretches that hold a real peak.
      gain_bound_ = std::max(gain_bound_, static_cast<float>(absolute * 1.0001));
    }
    history_.assign(channels_ * (taps_ - 1), 0.0F);
  }
}

// Expects whole frames of channels_ samples each. The audio may be cut into calls of any size, as
// filters, the open step and the peak history all carry over. A step is reported only once full,
// so samples after the last complete step affect peaks and band energies but no step power.
void LoudnessMeter::add(const float* samples, size_t frames) {
  if (channels_ == 0 || step_length_ == 0) return;
  measure_peaks(samples, frames);
  for (size_t f = 0; f < frames; ++f) {
    const float* frame = samples + f * channels_;
    for (size_t c = 0; c < channels_; ++c) {
      double* s = &state_[c * 8];
      const double x = frame[c];
      const double y = shelf_.b0 * x + shelf_.b1 * s[0] + shelf_.b2 * s[1] - shelf_.a1 * s[2] - shelf_.a2 * s[3];
      s[1] = s[0];
      s[0] = x;
      s[3] = s[2];
      s[2] = y;
      const double z =
          highpass_.b0 * y + highpass_.b1 * s[4] + highpass_.b2 * s[5] - highpass_.a1 * s[6] - highpass_.a2 * s[7];
      // The shelf's output is the high-pass's input, so `y` is kept in both halves of the state.
      s[5] = s[4];
      s[4] = y;
      s[7] = s[6];
      s[6] = z;
      step_sum_[c] += z * z;
      double* b = &band_state_[c * 4];
      const double h1 = band_.b0 * x + band_.b1 * b[0] - band_.a1 * b[1];
      b[0] = x;
      b[1] = h1;
      const double h = band_.b0 * h1 + band_.b1 * b[2] - band_.a1 * b[3];
      b[2] = h1;
      b[3] = h;
      // Band energies use the raw sample `x`, not the K-weighted one, and run on over all steps,
      // since only their ratio is used.
      reading_.high_energy[c] += h * h;
      reading_.all_energy[c] += x * x;
    }
    if (++step_filled_ == step_length_) {
      double power = 0.0;
      for (size_t c = 0; c < channels_; ++c) {
        // The weight enters only the combined step. The per-channel step stays unweighted, so
        // channels can be regrouped later under other weights, and an LFE channel still shows its
        // own level.
        power += weights_[c] * step_sum_[c];
        reading_.channel_steps[c].push_back(step_sum_[c] / static_cast<double>(step_length_));
        step_sum_[c] = 0.0;
      }
      reading_.steps.push_back(power / static_cast<double>(step_length_));
      ++step_index_;
      step_filled_ = 0;
      // Steps of rates that are not a multiple of 10 Hz alternate in length
      // so that they stay on the 100 ms grid.
      step_length_ = step_start(step_index_ + 1) - step_start(step_index_);
    }
  }
}

// Lays each channel out in scratch_ as the last 11 samples of earlier calls followed by the new
// ones, so that interpolation runs across call boundaries without a gap. With no oversampling
// nothing is kept and only sample peaks count.
void LoudnessMeter::measure_peaks(const float* samples, size_t frames) {
  const size_t keep = taps_ > 0 ? taps_ - 1 : 0;
  scratch_.resize(keep + frames);
  for (size_t c = 0; c < channels_; ++c) {
    float* buf = scratch_.data();
    std::copy_n(history_.data() + c * keep, keep, buf);
    float top = 0.0F;
    for (size_t f = 0; f < frames; ++f) {
      const float x = samples[f * channels_ + c];
      buf[keep + f] = x;
      top = std::max(top, std::fabs(x));
    }
    reading_.sample_peak = std::max(reading_.sample_peak, static_cast<double>(top));
    double& peak = reading_.channel_peaks[c];
    // The sample peak counts towards the true peak too. The interpolator's centre falls between
    // two taps, so none of its phases reproduces the input samples, and without this the true peak
    // could read below the sample peak.
    peak = std::max(peak, static_cast<double>(top));
    if (oversample_ == 1) continue;
    // Only a stretch whose samples could make a new peak is interpolated:
    // quiet passages cost one pass over their samples.
    for (size_t begin = 0; begin < frames; begin += kPeakBlock) {
      const size_t end = std::min(frames, begin + kPeakBlock);
      float near = 0.0F;
      // Output i reads buf[i] to buf[i + 11], so a block of 32 outputs depends on 43 samples, and
      // the test has to cover them all. If the bound were 2 and the peak so far 0.8, a stretch
      // reaching only 0.4 would be skipped.
      for (size_t i = begin; i < end + keep; ++i) near = std::max(near, std::fabs(buf[i]));
      if (static_cast<double>(near * gain_bound_) <= peak) continue;
      Lanes best{0.0F, 0.0F, 0.0F, 0.0F};
      for (size_t i = begin; i < end; ++i) {
        const float* x = buf + i;
        Lanes y{0.0F, 0.0F, 0.0F, 0.0F};
        for (size_t t = 0; t < kTapsPerPhase; ++t) y += lanes_[t] * x[t];
        // Squaring drops the sign, so negative peaks compare like positive ones, and one square
        // root per block is enough.
        const Lanes square = y * y;
        best = square > best ? square : best;
      }
      const float top_square = std::max(std::max(best[0], best[1]), std::max(best[2], best[3]));
      peak = std::max(peak, std::sqrt(static_cast<double>(top_square)));
    }
    // Also right for a call shorter than the history: after 5 frames the last 11 values are 6 old
    // samples and the 5 new ones.
    if (keep) std::copy_n(buf + frames, keep, history_.data() + c * keep);
  }
  for (double peak : reading_.channel_peaks) reading_.true_peak = std::max(reading_.true_peak, peak);
}

// Drops results but keeps filter state, peak history and the place on the step grid, so a pre-roll
// can settle the filters and then be discarded. The energy of a partly filled step stays as well;
// call this on a step boundary if earlier samples must not count in the next step.
void LoudnessMeter::forget_measured() {
  reading_.steps.clear();
  for (auto& steps : reading_.channel_steps) steps.clear();
  std::fill(reading_.channel_peaks.begin(), reading_.channel_peaks.end(), 0.0);
  std::fill(reading_.high_energy.begin(), reading_.high_energy.end(), 0.0);
  std::fill(reading_.all_energy.begin(), reading_.all_energy.end(), 0.0);
  reading_.true_peak = reading_.sample_peak = 0.0;
}

// A channel with no energy gives 0, the same as one with nothing above the band edge, so silence
// has to be told apart by other means.
double channel_high_share(const LoudnessReading& reading, size_t c) {
  return reading.all_energy[c] > 0.0 ? reading.high_energy[c] / reading.all_energy[c] : 0.0;
}

// Steps are joined end to end, so readings must be appended in time order, with `later` starting
// on the step after the last of `into`. Peaks take the larger value and energies add up. `into`
// may start out empty: missing channels grow in as zeros, which change neither a maximum nor a
// sum.
void append_reading(LoudnessReading& into, const LoudnessReading& later) {
  into.steps.insert(into.steps.end(), later.steps.begin(), later.steps.end());
  const auto join = [](std::vector<double>& a, const std::vector<double>& b, auto op) {
    if (a.size() < b.size()) a.resize(b.size(), 0.0);
    for (size_t i = 0; i < b.size(); ++i) a[i] = op(a[i], b[i]);
  };
  if (into.channel_steps.size() < later.channel_steps.size()) into.channel_steps.resize(later.channel_steps.size());
  for (size_t c = 0; c < later.channel_steps.size(); ++c)
    into.channel_steps[c].insert(into.channel_steps[c].end(), later.channel_steps[c].begin(),
                                 later.channel_steps[c].end());
  const auto larger = [](double a, double b) { return std::max(a, b); };
  const auto sum = [](double a, double b) { return a + b; };
  join(into.channel_peaks, later.channel_peaks, larger);
  join(into.high_energy, later.high_energy, sum);
  join(into.all_energy, later.all_energy, sum);
  into.true_peak = std::max(into.true_peak, later.true_peak);
  into.sample_peak = std::max(into.sample_peak, later.sample_peak);
}

// Sums tracks that share one step grid. A shorter track counts as silent past its end: {1, 2} plus
// {1, 1, 1} gives {2, 3, 1}.
void add_step_power(std::vector<double>& into, const std::vector<double>& more) {
  if (more.size() > into.size()) into.resize(more.size(), 0.0);
  for (size_t i = 0; i < more.size(); ++i) into[i] += more[i];
}

LoudnessFigures loudness_figures(const std::vector<double>& steps) {
  LoudnessFigures out;
  const size_t n = steps.size();
  if (n == 0) return out;

  // 400 ms blocks, 75 % overlap. A programme shorter than one block has no
  // gating block, so no integrated loudness: BS.1770 defines none, and
  // FFmpeg's own meter reports only its floor.
  std::vector<double> blocks;
  // A block ends on each step from the fourth on, so 13 steps give 10 blocks.
  for (size_t end = kStepsPerBlock; end <= n; ++end) blocks.push_back(mean_power(steps, end - kStepsPerBlock, end));
  double sum = 0.0, count = 0.0, top = 0.0;
  for (double b : blocks) {
    top = std::max(top, b);
    if (b >= kAbsoluteGatePower) {
      sum += b;
      ++count;
    }
  }
  out.momentary_max_lufs = power_to_lufs(top);
  if (count > 0) {
    // The relative gate comes from the blocks that passed the absolute gate, averaged as power; a
    // tenth of that mean is 10 LU below it. The second pass always keeps at least the loudest
    // block, so gated_count is never zero.
    const double relative = sum / count * 0.1;  // -10 LU
    out.threshold_lufs = *power_to_lufs(relative);
    double gated = 0.0, gated_count = 0.0;
    for (double b : blocks)
      if (b >= kAbsoluteGatePower && b >= relative) {
        gated += b;
        ++gated_count;
      }
    out.integrated_lufs = power_to_lufs(gated / gated_count);
  }

  // Short-term maximum over 3 s windows on the 100 ms grid.
  double short_top = 0.0;
  // Audio under 3 s gets a single window over all it has: 20 steps give one 2 s mean. From 30
  // steps on, only full windows count.
  for (size_t end = std::min(kStepsPerWindow, n); end <= n; ++end)
    short_top = std::max(short_top, mean_power(steps, end - std::min(kStepsPerWindow, end), end));
  out.short_term_max_lufs = power_to_lufs(short_top);

  // Loudness range over 3 s windows a second apart, gated at -70 LUFS and
  // 20 LU below their mean; the spread from the 10th to the 95th percentile.
  std::vector<double> windows;
  // Only full windows are used here, so audio under 3 s has no loudness range; 60 steps give four
  // windows, ending at 30, 40, 50 and 60.
  for (size_t end = kStepsPerWindow; end <= n; end += kStepsPerSecond) {
    const double w = mean_power(steps, end - kStepsPerWindow, end);
    if (w >= kAbsoluteGatePower) windows.push_back(w);
  }
  if (!windows.empty()) {
    double total = 0.0;
    for (double w : windows) total += w;
    const double relative = total / static_cast<double>(windows.size()) * 0.01;  // -20 LU
    std::erase_if(windows, [relative](double w) { return w < relative; });
    std::sort(windows.begin(), windows.end());
    if (!windows.empty()) {
      const double last = static_cast<double>(windows.size() - 1);
      // Picks the nearest rank instead of interpolating. With 21 windows, `last` is 20, so lo is 2
      // and hi is 19; a single window gives both 0 and a range of 0.
      const auto lo = static_cast<size_t>(last * 0.1 + 0.5), hi = static_cast<size_t>(last * 0.95 + 0.5);
      out.lra = *power_to_lufs(windows[hi]) - *power_to_lufs(windows[lo]);
    }
  }
  return out;
}

// Entry i covers the 3 s up to the end of second i + 1, or what there is of them: the first
// averages 10 steps, the second 20. A trailing part of a second has no entry, so 45 steps give 4.
std::vector<std::optional<double>> short_term_per_second(const std::vector<double>& steps) {
  std::vector<std::optional<double>> out;
  for (size_t end = kStepsPerSecond; end <= steps.size(); end += kStepsPerSecond)
    out.push_back(gated_lufs(mean_power(steps, end - std::min(kStepsPerWindow, end), end)));
  return out;
}

std::vector<std::optional<double>> momentary_max_per_second(const std::vector<double>& steps) {
  std::vector<std::optional<double>> out;
  for (size_t second_end = kStepsPerSecond; second_end <= steps.size(); second_end += kStepsPerSecond) {
    double top = 0.0;
    // A block belongs to the second in which it ends, so it may begin in the one before: the
    // second entry takes ends 11 to 20, the first of them starting at step 7. The lower limit of 4
    // keeps `end - kStepsPerBlock` from wrapping below zero in the first second, which therefore
    // has 7 blocks.
    for (size_t end = std::max(kStepsPerBlock, second_end - kStepsPerSecond + 1); end <= second_end; ++end)
      top = std::max(top, mean_power(steps, end - kStepsPerBlock, end));
    out.push_back(gated_lufs(top));
  }
  return out;
}

}  // namespace corvane
