#include "validation/gather.h"

#include "core/errors.h"
#include "core/process.h"
#include "media/loudness.h"
#include "media/probe.h"
#include "media/qc.h"
#include "media/qc_segments.h"
#include "media/segments.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

namespace corvane {
namespace {

// One tool run on a thread of its own; its value or its error.
struct Analysis {
  Json value;
  std::exception_ptr error;
  std::thread thread;

  template <class F>
  void start(F work) {
    thread = std::thread([this, work = std::move(work)] {
      try {
        value = work();
      } catch (...) {
        error = std::current_exception();
      }
    });
  }
  Json take() {
    if (thread.joinable()) thread.join();
    if (error) std::rethrow_exception(error);
    return std::move(value);
  }
};

// Stops and joins every analysis still running when the gathering ends,
// whichever way it ends: no tool outlives the call that started it.
struct Analyses {
  std::stop_source stop;
  Analysis loudness, qc;
  ~Analyses() {
    stop.request_stop();
    for (Analysis* a : {&loudness, &qc})
      if (a->thread.joinable()) a->thread.join();
  }
};

bool has_audio(const Json& properties) {
  const Json& audio = member_or_null(properties, "audio");
  return !audio.is_null() && !audio.empty();
}

}  // namespace

SpecLayouts spec_layouts(const std::string& requested, const std::vector<Json>& specs) {
  SpecLayouts out{{requested}, {}};
  for (const Json& spec : specs) {
    const Json& own = member_or_null(spec, "audio_layout");
    size_t at = 0;
    if (requested.empty() && own.is_string() && !own.get_ref<const std::string&>().empty()) {
      const auto found = std::find(out.layouts.begin(), out.layouts.end(), own.get<std::string>());
      at = static_cast<size_t>(found - out.layouts.begin());
      if (found == out.layouts.end()) out.layouts.push_back(own.get<std::string>());
    }
    out.of_spec.push_back(at);
  }
  return out;
}

namespace {

// The group (or track) of most channels, the first of those: what a
// surround delivery looks for, wherever the file lays it (a UK master
// carries its stereo on tracks 1-2 and its 5.1 on 3-8).
void put_widest(Json& audio, const Json& groups, const char* channels_key, const char* layout_key) {
  const Json* widest = nullptr;
  for (const Json& g : groups) {
    const Json& n = member_or_null(g, channels_key);
    if (!n.is_number_integer()) continue;
    if (!widest || n.get<std::int64_t>() > (*widest)[channels_key].get<std::int64_t>()) widest = &g;
  }
  audio["widest_programme_channels"] = widest ? (*widest)[channels_key] : Json();
  audio["widest_programme_layout"] = widest ? member_or_null(*widest, layout_key) : Json();
}

void put_loudness(Json& properties, const LayoutLoudness& measured) {
  properties["loudness"] = measured.record;
  if (!measured.note.empty()) {
    if (!properties["reading_notes"].is_object()) properties["reading_notes"] = Json::object();
    properties["reading_notes"]["loudness.programme"] = measured.note;
  }
  Json& audio = properties["audio"];
  if (!audio.is_object()) return;
  const Json& programmes = member_or_null(measured.record, "programmes");
  if (programmes.is_array() && !programmes.empty()) {
    audio["programme_channels"] = programmes[0]["channels"];
    audio["programme_layout"] = programmes[0]["layout"];
    put_widest(audio, programmes, "channels", "layout");
  }
}

}  // namespace

Json gather_properties(const std::string& file_path, Loudness loudness, Qc qc, std::stop_token stop,
                       ValidationProgress* progress, const std::vector<std::string>& audio_layouts,
                       std::vector<Json>* per_layout, const QcSegments& segments, const QcOptions& qc_options) {
  const bool merged = segments.merged.is_object();
  if (merged && member_or_null(segments.merged, "file") != file_identity(file_path))
    throw ValueError("The QC record was made of another file than " + file_path +
                         " (its size, signature or contents differ).",
                     code::kSegmentsDiffer);
  std::vector<LayoutLoudness> layouts;
  Analyses analyses;
  const std::stop_callback forward(stop, [&] { analyses.stop.request_stop(); });
  const std::stop_token token = analyses.stop.get_token();
  const auto heard = [progress](Step decode) -> DecodeProgress {
    if (!progress) return {};
    return [progress, decode](double seconds) { progress->decoded(decode, seconds); };
  };
  const auto done = [progress](Step step) {
    if (progress) progress->finished(step);
  };
  // The merged record's loudness was grouped as recognised: it stands for
  // a measurement asked the same way.
  const bool recognised = audio_layouts.empty() || (audio_layouts.size() == 1 && audio_layouts[0].empty());
  const bool measured_elsewhere =
      merged && recognised && member_or_null(segments.merged, "loudness").is_object();
  if (loudness == Loudness::Measure && measured_elsewhere) {
    const Json& note = member_or_null(segments.merged, "loudness_note");
    layouts = {LayoutLoudness{segments.merged["loudness"], note.is_string() ? note.get<std::string>() : ""}};
    done(Step::Loudness);
  } else if (loudness == Loudness::Measure) {
    // The sound of a few cores decodes as fast whole as in parts.
    const int cores = usable_cores();
    const int count = segments.count > 0 ? segments.count : cores >= 4 ? cores : 1;
    analyses.loudness.start([&file_path, &audio_layouts, &layouts, token, on_progress = heard(Step::Loudness), done,
                             count] {
      // Audio FFmpeg cannot decode is a finding about the file, not a failed
      // validation: its loudness checks show why their values are missing.
      layouts = measure_loudness_layouts(file_path, audio_layouts, token, on_progress, Undecodable::Report, count);
      done(Step::Loudness);
      return Json();
    });
  }

  Json properties = probe_file(file_path);
  if (progress) {
    const Json& duration = member_or_null(properties, "duration_s");
    progress->probed(duration.is_number() ? std::optional(duration.get<double>()) : std::nullopt);
  }
  if (qc == Qc::Run && merged) {
    analyses.qc.start([&segments, done] {
      done(Step::Qc);
      return member_or_null(segments.merged, "qc");
    });
  } else if (qc == Qc::Run) {
    const bool audio = has_audio(properties);
    // A copy: the loudness lands in `properties` while the pass runs.
    analyses.qc.start([&file_path, probed = properties, audio, token, on_progress = heard(Step::Qc), done,
                       count = segments.count, qc_options] {
      Json metrics = analyze_qc_segments(file_path, probed, audio, count, 900, token, on_progress, qc_options);
      done(Step::Qc);
      return metrics;
    });
  }
  // Without a measurement the programme is the first stream, as probed.
  if (Json& audio = properties["audio"]; audio.is_object()) {
    audio["programme_channels"] = member_or_null(audio, "channels");
    audio["programme_layout"] = member_or_null(audio, "channel_layout");
    put_widest(audio, member_or_null(properties, "audio_tracks"), "channels", "channel_layout");
  }
  if (loudness == Loudness::Measure) {
    analyses.loudness.take();
    put_loudness(properties, layouts.front());
  }
  if (qc == Qc::Run) properties["qc"] = analyses.qc.take();
  if (token.stop_requested()) throw ProcessError(ProcessError::Kind::Cancelled, "cancelled");
  if (per_layout) {
    // The same record grouped as each further layout says, from the one
    // decode.
    per_layout->clear();
    for (size_t l = 0; l < std::max<size_t>(audio_layouts.size(), 1); ++l) {
      Json grouped = properties;
      if (loudness == Loudness::Measure) put_loudness(grouped, layouts[l]);
      per_layout->push_back(std::move(grouped));
    }
  }
  return properties;
}

}  // namespace corvane
