// Loudness of PCM audio after ITU-R BS.1770-4 and EBU R 128 (Tech 3341 and
// 3342): K-weighting, 400 ms blocks and 3 s windows on a 100 ms grid,
// absolute and relative gating, loudness range and the true peak of a 4x
// oversampled signal.
//
// A LoudnessMeter takes interleaved float samples of one stream and keeps,
// per 100 ms of audio, the K-weighted mean square summed over the channels
// with each channel's weight (LFE 0, surrounds 1.41). Everything else is
// computed from that grid, so a programme assembled from several mono
// streams is measured by adding their grids (add_step_power) without a
// second pass over the samples.
//
// What a meter has measured is a plain LoudnessReading, so that readings of
// consecutive spans of one stream, measured apart, join into the reading of
// the whole (append_reading). A meter told the stream-wide index of its first
// sample keeps its steps on the stream's own 100 ms grid, and
// forget_measured() lets it settle its filters on sound it does not count.
//
// Loudness values follow the gating of the reference meter used by FFmpeg's
// loudnorm: the integrated loudness of audio with no block above -70 LUFS is
// -inf, its threshold -70 and its range 0.
//
// Thread-safety: a meter is used by one thread at a time; the free functions
// are pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// The weight of each channel of a stream in FFmpeg's channel order: 0 for
// LFE, 1.41 for the surrounds (side and back channels, the back centre
// included, so a 7.1 side pair counts as much as a 5.1 surround pair), 1.0
// for the rest, front-centre pairs included. `layout` is FFmpeg's name
// ("5.1(side)", "7.1", "FL+FR+LFE", "6 channels (FL+FR+FC+LFE+FLC+FRC)");
// an unknown or missing name falls back on FFmpeg's default layout for the
// channel count.
std::vector<double> channel_weights(std::string_view layout, int channels);

// The channels of `layout` by FFmpeg's names in stream order ("FL", "LFE"),
// empty when the name lists none that fits `channels`.
std::vector<std::string> channel_names(std::string_view layout, int channels);

// The channel count of one of FFmpeg's named layouts ("5.1(side)": 6).
std::optional<int> layout_channel_count(std::string_view layout);

// What a meter measured over the audio it counted.
struct LoudnessReading {
  // Weighted K-weighted power of every complete 100 ms step.
  std::vector<double> steps;
  // The unweighted K-weighted power of each channel per step, so that a
  // channel can be regrouped into another programme after the decode.
  std::vector<std::vector<double>> channel_steps;
  std::vector<double> channel_peaks;  // true peak per channel
  // Highest absolute value of the 4x oversampled signal (2x from 96 kHz,
  // the samples themselves from 192 kHz), over every channel LFE included.
  double true_peak = 0.0;
  double sample_peak = 0.0;
  // Per channel, the energy above about 150 Hz and all of it.
  std::vector<double> high_energy, all_energy;
};

// The share of channel `c`'s energy above about 150 Hz: an LFE feed has
// next to none.
double channel_high_share(const LoudnessReading& reading, size_t c);

// `later`, the reading of the sound that follows `into`'s in the same
// stream, joined onto it: grids concatenated, peaks the larger, energies
// summed.
void append_reading(LoudnessReading& into, const LoudnessReading& later);

class LoudnessMeter {
 public:
  // `first_sample`: the index in its stream of the first sample the meter
  // is given, which places its steps on the stream's grid.
  LoudnessMeter(int sample_rate, std::vector<double> weights, size_t first_sample = 0);

  // `frames` frames of interleaved samples, one per channel.
  void add(const float* samples, size_t frames);

  // Drops what was measured so far and keeps the filters' state, so that
  // what follows is measured as if the meter had heard the stream from its
  // start. Called on a step boundary.
  void forget_measured();

  const LoudnessReading& reading() const { return reading_; }
  LoudnessReading take_reading() { return std::move(reading_); }

 private:
  struct Biquad {
    double b0, b1, b2, a1, a2;
  };
  void measure_peaks(const float* samples, size_t frames);
  size_t step_start(size_t step) const { return step * static_cast<size_t>(rate_) / 10; }

  int rate_;
  size_t channels_;
  std::vector<double> weights_;
  Biquad shelf_{}, highpass_{};
  std::vector<double> state_;     // 4 values per channel per filter
  std::vector<double> step_sum_;  // per channel, the step being filled
  size_t step_index_ = 0, step_filled_ = 0, step_length_ = 0;
  Biquad band_{};
  std::vector<double> band_state_;  // 4 values per channel
  LoudnessReading reading_;

  int oversample_ = 1;
  size_t taps_ = 0;             // per phase
  // Tap t of every phase side by side (phases reversed, unused lanes 0),
  // so that one multiply-add per tap advances all phases at once.
  using Lanes = float __attribute__((vector_size(16)));
  std::vector<Lanes> lanes_;
  float gain_bound_ = 1.0F;     // the largest sum of absolute taps of a phase
  std::vector<float> history_;  // per channel, the last taps_ - 1 samples
  std::vector<float> scratch_;
};

// Add `more` into `into`, step by step; the longer grid decides the length.
void add_step_power(std::vector<double>& into, const std::vector<double>& more);

struct LoudnessFigures {
  std::optional<double> integrated_lufs;  // nullopt: -inf
  double threshold_lufs = -70.0;
  double lra = 0.0;
  std::optional<double> momentary_max_lufs;
  std::optional<double> short_term_max_lufs;
};

LoudnessFigures loudness_figures(const std::vector<double>& steps);

// Short-term loudness (the 3 s ending there, or all before it in the first
// seconds) at the end of every whole second, nullopt below -70 LUFS.
std::vector<std::optional<double>> short_term_per_second(const std::vector<double>& steps);
// The highest momentary loudness of each whole second, nullopt below -70.
std::vector<std::optional<double>> momentary_max_per_second(const std::vector<double>& steps);

// -0.691 + 10 log10(power), nullopt for power 0.
std::optional<double> power_to_lufs(double power);

}  // namespace corvane
