#include "app/validate.h"
#include "app/validate_internal.h"

#include "media/loudness.h"
#include "core/process.h"
#include "media/probe.h"
#include "media/qc.h"
#include "specs_and_rules/engine.h"
#include "specs_and_rules/spec.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iostream>
#include <exception>
#include <sstream>
#include <thread>
#include <utility>

namespace corvane {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kColor{{
    {"PASS", "\x1b[32m"},
    {"FAIL", "\x1b[31m"},
    {"WARN", "\x1b[33m"},
}};

constexpr std::string_view kUsage =
    "corvane validate: check a media file against one or more delivery specs.\n"
    "\n"
    "Probes the media file, measures its loudness, merges both into one\n"
    "properties record, runs each spec's checks against it and prints a\n"
    "plain-English PASS/FAIL/WARN report for every check.\n"
    "\n"
    "Specs address the loudness values as \"loudness.integrated_lufs\",\n"
    "\"loudness.true_peak_dbtp\" and \"loudness.lra\".\n"
    "\n"
    "Usage:\n"
    "  corvane validate master.mp4 specs/web-1080p25.json\n"
    "  corvane validate master.mov specs/*.json\n"
    "  corvane validate --no-loudness master.mov specs/prores-422-hq-master.json\n"
    "\n"
    "Flags, anywhere on the line: --json prints JSON instead of text;\n"
    "--no-loudness skips the loudness measurement; --no-color never colours\n"
    "the report (nor does a non-empty NO_COLOR variable).\n"
    "Exit status: 0 all PASS, 1 a WARN, 2 a FAIL; 1 also for errors, 2 for usage.\n";

size_t code_point_count(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Report texts carry values from the spec file and from the media file's own
// metadata; a control character among them (an escape sequence, a line feed)
// would act on the terminal or break the report's lines, so each one is shown
// as U+FFFD instead. One character stays one character, so bars keep their
// length.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c0 = c < 0x20 || c == 0x7F;
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c0 || c1) {
      out += "\ufffd";
      if (c1) ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

const std::string& text_of(const Json& report, const char* key) { return report.at(key).get_ref<const std::string&>(); }

}  // namespace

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

Json gather_properties(const std::string& file_path, Loudness loudness, Qc qc, std::stop_token stop,
                       ValidationProgress* progress) {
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
  if (loudness == Loudness::Measure)
    analyses.loudness.start([&file_path, token, on_progress = heard(Step::Loudness), done] {
      Json measured = measure_loudness(file_path, token, on_progress);
      done(Step::Loudness);
      return measured;
    });

  Json properties = probe_file(file_path);
  if (progress) {
    const Json& duration = member_or_null(properties, "duration_s");
    progress->probed(duration.is_number() ? std::optional(duration.get<double>()) : std::nullopt);
  }
  if (qc == Qc::Run) {
    const bool audio = has_audio(properties);
    analyses.qc.start([&file_path, audio, token, on_progress = heard(Step::Qc), done] {
      Json metrics = analyze_qc(file_path, audio, 900, token, on_progress);
      done(Step::Qc);
      return metrics;
    });
  }
  if (loudness == Loudness::Measure) properties["loudness"] = analyses.loudness.take();
  if (qc == Qc::Run) properties["qc"] = analyses.qc.take();
  if (token.stop_requested()) throw ProcessError(ProcessError::Kind::Cancelled, "cancelled");
  return properties;
}

std::string _paint(std::string_view status, std::string_view text, Colour colour) {
  if (colour == Colour::Off) return std::string(text);
  std::string out;
  for (const auto& [s, code] : kColor)
    if (s == status) out += code;
  out += text;
  out += kReset;
  return out;
}

void print_report(std::ostream& out, const Json& report, Colour colour) {
  const std::string& name = text_of(report, "spec_name");
  const std::string bar(std::max<size_t>(40, code_point_count(name) + 14), '=');
  out << bar << "\n";
  out << "  SPEC:   " << printable(name) << "\n";
  const Json& description = report.at("spec_description");
  if (description.is_string() ? !description.get_ref<const std::string&>().empty() : !description.is_null())
    out << "  " << printable(_fmt(description)) << "\n";
  out << bar << "\n";
  for (const auto& result : report.at("results")) {
    const std::string& status = text_of(result, "status");
    const std::string& message = text_of(result, "message");
    const std::string& label = text_of(result, "label");
    const std::string prefix = label + ": " + status + " \u2014 ";
    std::string body = message.starts_with(prefix) ? label + ": " + message.substr(prefix.size()) : message;
    out << "  " << _paint(status, "[" + status + "]", colour) << "  " << printable(body) << "\n";
  }
  out << bar << "\n";
  const Json& counts = report.at("counts");
  const std::string& overall = text_of(report, "overall");
  out << "  OVERALL: " << _paint(overall, overall, colour) << "   (" << counts.at("PASS").get<long long>()
      << " pass, " << counts.at("FAIL").get<long long>() << " fail, " << counts.at("WARN").get<long long>()
      << " warn)\n";
  out << bar << "\n\n";
}

Colour choose_colour(bool stdout_is_terminal, bool no_color_flag, const char* no_color_env) {
  const bool env_forbids = no_color_env != nullptr && *no_color_env != '\0';
  return stdout_is_terminal && !no_color_flag && !env_forbids ? Colour::On : Colour::Off;
}

int validate_command(const std::vector<std::string>& args) {
  bool no_loudness = false, json = false, no_color = false;
  std::vector<std::string> positional;
  for (const auto& arg : args) {
    if (!arg.starts_with("--")) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--no-loudness") no_loudness = true;
    else if (arg == "--json") json = true;
    else if (arg == "--no-color") no_color = true;
  }
  if (positional.size() < 2) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string& media = positional[0];

  Json properties;
  try {
    ValidationProgress progress(!no_loudness, false);
    const TerminalProgress shown(progress);
    properties = gather_properties(media, no_loudness ? Loudness::Skip : Loudness::Measure, Qc::Skip, {}, &progress);
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
    return 1;
  }

  Json reports = Json::array();
  for (size_t i = 1; i < positional.size(); ++i) {
    const std::string& spec_path = positional[i];
    Json spec;
    try {
      spec = read_spec_file(spec_path);
    } catch (const std::exception& e) {
      std::cerr << "ERROR reading spec " << spec_path << ": " << e.what() << "\n";
      return 1;
    }
    Json report;
    try {
      report = run_spec(spec, properties);
    } catch (const std::exception& e) {
      std::cerr << "ERROR evaluating spec " << spec_path << ": " << e.what() << "\n";
      return 1;
    }
    reports.push_back(std::move(report));
  }
  const std::string worst = overall_verdict(reports);

  std::ostringstream out;
  if (json) {
    Json document = Json::object();
    document["file"] = media;
    document["properties"] = std::move(properties);
    document["reports"] = std::move(reports);
    out << dump_json(document, JsonStyle::Indented) << "\n";
  } else {
    const Colour colour = choose_colour(isatty(STDOUT_FILENO) == 1, no_color, std::getenv("NO_COLOR"));
    out << "\nFILE: " << printable(media) << "\n\n";
    for (const auto& report : reports) print_report(out, report, colour);
  }
  std::cout << out.str() << std::flush;
  if (!std::cout) {
    // A report that never arrived (a full disk, a closed output) must not
    // pass for a verdict.
    std::cerr << "ERROR: could not write the report to standard output\n";
    return 1;
  }
  return worst == kFail ? 2 : worst == kWarn ? 1 : 0;
}

}  // namespace corvane
