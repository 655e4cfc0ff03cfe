// Whether a QC pass calls a file clean must follow what FFmpeg itself
// decoded: every kind of damage, on every machine. Each expectation is read
// from FFmpeg's own decode of the same file at test time.
#include "core/json.h"
#include "core/process.h"
#include "media/probe.h"
#include "media/qc.h"
#include "specs_and_rules/qc_report.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace corvane {
namespace {
namespace fs = std::filesystem;

const fs::path kFixtures = CORVANE_FIXTURE_DIR;

std::string fixture(const char* name) { return (kFixtures / name).string(); }

Json qc_command(const std::string& path) {
  const ProcessResult r = run_process({CORVANE_BINARY, "qc", path}, std::chrono::seconds(300));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return parse_json(r.out);
}

bool clean(const Json& qc) {
  return qc["analyzed"] == true && qc["decode_errors"] == 0 && qc["note"].is_null();
}

// FFmpeg's own decode of the picture and every sound stream, as the pass
// maps them: the error lines of the input's reader and decoders, repeats
// unfolded. The null output's own complaints are about timestamps the damage
// broke, not the input's reading.
struct Reference {
  int exit_status = 0;
  int error_lines = 0;
};
Reference reference_decode(const std::string& path) {
  const ProcessResult r = run_process({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "repeat+error", "-i", path,
                                       "-map", "0:V:0?", "-map", "0:a?", "-f", "null", "-"},
                                      std::chrono::seconds(300));
  Reference ref{r.exit_status, 0};
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && !line.starts_with("[null @")) ++ref.error_lines;
  return ref;
}

// The frames of each stream ffprobe decodes, in stream order.
std::string frame_counts(const std::string& path) {
  const ProcessResult r = run_process({"ffprobe", "-v", "quiet", "-count_frames", "-show_entries",
                                       "stream=nb_read_frames", "-of", "csv=p=0", path},
                                      std::chrono::seconds(300));
  return r.out;
}

int reported_errors(const Json& qc) {
  static const RE2 reported(R"(FFmpeg reported (\d+) decoding errors?)");
  int n = 0;
  if (qc["note"].is_string()) RE2::PartialMatch(qc["note"].get<std::string>(), reported, &n);
  return n;
}

// One row per kind of damage: what the note must say, and that the count of
// errors is FFmpeg's own.
TEST(DecodeTruth, EveryKindOfDamageIsNeverClean) {
  const struct {
    const char* file;
    const char* kind;
    const char* note;  // a part of it
  } cases[] = {
      {"damaged_cluster.mkv", "demuxer", "Decoding stopped at 5.00 s of 10.02 s for the picture (125 of 251 frames)."},
      {"damaged_middle_t1.mkv", "demuxer and H.264 decoder", "FFmpeg reported "},
      {"damaged_hevc.mp4", "HEVC decoder", "FFmpeg reported "},
      {"damaged_ac3.mp4", "AC-3 decoder", "FFmpeg reported "},
      {"damaged_mpeg2.ts", "MPEG-2 decoder", "FFmpeg reported "},
      {"error_flood.ts", "a decoder reporting thousands of lines", "FFmpeg reported "},
      {"truncated_index_front.mp4", "cut short of its index", "; the rest of the file was not checked."},
      {"stops_at_zero.mkv", "cut before its first frame", "Decoding stopped at 0.00 s of 4.02 s"},
      {"no_packets.mkv", "a picture track without a packet", "FFmpeg ended with an error (exit status 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.kind);
    const Json qc = qc_command(fixture(c.file));
    EXPECT_FALSE(clean(qc)) << qc;
    ASSERT_TRUE(qc["note"].is_string()) << qc;
    EXPECT_NE(qc["note"].get<std::string>().find(c.note), std::string::npos) << qc["note"];
    const Reference ref = reference_decode(fixture(c.file));
    EXPECT_EQ(reported_errors(qc), ref.error_lines) << qc["note"];
    // Each short stream, or the whole decode, and a failed exit count too.
    EXPECT_GE(qc["decode_errors"].get<int>(), ref.error_lines + (ref.exit_status != 0 ? 1 : 0));
  }
  EXPECT_GE(reference_decode(fixture("error_flood.ts")).error_lines, 1000);
}

// Clean transport streams list every stream twice (under the program and in
// the stream list), and Dolby audio carries side data: none of it adds a
// track, and each decodes clean, its sound tracks included.
TEST(DecodeTruth, CleanTransportStreamsAndDolbyAudioDecodeClean) {
  const struct {
    const char* file;
    size_t audio_tracks;
  } cases[] = {
      {"ts_one_audio.ts", 1},
      {"ts_three_audio.ts", 3},
      {"eac3.mp4", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(reference_decode(fixture(c.file)).error_lines, 0);
    const Json qc = qc_command(fixture(c.file));
    EXPECT_TRUE(clean(qc)) << qc;
    EXPECT_EQ(qc["has_audio"], true);
    EXPECT_EQ(qc["audio_peak_dbfs"].is_number(), true) << qc;
    // The picture and each sound track reached the end.
    ASSERT_EQ(qc["streams"].size(), 1 + c.audio_tracks) << qc["streams"];
    for (const Json& s : qc["streams"]) EXPECT_EQ(s["complete"], true) << s;
    if (c.audio_tracks > 1) {
      ASSERT_EQ(qc["audio_tracks"].size(), c.audio_tracks);
      for (const Json& t : qc["audio_tracks"]) EXPECT_EQ(t["silent"], false) << t;
    }
  }
}

// A sound track in a codec FFmpeg 5.1 has no decoder for (MPEG-H 3D audio)
// is named as not checked, never damage and never a pass; the picture and
// the other track are still checked.
TEST(DecodeTruth, AStreamWithoutADecoderIsNotCheckedAndTheOthersAre) {
  const Json qc = qc_command(fixture("no_decoder.mp4"));
  EXPECT_EQ(qc["analyzed"], true);
  EXPECT_EQ(qc["decode_errors"], 0);
  EXPECT_EQ(qc["note"], "Audio track 2 not checked: FFmpeg 5.1 cannot decode mpegh_3d_audio.");
  EXPECT_EQ(dump_json(qc["not_checked"]),
            R"([{"stream": 2, "type": "audio", "track": 2, "codec": "mpegh_3d_audio", )"
            R"("reason": "FFmpeg 5.1 cannot decode mpegh_3d_audio"}])");
  ASSERT_EQ(qc["streams"].size(), 2u);
  for (const Json& s : qc["streams"]) EXPECT_EQ(s["complete"], true) << s;
  EXPECT_TRUE(qc["audio_peak_dbfs"].is_number());

  Json properties = probe_file(fixture("no_decoder.mp4"));
  properties["qc"] = qc;
  const Json report = *signal_qc_report(properties);
  EXPECT_EQ(report["results"][0]["status"], "PASS");
  EXPECT_EQ(report["results"][0]["actual"], "decoded 2 s of 2 s, no errors");
  const Json& last = report["results"].back();
  EXPECT_EQ(last["status"], "INFO");
  EXPECT_EQ(last["label"], "Audio track 2");
  EXPECT_EQ(last["actual"], "not checked: FFmpeg 5.1 cannot decode mpegh_3d_audio");
  EXPECT_EQ(report["counts"]["INFO"], 1);
}

// When no stream is left that FFmpeg can decode, nothing was checked: no
// count reads 0 and no row passes.
TEST(DecodeTruth, AFileWithNothingFFmpegCanDecodeChecksNothing) {
  const fs::path wav = fs::path(testing::TempDir()) / "unknown_coding.wav";
  {
    // A quarter second of stereo at 48 kHz under a format tag (0x1234) no
    // decoder knows.
    const auto le = [](std::uint32_t v, int bytes) {
      std::string out;
      for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
      return out;
    };
    const std::string fmt = le(0x1234, 2) + le(2, 2) + le(48000, 4) + le(192000, 4) + le(4, 2) + le(16, 2);
    const std::string data(48000, '\0');
    const std::string body = "WAVEfmt " + le(16, 4) + fmt + "data" + le(static_cast<std::uint32_t>(data.size()), 4) + data;
    std::ofstream(wav, std::ios::binary) << "RIFF" << le(static_cast<std::uint32_t>(body.size()), 4) << body;
  }
  const Json qc = qc_command(wav.string());
  EXPECT_EQ(qc["analyzed"], true);
  EXPECT_EQ(qc["note"], "Audio track 1 not checked: FFmpeg 5.1 cannot decode its codec, which it does not know.");
  for (const char* key : {"black_segment_count", "freeze_segment_count", "silence_segment_count", "has_audio"})
    EXPECT_TRUE(qc[key].is_null()) << key;
  EXPECT_EQ(qc["streams"], Json::array());
  Json properties = probe_file(wav.string());
  properties["qc"] = qc;
  const Json report = *signal_qc_report(properties);
  ASSERT_EQ(report["results"].size(), 1u) << report;
  EXPECT_EQ(report["results"][0]["status"], "INFO");
  EXPECT_EQ(report["counts"]["PASS"], 0);
  fs::remove(wav);
}

// Text written over 512 and 4096 bytes at each tenth of a 10-second master,
// in Matroska and in MP4: wherever FFmpeg reports an error or loses a frame,
// the pass is never clean.
TEST(DecodeTruth, ADamageSweepIsNeverCalledClean) {
  const fs::path dir = fs::path(testing::TempDir()) / "damage_sweep";
  fs::create_directories(dir);
  struct Case {
    std::string path, base;
  };
  std::vector<Case> cases;
  for (const char* base : {"sweep_base.mkv", "sweep_base.mp4"}) {
    std::ifstream in(fixture(base), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const size_t length : {512u, 4096u})
      for (int tenth = 0; tenth < 10; ++tenth) {
        std::string damaged = bytes;
        const size_t at = bytes.size() * static_cast<size_t>(tenth) / 10;
        for (size_t i = 0; i < length && at + i < damaged.size(); ++i) damaged[at + i] = "corvane "[i % 8];
        const fs::path path = dir / (std::to_string(length) + "_" + std::to_string(tenth) + "_" + base);
        std::ofstream(path, std::ios::binary) << damaged;
        cases.push_back({path.string(), fixture(base)});
      }
  }
  const std::string clean_counts[] = {frame_counts(fixture("sweep_base.mkv")), frame_counts(fixture("sweep_base.mp4"))};
  int damaged_cases = 0;
  for (size_t first = 0; first < cases.size(); first += 4) {
    std::vector<std::future<std::string>> batch;
    for (size_t i = first; i < cases.size() && i < first + 4; ++i)
      batch.push_back(std::async(std::launch::async, [&c = cases[i], &clean_counts]() -> std::string {
        const bool mkv = c.base.ends_with(".mkv");
        const Reference ref = reference_decode(c.path);
        const bool lost = frame_counts(c.path) != clean_counts[mkv ? 0 : 1];
        if (ref.error_lines == 0 && ref.exit_status == 0 && !lost) return {};
        const Json qc = qc_command(c.path);
        return clean(qc) ? c.path + " is called clean: " + dump_json(qc) : "damaged";
      }));
    for (auto& f : batch) {
      const std::string said = f.get();
      if (said == "damaged") ++damaged_cases;
      else EXPECT_EQ(said, "");
    }
  }
  EXPECT_GE(damaged_cases, 20);  // most of the forty lose something
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane
