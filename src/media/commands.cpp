#include "media/commands.h"

#include "core/json.h"
#include "core/terminal_line.h"
#include "media/loudness.h"
#include "media/probe.h"
#include "media/qc.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <iostream>

namespace corvane {
namespace {

int run_diagnostic(const char* name, const std::vector<std::string>& args,
                   const std::function<Json(const std::string&)>& produce) {
  if (args.size() != 1) {
    std::cerr << "usage: corvane " << name << " MEDIA\n";
    return 2;
  }
  try {
    std::cout << dump_json(produce(args[0]), JsonStyle::Indented) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
    return 1;
  }
}

// On a terminal the pass shows how far it has got: it decodes the whole
// file, which takes minutes for an HD master and longer than real time in 4K.
Json qc_with_progress_line(const std::string& path) {
  TerminalLine line(stderr);
  if (!line.active()) return analyze_qc(path);
  std::optional<double> duration;
  try {
    const Json properties = probe_file(path);
    const Json& d = member_or_null(properties, "duration_s");
    if (d.is_number() && d.get<double>() > 0) duration = d.get<double>();
  } catch (const std::exception&) {
    // The pass itself reports what is wrong with the file.
  }
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto drawn = started - std::chrono::seconds(1);
  return analyze_qc(path, true, 900, {}, [&](double decoded_s) {
    const auto now = Clock::now();
    if (now - drawn < std::chrono::milliseconds(200)) return;
    drawn = now;
    const double elapsed = std::chrono::duration<double>(now - started).count();
    const double fraction = duration ? std::min(decoded_s / *duration, 0.99) : 0.0;
    std::optional<double> eta;
    if (fraction > 0.01) eta = elapsed * (1 - fraction) / fraction;
    line.show(progress_text("QC", fraction, elapsed, eta));
  });
}

}  // namespace

int probe_command(const std::vector<std::string>& args) { return run_diagnostic("probe", args, probe_file); }

int loudness_command(const std::vector<std::string>& args) {
  return run_diagnostic("loudness", args, [](const std::string& path) { return measure_loudness(path); });
}

int qc_command(const std::vector<std::string>& args) { return run_diagnostic("qc", args, qc_with_progress_line); }

}  // namespace corvane
