#include "app/progress.h"

#include <gtest/gtest.h>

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
