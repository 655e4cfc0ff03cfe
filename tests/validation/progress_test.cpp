#include "validation/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace corvane {
namespace {

TEST(ValidationProgress, StagesInOrderAndAFractionThatNeverGoesDown) {
  ValidationProgress p(true, true);
  double last = -1;
  const auto expect = [&](Step stage) {
    const auto s = p.snapshot();
    EXPECT_EQ(s.stage, stage);
    EXPECT_GE(s.fraction, last);
    EXPECT_LE(s.fraction, 1.0);
    last = s.fraction;
    return s;
  };
  EXPECT_EQ(expect(Step::Probe).eta_s, std::nullopt);
  p.decoded(Step::Loudness, 30);  // before the duration is known
  expect(Step::Probe);
  p.probed(100.0);
  const double at_probe = expect(Step::Loudness).fraction;
  p.decoded(Step::Qc, 10);
  const auto slow = expect(Step::Loudness);
  EXPECT_NEAR(slow.fraction - at_probe, 0.96 * 0.10, 1e-9);  // the slower decode leads
  EXPECT_TRUE(slow.eta_s.has_value());
  p.finished(Step::Loudness);
  expect(Step::Qc);
  p.decoded(Step::Qc, 5);  // an older position changes nothing
  p.decoded(Step::Qc, 100);
  EXPECT_LT(expect(Step::Qc).fraction, 0.98);  // a decode is not done before it says so
  p.finished(Step::Qc);
  EXPECT_EQ(expect(Step::Specs).eta_s, 0.0);
  p.finished(Step::Specs);
  EXPECT_DOUBLE_EQ(expect(Step::Specs).fraction, 1.0);
}

// A 10-minute file: loudness races ahead, QC decodes at twice real time
// after a slow start. The time left is QC's, at the pace it has kept since
// it first moved, and both decodes are named as running until each ends.
TEST(ValidationProgress, TheTimeLeftIsThatOfTheDecodeThatEndsLast) {
  using namespace std::chrono_literals;
  ValidationProgress p(true, true);
  const auto t0 = std::chrono::steady_clock::now();
  p.probed(600.0);
  p.decoded(Step::Loudness, 10, t0 + 2s);
  p.decoded(Step::Loudness, 110, t0 + 3s);
  p.decoded(Step::Qc, 1, t0 + 5s);  // five seconds of start-up
  p.decoded(Step::Qc, 11, t0 + 10s);
  const auto s = p.snapshot(t0 + 10s);
  EXPECT_EQ(s.running, (std::vector<Step>{Step::Loudness, Step::Qc}));
  ASSERT_TRUE(s.eta_s.has_value());
  EXPECT_NEAR(*s.eta_s, (600.0 - 11) / 2, 1.0);  // from the start it would read 535 s

  p.finished(Step::Loudness);
  EXPECT_EQ(p.snapshot(t0 + 10s).running, std::vector<Step>{Step::Qc});
  // A decode that stalls makes the estimate grow rather than stand still.
  EXPECT_GT(*p.snapshot(t0 + 20s).eta_s, *s.eta_s);
  p.finished(Step::Qc);
  EXPECT_TRUE(p.snapshot(t0 + 20s).running.empty());
}

TEST(ValidationProgress, WithoutDecodesOrDuration) {
  ValidationProgress quick(false, false);
  EXPECT_EQ(quick.snapshot().stage, Step::Probe);
  quick.probed(std::nullopt);
  EXPECT_EQ(quick.snapshot().stage, Step::Specs);
  EXPECT_DOUBLE_EQ(quick.snapshot().fraction, 0.5);

  // A file without a duration: the decode counts only once it has finished.
  ValidationProgress unknown(true, false);
  unknown.probed(std::nullopt);
  unknown.decoded(Step::Loudness, 50);
  EXPECT_DOUBLE_EQ(unknown.snapshot().fraction, 0.02);
  EXPECT_EQ(unknown.snapshot().eta_s, std::nullopt);
}

}  // namespace
}  // namespace corvane
