/*
 * Collects what the analysis threads report and turns it, on request, into one consistent picture
 * of stage, fraction and time left. The reports only store facts under the mutex; snapshot does
 * the arithmetic under the same mutex, so a reader cannot see half an update. The terminal line is
 * one such reader, polling from a thread of its own until its object is destroyed.
 */
#include "validation/progress.h"

#include "core/terminal_line.h"

#include <algorithm>
#include <cstdio>

namespace corvane {
namespace {

// The probe and the spec evaluation take a moment; the decodes take the time.
constexpr double kQuickStepWeight = 0.02;

int index_of(Step step) { return static_cast<int>(step); }

}  // namespace

const char* step_name(Step step) {
  switch (step) {
    case Step::Probe: return "probe";
    case Step::Loudness: return "loudness";
    case Step::Qc: return "qc";
    case Step::Specs: return "specs";
  }
  return "specs";
}

ValidationProgress::ValidationProgress(bool loudness, bool qc) : loudness_(loudness), qc_(qc) {}

void ValidationProgress::probed(std::optional<double> duration_s) {
  std::lock_guard lock(mutex_);
  // An absent or zero duration leaves duration_s_ empty, which keeps it out of the divisions in
  // snapshot.
  if (duration_s && *duration_s > 0) duration_s_ = duration_s;
  done_[index_of(Step::Probe)] = true;
}

void ValidationProgress::decoded(Step decode, double seconds, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  const int slot = decode == Step::Qc ? 1 : 0;
  // Position 0 does not count as a move, so the start-up before the first real position stays out
  // of the pace.
  if (!first_move_[slot] && seconds > 0) first_move_[slot] = FirstMove{at, seconds};
  decoded_s_[slot] = std::max(decoded_s_[slot], seconds);
}

void ValidationProgress::finished(Step step) {
  std::lock_guard lock(mutex_);
  done_[index_of(step)] = true;
}

ValidationProgress::Snapshot ValidationProgress::snapshot(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const double elapsed = std::chrono::duration<double>(now - started_).count();

  // The decoding part follows the slower decode; a decode's own fraction
  // stops short of 1 until it has finished, since its last seconds (the
  // tool's summary) come after the last position.
  std::optional<double> decoding;
  const auto fraction_of = [&](Step decode, int slot) {
    // A finished decode is 1 even when no duration is known; until then it would stay at 0.
    if (done_[index_of(decode)]) return 1.0;
    if (!duration_s_) return 0.0;
    return std::clamp(decoded_s_[slot] / *duration_s_, 0.0, 0.99);
  };
  if (loudness_) decoding = fraction_of(Step::Loudness, 0);
  // With QC alone, value_or(1.0) lets its own fraction through; with both, 0.8 and 0.3 give 0.3.
  if (qc_) decoding = std::min(decoding.value_or(1.0), fraction_of(Step::Qc, 1));

  // Without a decode the two quick steps share the whole. With one, a finished probe and a decode
  // at half give 0.02 + 0.96 * 0.5 = 0.5.
  const double quick = decoding ? kQuickStepWeight : 0.5;
  double fraction = quick * done_[index_of(Step::Probe)] + quick * done_[index_of(Step::Specs)];
  if (decoding) fraction += (1 - 2 * quick) * *decoding;
  // This is why shown_ is mutable: a const snapshot must still remember the highest fraction it
  // gave out.
  shown_ = std::max(shown_, std::min(fraction, 1.0));

  Snapshot s;
  s.stage = Step::Specs;
  for (Step step : {Step::Probe, Step::Loudness, Step::Qc, Step::Specs}) {
    const bool wanted = step == Step::Loudness ? loudness_ : step == Step::Qc ? qc_ : true;
    if (wanted && !done_[index_of(step)]) {
      s.stage = step;
      break;
    }
  }
  s.fraction = shown_;
  s.elapsed_s = elapsed;
  if (loudness_ && !done_[index_of(Step::Loudness)]) s.running.push_back(Step::Loudness);
  if (qc_ && !done_[index_of(Step::Qc)]) s.running.push_back(Step::Qc);
  // Running decodes are capped at 0.99, so 1.0 here means that every wanted decode has finished.
  if (decoding && *decoding >= 1.0) {
    s.eta_s = 0.0;
  } else if (decoding && *decoding > 0.01) {
    // The decode that ends last bounds the run. Its pace is taken from its
    // first position on, once it has kept going for a second; before that,
    // from the start of the validation.
    std::optional<double> left;
    for (Step step : s.running) {
      const int slot = step == Step::Qc ? 1 : 0;
      const double at = decoded_s_[slot];
      std::optional<double> mine;
      if (const auto& first = first_move_[slot]; first && duration_s_) {
        const double span = std::chrono::duration<double>(now - first->at).count();
        // First moved at 2 s and now, 10 s later, at 52 s: the pace is 5, so a file of 152 s has
        // 100 / 5 = 20 s left.
        const double pace = span >= 1.0 ? (at - first->seconds) / span : 0.0;
        if (pace > 0) mine = std::max(0.0, *duration_s_ - at) / pace;
      }
      if (!mine) {
        const double f = fraction_of(step, slot);
        if (f <= 0.01) continue;
        // With 5 s elapsed and a fifth decoded, 5 * 0.8 / 0.2 gives 20 s left.
        mine = elapsed * (1 - f) / f;
      }
      left = std::max(left.value_or(0.0), *mine);
    }
    s.eta_s = left ? left : std::optional<double>(elapsed * (1 - *decoding) / *decoding);
  }
  return s;
}

TerminalProgress::TerminalProgress(const ValidationProgress& progress) {
  if (!TerminalLine(stderr).active()) return;
  // The thread keeps a reference to `progress`, which must therefore outlive this object.
  thread_ = std::thread([this, &progress] {
    static constexpr const char* kLabel[] = {"Probing", "Loudness", "QC", "Checking"};
    TerminalLine line(stderr);
    std::unique_lock lock(mutex_);
    // The wait releases the mutex, so the destructor can set done_ and end the loop without
    // sitting out the 200 ms.
    while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [&] { return done_; })) {
      const auto s = progress.snapshot();
      // `running` already names both decodes during the probe, hence the test of the stage.
      const bool both = s.stage != Step::Probe && s.running.size() == 2;
      line.show(progress_text(both ? "Loudness and QC" : kLabel[static_cast<int>(s.stage)], s.fraction, s.elapsed_s,
                              s.eta_s));
    }
  });
}

TerminalProgress::~TerminalProgress() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvane
