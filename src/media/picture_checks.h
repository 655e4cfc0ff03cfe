// The picture analyses of a QC pass: legal range and gamut (EBU R 103),
// flashing and regular patterns (after ITU-R BT.1702), and the active
// picture inside bars baked into it.
//
// A PictureChecks is fed the pass's small copy of every picture, one after
// another, as raw planar Y'CbCr 4:4:4: 8-bit samples, or 16-bit
// little-endian ones holding a 10- or 12-bit source scaled to 16 bits (read
// as normalised to 65535 full scale). The levels and transfer are the
// file's own: nothing converted them. It keeps O(picture) state whatever
// the programme's length: per-block flash trackers, one picture's
// luminance, bounded lists of areas and events.
//
// Levels: per picture, the share of pixels whose luma, and of those whose
// R'G'B' (any component, with black 0.0 and nominal white 1.0), lie outside
// -5 % .. 105 % (SDR) or the BT.2100 narrow range (HDR: PQ, HLG, or asked
// for). A picture over 1 % is out; runs of such pictures (gaps under 0.5 s
// joined) are the "out_of_range" and "out_of_gamut" events.
//
// Flashing: luminance in cd/m² per pixel from lookup tables (BT.1886 on the
// SDR display white, the PQ EOTF, HLG on a 1000 cd/m² display), read on
// every other pixel of every other row and averaged over 8x8-pixel blocks. Each block tracks its running extreme since the
// last opposing change; a change of at least 20 cd/m² with the darker side
// under 160 cd/m² is a transition. The picture makes a transition when the
// blocks in a completed transition of one direction cover a quarter of the
// screen, and two opposing ones are a flash. Red flashes are the same on
// (R - G - B) x 320 of linear light for blocks that are saturated red
// (R/(R+G+B) >= 0.8) on one side. More than three flashes in a second
// (fps pictures from any flash) is a finding. A regular pattern is a
// quarter of the screen (a quadrant or the centre) holding more than five
// evenly spaced light-dark stripe pairs of even levels; lasting 0.5 s it is
// a "pattern" event.
//
// Active picture: the rows and columns whose luma stays at or below black +
// 2 % are bars, at the edges only; an all-black picture is skipped. An area
// held 2 s is steady; the one held longest is the main area, every other
// steady one an "active_picture" event.
//
// A segment's pass sets `own_s`: pictures at or after it still feed the
// events, but not the counts and figures, except that the one-second flash
// windows starting before it count whole. picture_part_facts() holds what
// merge_picture_facts needs to give the records of one pass over the whole.
//
// Failure: the constructor throws std::invalid_argument for a picture size
// or rate it cannot work with, add_frame for bytes of another size than
// frame_bytes(); merge_picture_facts throws std::invalid_argument for parts
// that are no facts of this module.
//
// Thread-safety: one object is fed by one thread at a time; the merge is
// pure.
#pragma once

#include "core/json.h"
#include "media/qc.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr double kOutOfLevelsLimitPct = 1.0;
inline constexpr int kFlashesPerSecondLimit = 3;
inline constexpr size_t kFlashSecondsCap = 600;

struct PictureFormat {
  int width = 0, height = 0;                // of the analysis picture
  int sample_bytes = 1;                     // 1: yuv444p, 2: yuv444p16le
  int source_width = 0, source_height = 0;  // the file's own picture; 0: the analysis size
  double sample_aspect = 1.0;               // the file's SAR
  double fps = 25;
  double start_s = 0;          // time of the first picture
  bool full_range = false;     // color_range pc, or a yuvj* pixel format
  std::string matrix;          // the probe's matrix_coefficients; empty: by height
  std::string transfer;        // the probe's color_transfer
  QcOptions options;
  std::optional<double> own_s;  // a segment's own span ends here
};

class PictureChecks {
 public:
  explicit PictureChecks(const PictureFormat& format);

  size_t frame_bytes() const { return frame_bytes_; }
  void add_frame(std::string_view bytes);

  // The records of the analyses switched on (null for one that is off).
  Json levels() const;
  Json pse() const;
  Json active_picture() const;
  // Every new event type's events, the earliest `cap_per_type` of each,
  // sorted by start (stable in the order of the types above).
  Json events(size_t cap_per_type = kQcEventCap) const;

  Json picture_part_facts() const;

 private:
  struct Run {  // pictures with a finding, gaps under the list's join gap
    int64_t first = -1, last = -1;
    double worst = 0;
  };
  struct RunList {
    RunList(const char* t, double gap_s, double shortest_s, bool worst)
        : type(t), join_gap_s(gap_s), min_s(shortest_s), with_worst(worst) {}
    const char* type;
    double join_gap_s, min_s;
    bool with_worst;
    std::vector<Json> events;  // the earliest
    int64_t count = 0;         // events starting in the own span
    bool from_start = false;   // one starts at the first picture
    bool across_own = false;   // one of the own span goes on past it
    std::optional<Run> open;
  };
  struct Tracker {  // one block's signal since its last opposing change
    float ref = 0, peak = 0;  // the extreme it left, and the one it is heading for
    bool ref_red = false, peak_red = false;
    int8_t dir = 0;
    bool done = false;  // this change is already a transition
  };
  struct FlashCounter {
    explicit FlashCounter(const char* t) : type(t) {}
    const char* type;
    int8_t last_dir = 0;
    bool half = false;              // one transition of a pair seen
    std::vector<int64_t> recent;    // flashes of the last second
    std::vector<int> recent_count;  // flashes in the second starting at each
    int64_t flashes = 0;            // own
    int max_per_s = 0;
    int64_t worst_first = -1;
    std::vector<double> times;  // own flashes of the first whole seconds that have any
    int64_t time_seconds = 0, last_second = INT64_MIN;
    std::vector<Json> events;
    int64_t event_first = -1, event_last = -1;
    int event_most = 0;
  };
  struct Rect {  // in source pixels
    int x = 0, y = 0, w = 0, h = 0;
    auto operator<=>(const Rect&) const = default;
  };
  struct AreaRun {  // consecutive analysed pictures with one active area
    Rect rect;
    int64_t first = 0, last = 0;
    int64_t frames = 0, own_frames = 0;
    bool crossing = false;  // goes on past the own span
  };
  struct AreaEdge {
    Rect rect;
    bool steady = false;
    double start = 0, end = 0;
    bool first = false;  // the part's first run
  };
  struct AreaStats {
    int64_t steady_own_frames = 0;  // steady runs, the part's first aside
    int64_t all_own_frames = 0;
    int64_t runs = 0;
    std::vector<std::pair<double, double>> kept;  // the earliest steady runs
  };
  struct AreaState {
    int64_t analysed = 0;  // own pictures that are not black
    std::optional<AreaRun> current;
    bool passed_own = false;
    // The part's first run may go on from the part before, so it is left
    // to the merge to judge.
    bool first_done = false;
    std::optional<AreaEdge> first;
    int64_t first_own_frames = 0;
    std::optional<AreaEdge> boundary;
    std::map<Rect, AreaStats> areas;
  };

  double time_of(int64_t index) const;
  bool own(int64_t index) const;
  template <class T>
  void analyse(const T* y, const T* cb, const T* cr);
  template <class T>
  void measure_levels(const T* y, const T* cb, const T* cr);
  template <class T>
  void measure_luminance(const T* y, const T* cb, const T* cr);
  template <class T>
  void measure_active(const T* y);
  void track_flashes();
  void count_flash(FlashCounter& c);
  void close_window(FlashCounter& c) const;
  void finish_flash_event(FlashCounter& c) const;
  FlashCounter finished(FlashCounter c) const;
  bool detect_pattern() const;
  void note_run(RunList& list, bool hit, double share);
  void close_run(RunList& list) const;
  RunList finished(RunList list) const;
  void close_area(AreaState& s, const AreaRun& run) const;

  PictureFormat f_;
  size_t frame_bytes_ = 0, pixels_ = 0;
  int64_t index_ = 0, own_frames_ = 0;
  std::vector<uint16_t> samples16_;
  bool hdr_ = false;
  std::string matrix_name_, transfer_name_;

  // Y'CbCr to black 0.0, white 1.0 and chroma -0.5..0.5: v * scale + offset.
  float y_scale_ = 0, y_offset_ = 0, c_scale_ = 0, c_offset_ = 0;
  float kr_ = 0, kb_ = 0, kg_ = 0;  // the matrix
  float lo_ = 0, hi_ = 0;           // legal luma and R'G'B'
  float wr_ = 0, wg_ = 0, wb_ = 0;  // luminance weights of linear light
  int bar_code_ = 0;                // highest luma code of a bar
  int luma_lo_code_ = 0, luma_hi_code_ = 0;

  int64_t frames_range_ = 0, frames_gamut_ = 0;
  double worst_range_ = 0, worst_gamut_ = 0;
  int64_t worst_range_at_ = -1, worst_gamut_at_ = -1, first_out_at_ = -1;
  float luma_min_ = 0, luma_max_ = 0;
  bool luma_seen_ = false;
  double range_share_ = 0, gamut_share_ = 0;  // of the picture just measured
  float frame_luma_min_ = 0, frame_luma_max_ = 0;
  RunList range_runs_{"out_of_range", 0.5, 0, true};
  RunList gamut_runs_{"out_of_gamut", 0.5, 0, true};

  std::vector<float> lut_;        // a component's code, in steps of the table, to linear light
  std::vector<float> hlg_ootf_;   // HLG scene luminance to the OOTF's gain
  float red_unit_ = 1;            // linear light taken as 1.0 by the red measure
  std::vector<int32_t> part_y_, part_r_, part_gu_, part_gv_, part_b_;  // per code, in the table's steps
  int code_shift_ = 0;
  int lum_w_ = 0, lum_h_ = 0;
  std::vector<float> luminance_;  // cd/m² of the current picture, every other pixel and row
  int blocks_x_ = 0, blocks_y_ = 0;
  std::vector<float> block_l_, block_r_, block_gb_, block_weight_;
  std::vector<Tracker> light_, red_;
  FlashCounter flash_{"flash"}, red_flash_{"red_flash"};
  RunList pattern_runs_{"pattern", 0, 0.5, false};

  std::vector<int> row_max_, col_max_;
  AreaState area_;
};

// The records of one pass over the whole, from the facts of consecutive
// parts and each part's start in the file: {"levels", "pse",
// "active_picture", "events"}, the last the active-area events against the
// whole's main area (all of them), which replace the parts' own.
Json merge_picture_facts(const std::vector<Json>& parts, const std::vector<double>& offsets);

}  // namespace corvane
