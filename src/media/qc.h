// Signal QC.
//
// analyze_qc decodes picture and sound once with FFmpeg's black, freeze and
// silence detectors and its audio statistics, and turns the log into the
// `QcMetrics` record: counts and durations that specs put thresholds on, the
// highest audio peak with a clipping flag, and up to 60 timecoded events.
// It measures; whether a black run fails a delivery is the spec's decision.
//
// A pass over a damaged file is never reported as clean. FFmpeg tags every
// line of its log with its own level, and every error-level line of the
// demuxer, a decoder or the file's reads is damage (a short reviewed list of
// lines that clean files print aside); `decode_errors` (the last key of the
// kind the record always had) counts them, plus one for the whole decode, or
// for each stream, that ended more than a second (and 0.5 %) short of the
// duration declared for it, plus one when the tool itself ended with an
// error. A stream is complete when its decoded frames (against its declared
// frame count, or its rate) or samples (against its sample rate) reach its
// declared duration; one that decoded nothing is never complete. `note` then
// says what happened and where, as in "Decoding stopped at 14.96 s of 40.00
// s; the rest of the file was not checked. FFmpeg reported 3 decoding
// errors, the first near 14.90 s." or "Decoding stopped at 4.98 s of 10.02 s
// for the picture (125 of 250 frames)." The place of an error is the decode
// position last reported before it (while the picture still moves, the
// picture's own, from its frame count and rate), so it can be early by the
// part of the file decoded in 20 ms. After it come `decoded_s`, the position
// the decode reached (0.0 when it never reported one; the earliest end of a
// stream that stopped short), `declared_s`, the duration the input declares
// (null when it declares none, or only an estimate from the bit rate),
// `streams` (per picture and audio stream: `stream`, `type`, `track`,
// `decoded_s`, `declared_s`, `complete`, the last two null when unknown) and
// `not_checked` (streams FFmpeg has no decoder for: `stream`, `type`,
// `track`, `codec`, `reason`, such as "FFmpeg 5.1 cannot decode
// mpegh_3d_audio"; the note says "Stream 1 not checked: ..."). Such a stream
// is not damage: the pass leaves it out and checks the others.
//
// The streams come from the probe record: its picture (never cover art) and
// every audio track, each mapped by its index. The log is read as it comes,
// and only the detectors' lines are kept, so a decoder that reports
// damage without end costs no memory.
//
// Freeze and silence events carry `end` and `duration` after `preview_t`
// when the detector logged the event's end (an event that runs to the end
// of the input may have none). Black frames are identical frames as well:
// a freeze lying wholly inside a black segment is that segment, so it is
// neither listed nor counted as a freeze.
//
// The pass has no fixed time limit: a 2-hour 4K master decodes for hours.
// It is stopped when its position stalls, or when it passes its upper bound
// of `timeout` seconds plus 20 times the media time (see DecodeWatch); the
// note then reads "QC pass failed: command /usr/bin/ffmpeg stalled: no progress for
// 120 seconds at 754.2 s of 7200.0 s" or "... timed out after N seconds ...".
//
// Failure: analyze_qc does not fail its caller. It reports a missing tool, a
// failed run (stalled, past its bound, tool not startable) or an unreadable file
// (a special file included) in `note` with `analyzed` false. The one
// exception: when `stop` is requested, it lets the ProcessError of kind
// Cancelled through, so that a cancelled analysis never looks like a result.
//
// Thread-safety: no state; every call starts its own child process.
#pragma once

#include "core/json.h"
#include "media/decode_progress.h"

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr double kBlackMinDur = 0.1;
inline constexpr double kBlackPicTh = 0.98;
inline constexpr double kFreezeMinDur = 2.0;
inline constexpr double kFreezeNoise = 0.001;
inline constexpr int kSilenceThDb = -60;
inline constexpr double kSilenceMinDur = 2.0;
inline constexpr double kClipDbfs = -0.1;

inline constexpr int kQcEventCap = 60;
// A picture analysis's event shows its first frame whole, a frame in.
inline constexpr double kPicturePreviewLead = 0.04;

// The analyses a pass runs beyond the black, freeze and silence detectors
// and the audio statistics, which always run. Each is asked for by the
// targets that check it, so a pass costs what its targets need. A record
// made with any of them on carries them under `options`, and the record of
// each one that ran (`levels`, `pse`, `interlace`, `active_picture`,
// `audio_checks`) after it.
struct QcOptions {
  bool levels = false;              // legal range and gamut of every picture
  bool pse = false;                 // flashing and regular patterns
  bool interlace = false;           // combing and field order against the declared scan
  bool active_picture = false;      // bars baked into the picture
  bool audio_checks = false;        // phase, dual mono, silent channels, DC offset, LFE band
  bool hdr = false;                 // judge levels as HDR even when the transfer is not tagged PQ or HLG
  double display_white_nits = 200;  // the SDR display white the flash luminance is read against

  bool any() const { return levels || pse || interlace || active_picture || audio_checks; }
  bool picture() const { return levels || pse || active_picture; }  // the analysis branch of the picture
  // Adds what `other` asks for: its analyses and HDR (the display white
  // stays this one's).
  QcOptions& operator|=(const QcOptions& other);
};

// The analyses named in `list`, comma-separated: "levels", "pse",
// "interlace", "active_picture", "audio_checks", or "all"; "hdr" judges the
// levels as HDR. ValueError (code "bad_qc_checks") names a word it does not
// know.
QcOptions parse_qc_checks(std::string_view list);
// The words of parse_qc_checks that `options` switch on, in that order
// ("levels", ..., "audio_checks", then "hdr"); never "all".
std::vector<std::string> qc_check_names(const QcOptions& options);

// "blackdetect=d=0.1:pic_th=0.98,freezedetect=n=0.001:d=2.0"
std::string qc_video_chain();
// "silencedetect=n=-60dB:d=2.0,astats=metadata=1:reset=0"
std::string qc_audio_chain();

// `on_progress`, when given, hears the decoded position as the pass goes.
// This form probes the file first for its streams; when the probe fails, the
// pass lets FFmpeg pick one picture and one sound stream.
Json analyze_qc(const std::string& file_path, bool has_audio = true, int timeout = 900, std::stop_token stop = {},
                DecodeProgress on_progress = {}, const QcOptions& options = {});

// The same over the streams of `properties`, the file's probe record.
Json analyze_qc(const std::string& file_path, const Json& properties, bool has_audio, int timeout = 900,
                std::stop_token stop = {}, DecodeProgress on_progress = {}, const QcOptions& options = {});

}  // namespace corvane
