// The picture analyses on synthetic pictures made here: each fault planted
// beside a clean twin that must raise nothing, the flash figures of a known
// strobe, and a programme analysed in two overlapping parts against one pass.
#include "media/picture_checks.h"
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

namespace corvane {
namespace {

// Rectangles in these tests are in this grid, so one column is 1/96 of the width and 40 columns
// are about 42 %. A plane has 96 * 54 = 5184 samples.
constexpr int kW = 96, kH = 54;  // the analysis picture of a 16:9 source

// A picture of 4:4:4 planes at 8 or 16 bits; 16-bit values are written as
// the scaler writes a 10-bit source: the code stretched to 65535.
struct Picture {
  // 8 gives one byte a sample; any other depth is written as 10-bit codes in two bytes, so the
  // format under test must then have sample_bytes = 2.
  int bits = 8;
  std::vector<int> y, u, v;
  Picture(int luma, int cb, int cr, int depth = 8)
      : bits(depth), y(kW * kH, luma), u(kW * kH, cb), v(kW * kH, cr) {}
  // Both ranges are half-open, and nothing is clipped: callers must keep x1 <= kW and y1 <= kH.
  void fill(int x0, int y0, int x1, int y1, int luma, int cb, int cr) {
    for (int r = y0; r < y1; ++r)
      for (int c = x0; c < x1; ++c) y[r * kW + c] = luma, u[r * kW + c] = cb, v[r * kW + c] = cr;
  }
  // Planes follow one another as Y, Cb, Cr with no row padding, which is the layout add_frame is
  // given.
  std::string bytes() const {
    std::string out;
    for (const auto* plane : {&y, &u, &v})
      for (int s : *plane) {
        if (bits == 8) {
          out.push_back(static_cast<char>(s));
        } else {
          // 1023 maps to 65535 and 512 to 32800 (0x8020), stored low byte first as 0x20, 0x80.
          const int wide = static_cast<int>(std::lround(s * 65535.0 / 1023));
          out.push_back(static_cast<char>(wide & 0xff));
          out.push_back(static_cast<char>(wide >> 8));
        }
      }
    return out;
  }
};

// BT.709 limited-range 8-bit codes of R'G'B' in 0..1.
std::array<int, 3> bt709(double r, double g, double b) {
  // The inputs are already gamma-encoded. Luma spans 16 to 235 and chroma 128 +- 112: the divisors
  // are twice 1 - 0.0722 and twice 1 - 0.2126. Yellow (1, 1, 0) gives y = 0.9278 and the codes
  // 219, 16, 138.
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {static_cast<int>(std::lround(16 + 219 * y)), static_cast<int>(std::lround(128 + 224 * (b - y) / 1.8556)),
          static_cast<int>(std::lround(128 + 224 * (r - y) / 1.5748))};
}

Picture grey(int luma = 126) { return Picture(luma, 128, 128); }

// The source is 20 times the analysis picture in both directions, so the areas reported in source
// pixels can be worked out from columns and rows: 72 columns are 1440 pixels.
PictureFormat format_all() {
  PictureFormat f;
  f.width = kW;
  f.height = kH;
  f.source_width = 1920;
  f.source_height = 1080;
  f.options.levels = f.options.pse = f.options.active_picture = true;
  return f;
}

using Maker = std::function<Picture(int)>;

// `first` only picks which pictures the maker draws. The checks are new and are not told of it, so
// a part that begins at picture 75 still starts its own clock at zero.
PictureChecks run(const PictureFormat& format, const Maker& make, int frames, int first = 0) {
  PictureChecks checks(format);
  for (int k = first; k < first + frames; ++k) checks.add_frame(make(k).bytes());
  return checks;
}

// Light for `on` of every `period` pictures over the columns before `x1`.
Maker strobe(int period, int on, int x1, std::array<int, 3> light = {200, 128, 128}) {
  // Captured by value because the maker outlives this call. At 25 pictures a second a period of 5
  // is 5 Hz and a period of 12 about 2 Hz.
  return [=](int k) {
    Picture p = grey(30);  // dark, but not so dark that its edges read as bars
    if (k % period < on) p.fill(0, 0, x1, kH, light[0], light[1], light[2]);
    return p;
  };
}

Maker stripes(int luma_dark, int luma_light) {
  return [=](int) {
    Picture p = grey(luma_dark);
    // Two light columns in every four, beginning at column 1: 1-2, 5-6, up to 93-94. The outermost
    // column on either side stays dark.
    for (int x = 1; x < kW; x += 4) p.fill(x, 0, x + 2, kH, luma_light, 128, 128);
    return p;
  };
}

TEST(PictureChecks, EachFaultIsFoundAndItsCleanTwinRaisesNothing) {
  // Comes out as 48, 111, 204: luma close to the strobe's dark 30 but Cr far from neutral, so only
  // the red flash count should rise.
  const auto red = bt709(0.68, 0, 0);  // saturated red, too dim for a flash of luminance
  const auto yellow = bt709(1, 1, 0);
  std::mt19937 noise_seed(7);
  std::vector<Picture> noise;
  for (int i = 0; i < 4; ++i) {
    Picture p = grey();
    // Luma within 16 to 180 and neutral chroma keep the noise inside range and gamut, so a finding
    // here could only come from the flash, pattern or area analysis.
    for (int& s : p.y) s = std::uniform_int_distribution<int>(16, 180)(noise_seed);
    noise.push_back(p);
  }
  auto hdr = [](PictureFormat f) {
    f.transfer = "smpte2084";
    f.sample_bytes = 2;
    return f;
  };
  auto hlg = [](PictureFormat f) {
    f.transfer = "arib-std-b67";
    f.sample_bytes = 2;
    return f;
  };
  // Codes are 10-bit, with 512 as neutral chroma, so this maker only fits a format with two-byte
  // samples.
  auto hlg_strobe = [](int period, int on) {
    return [=](int k) {
      Picture p(120, 512, 512, 10);
      if (k % period < on) p.fill(0, 0, 40, kH, 700, 512, 512);  // about 0.4 and 176 cd/m²
      return p;
    };
  };
  // Changes the sample size but not the transfer, so the same 10-bit picture with code 1000 can be
  // judged as SDR here and as HDR through `hdr`.
  auto sdr16 = [](PictureFormat f) {
    f.sample_bytes = 2;
    return f;
  };
  auto full = [](PictureFormat f) {
    f.full_range = true;
    return f;
  };
  auto same = [](PictureFormat f) { return f; };
  // Each band is 10 of 54 rows, 18.5 % of the picture, far over the 1 % limit in the levels
  // record. The grey rows at top and bottom keep the bands from touching the edges.
  auto extremes = [](int high, int low) {
    return [=](int) {
      Picture p = grey();
      p.fill(0, 10, kW, 20, high, 128, 128);
      p.fill(0, 30, kW, 40, low, 128, 128);
      return p;
    };
  };
  auto hdr_picture = [](int code) {
    return [=](int) {
      Picture p(512, 512, 512, 10);
      p.fill(0, 10, kW, 30, code, 512, 512);
      return p;
    };
  };
  // The flags name both the figures that must be raised and the event types that must appear. Some
  // makers capture `yellow` and `noise` by reference, so those must outlive this table.
  const struct Case {
    const char* name;
    std::function<PictureFormat(PictureFormat)> format;
    Maker make;
    int frames;
    bool range, gamut, flash, red_flash, pattern;
    const char* bars;
  } cases[] = {
      {"5 Hz over 40 %", same, strobe(5, 2, 40), 50, false, false, true, false, false, "none"},
      {"2 Hz over 40 %", same, strobe(12, 6, 40), 50, false, false, false, false, false, "none"},
      {"5 Hz over 10 %", same, strobe(5, 2, 8), 50, false, false, false, false, false, "none"},
      {"red at 5 Hz", same, strobe(5, 2, 48, red), 50, false, false, false, true, false, "none"},
      {"red at 2 Hz", same, strobe(12, 6, 48, red), 50, false, false, false, false, false, "none"},
      {"super-white and super-black", same, extremes(250, 2), 10, true, true, false, false, false, "none"},
      {"nominal white and black", same, extremes(235, 16), 10, false, false, false, false, false, "none"},
      {"out-of-gamut colour",
       same,
       [](int) {
         Picture p = grey();
         // Each code alone is within its nominal range, but together they decode to negative red
         // and blue: blue is 0.502 - 0.928 = -0.43. Only the gamut check may react.
         p.fill(20, 10, 80, 40, 126, 16, 16);
         return p;
       },
       10, false, true, false, false, false, "none"},
      {"legal saturated colour",
       same,
       [&](int) {
         Picture p = grey();
         // Has the same Cb of 16 as the faulty colour above, made legal by its higher luma.
         // Rounding to 8 bits leaves blue about 0.001 below zero, which must not count.
         p.fill(20, 10, 80, 40, yellow[0], yellow[1], yellow[2]);
         return p;
       },
       10, false, false, false, false, false, "none"},
      {"pillarbox 4:3",
       same,
       [](int) {
         Picture p = grey(16);
         // 84 - 12 = 72 columns by 54 rows is exactly 4:3.
         p.fill(12, 0, 84, kH, 126, 128, 128);
         return p;
       },
       50, false, false, false, false, false, "pillarbox"},
      {"letterbox",
       same,
       [](int) {
         Picture p = grey(16);
         // Leaves 40 of 54 rows, an aspect of 96 / 40 = 2.4.
         p.fill(0, 7, kW, 47, 126, 128, 128);
         return p;
       },
       50, false, false, false, false, false, "letterbox"},
      {"dark but not black edges",
       same,
       [](int) {
         // Luma 30 against the 16 of the barred cases: a border that is merely dark has to stay
         // part of the picture.
         Picture p = grey(30);
         p.fill(12, 7, 84, 47, 126, 128, 128);
         return p;
       },
       50, false, false, false, false, false, "none"},
      {"stripes", same, stripes(30, 180), 25, false, false, false, false, true, "none"},
      {"noise", same, [&](int k) { return noise[k % 4]; }, 25, false, false, false, false, false, "none"},
      {"limited range read as such", same, extremes(252, 1), 10, true, true, false, false, false, "none"},
      {"full range", full, extremes(252, 1), 10, false, false, false, false, false, "none"},
      {"HLG at 5 Hz", hlg, hlg_strobe(5, 2), 50, false, false, true, false, false, "none"},
      {"HLG at 2 Hz", hlg, hlg_strobe(12, 6), 50, false, false, false, false, false, "none"},
      {"HDR read as SDR", sdr16, hdr_picture(1000), 10, true, true, false, false, false, "none"},
      {"HDR above SDR white", hdr, hdr_picture(1000), 10, false, false, false, false, false, "none"},
      {"HDR above its narrow range", hdr, hdr_picture(1023), 10, true, true, false, false, false, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PictureChecks checks = run(c.format(format_all()), c.make, c.frames);
    const Json levels = checks.levels(), pse = checks.pse(), area = checks.active_picture();
    EXPECT_EQ(levels["frames_out_of_range"].get<int>() > 0, c.range) << dump_json(levels);
    EXPECT_EQ(levels["frames_out_of_gamut"].get<int>() > 0, c.gamut) << dump_json(levels);
    // The mark is more than three in a second; three flashes would still pass.
    EXPECT_EQ(pse["max_flashes_per_s"].get<int>() > 3, c.flash) << dump_json(pse);
    EXPECT_EQ(pse["max_red_flashes_per_s"].get<int>() > 3, c.red_flash) << dump_json(pse);
    EXPECT_EQ(pse["pattern_count"].get<int>() > 0, c.pattern) << dump_json(pse);
    EXPECT_EQ(area["bars"], c.bars) << dump_json(area);
    std::set<std::string> types;
    // A set, since one fault may raise several events. Comparing whole sets also catches extra
    // types: bars that last throughout are the main area and must not raise an active_picture
    // event.
    for (const Json& e : checks.events()) types.insert(e["type"].get<std::string>());
    const std::set<std::string> expected = [&] {
      std::set<std::string> s;
      if (c.range) s.insert("out_of_range");
      if (c.gamut) s.insert("out_of_gamut");
      if (c.flash) s.insert("flash");
      if (c.red_flash) s.insert("red_flash");
      if (c.pattern) s.insert("pattern");
      return s;
    }();
    EXPECT_EQ(types, expected);
  }
}

TEST(PictureChecks, RecordsOfAStrobeAndABoxedPicture) {
  // 5 Hz, light for 2 of every 5 pictures at 25 fps: the first dark picture
  // is the first transition, so flashes land at 0.2, 0.4, ... 1.8 s.
  PictureFormat f = format_all();
  const Maker boxed_strobe = [base = strobe(5, 2, 40)](int k) {
    Picture p = base(k);
    p.fill(84, 0, kW, kH, 126, 128, 128);  // lit beside the strobe so that no column is a bar
    return p;
  };
  const PictureChecks checks = run(f, boxed_strobe, 50);
  // The 9 flashes split by whole second: 0.2 to 0.8 s gives 4, 1.0 to 1.8 s gives 5.
  EXPECT_EQ(dump_json(checks.pse()),
            R"({"display_white_nits": 200.0, "transfer": "sdr", "flash_count": 9, "red_flash_count": 0, )"
            R"("max_flashes_per_s": 5, "max_red_flashes_per_s": 0, "worst_second_t": 0.2, "pattern_count": 0, )"
            R"("flash_seconds": [[0, 4], [1, 5]], )"
            R"("note": "A screening check for flashing and regular patterns, not a certified test."})");
  // `flashes` is the 5 of the worst second, not the total of 9.
  EXPECT_EQ(dump_json(checks.events()),
            R"([{"type": "flash", "start": 0.2, "end": 1.8, "duration": 1.6, "preview_t": 0.24, "flashes": 5}])");

  // 2 s of a 4:3 picture in bars, then 3 s full frame with one black picture
  // between: the full frame is the main area, the boxed one an event.
  f.sample_aspect = 1.0;
  const PictureChecks boxed = run(
      f,
      [](int k) {
        Picture p = grey(16);
        // This black picture has no area of its own: it must neither add a change nor count
        // towards the share.
        if (k == 60) return p;
        p.fill(k < 60 ? 12 : 0, 0, k < 60 ? 84 : kW, kH, 126, 128, 128);
        return p;
      },
      135);
  // Pictures 61 to 134 are full frame, 74 of the 134 that are not black: 74 / 134 = 0.552.
  EXPECT_EQ(dump_json(boxed.active_picture()),
            R"({"frame_width": 1920, "frame_height": 1080, "width": 1920, "height": 1080, "aspect": 1.778, )"
            R"("share": 0.552, "bars": "none", "changes": 1})");
  // 60 boxed pictures at 25 fps are 2.4 s, and 72 columns by 20 are 1440 pixels.
  EXPECT_EQ(dump_json(boxed.events()),
            R"([{"type": "active_picture", "start": 0.0, "end": 2.4, "duration": 2.4, "preview_t": 0.04, )"
            R"("width": 1440, "height": 1080, "aspect": 1.333}])");
  const Json levels = boxed.levels();
  // The black 16 is 0 % and the grey 126 is (126 - 16) / 219 = 50.2 %. With nothing out of limits
  // the times are null, not zero.
  EXPECT_EQ(dump_json(levels),
            R"({"mode": "sdr", "range": "limited", "matrix": "bt709", "frames": 135, )"
            R"("worst_out_of_range_pct": 0.0, "worst_out_of_range_t": null, "worst_out_of_gamut_pct": 0.0, )"
            R"("worst_out_of_gamut_t": null, "frames_out_of_range": 0, "frames_out_of_gamut": 0, "first_t": null, )"
            R"("limit_pct": 1.0, "luma_min_pct": 0.0, "luma_max_pct": 50.2})");
}

TEST(PictureChecks, TwoOverlappingPartsMergeIntoTheSinglePass) {
  // 6 s at 25 fps: a bar at the bottom to 4 s, then full; out of range
  // from 2.48 s for a second; stripes from 2 s to 4 s; a 5 Hz strobe from
  // 3.5 s to 5.5 s. The seam is at 3 s, and the first part sees 2.5 s past it.
  const Maker programme = [](int k) {
    Picture p = grey(16);
    p.fill(0, 0, kW, k < 100 ? 47 : kH, 126, 128, 128);
    // 25 pictures, 13 before the seam at picture 75 and 12 after it, so a picture lost or counted
    // twice in the merge changes the total.
    if (k >= 62 && k < 87) p.fill(0, 17, kW, 22, 252, 128, 128);
    if (k >= 50 && k < 100)
      for (int x = 48; x < kW; x += 4) p.fill(x, 0, x + 2, kH / 2, 180, 128, 128);
    // Stops at row 47 so the bottom bar stays black under the flashes, and at column 40 so it does
    // not touch the stripes that begin at column 48.
    if (k >= 87 && k < 137 && k % 5 < 2) p.fill(0, 0, 40, 47, 235, 128, 128);
    return p;
  };
  PictureFormat f = format_all();
  const PictureChecks whole = run(f, programme, 150);
  // The first part sees 138 pictures, 5.52 s, but owns only the first 3 s; the rest overlaps the
  // second part.
  f.own_s = 3.0;
  const PictureChecks first = run(f, programme, 138);
  // The second part runs to the end of the programme, so it must not inherit the first part's
  // limit.
  f.own_s.reset();
  const PictureChecks second = run(f, programme, 75, 75);

  // The second list gives each part's start in programme seconds, in the same order as the parts;
  // 75 pictures / 25 fps = 3.0.
  const Json merged = merge_picture_facts({first.picture_part_facts(), second.picture_part_facts()}, {0.0, 3.0});
  EXPECT_EQ(dump_json(merged["levels"]), dump_json(whole.levels()));
  EXPECT_EQ(dump_json(merged["pse"]), dump_json(whole.pse()));
  EXPECT_EQ(dump_json(merged["active_picture"]), dump_json(whole.active_picture()));
  Json areas = Json::array();
  for (const Json& e : whole.events())
    if (e["type"] == "active_picture") areas.push_back(e);
  // The merged events are expected to hold the active_picture ones only, hence the filter on the
  // single pass.
  EXPECT_EQ(dump_json(merged["events"]), dump_json(areas));
  // Every finding is there to compare, not only absent in both.
  EXPECT_EQ(whole.levels()["frames_out_of_range"], 25);
  EXPECT_EQ(whole.pse()["pattern_count"], 1);
  EXPECT_GT(whole.pse()["max_flashes_per_s"].get<int>(), 3);
  EXPECT_EQ(whole.active_picture()["bars"], "letterbox");
  EXPECT_EQ(whole.active_picture()["changes"], 1);
}

TEST(PictureChecks, BadInputIsAClearError) {
  PictureFormat f = format_all();
  PictureChecks checks(f);
  EXPECT_EQ(checks.frame_bytes(), size_t{kW * kH * 3});
  try {
    checks.add_frame(std::string(100, '\0'));
    // Without this the test would pass when nothing is thrown.
    ADD_FAILURE() << "a short picture was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "picture checks: a picture of 100 bytes, expected 15552");
  }
  f.width = 0;
  EXPECT_THROW(PictureChecks{f}, std::invalid_argument);
  // An empty object has none of a part's facts and must be refused, not merged as a part without
  // findings.
  EXPECT_THROW(merge_picture_facts({Json::object()}, {0.0}), std::invalid_argument);
  // Nothing seen: figures that cannot be stated are null.
  const Json area = PictureChecks(format_all()).active_picture();
  // Null differs from "none", which states that pictures were seen and had no bars.
  EXPECT_EQ(area["bars"], nullptr);
  EXPECT_EQ(area["share"], nullptr);
}

}  // namespace
}  // namespace corvane
