/*
 * Turns an argument list into one validation request, runs it and prints the outcome. Control
 * moves through fixed stages: options and names are sorted out, each target is read into a list,
 * the request is filled from that list, and the shared pipeline runs it. The list keeps the order
 * in which targets are handed over, so a refusal that carries an index can be traced back to the
 * typed name. Output is built in memory and written in one go at the end, which leaves standard
 * output empty when an earlier stage fails. Text taken from specs or media passes through an
 * escaping helper before it joins the text report.
 */
#include "app/validate.h"
#include "app/validate_internal.h"

#include "core/files.h"
#include "core/numbers.h"
#include "core/text.h"
#include "history/certificate.h"
#include "media/audio_layout.h"
#include "media/segments.h"
#include "sources/presets.h"
#include "sources/spec_library.h"
#include "specs_and_rules/engine.h"
#include "specs_and_rules/spec.h"
#include "validation/progress.h"
#include "validation/validation.h"

#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <utility>

namespace corvane {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Searched in order by paint(). A status that is not listed adds no colour code, so a new status
// prints uncoloured until it gets a row here.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kColor{{
    {"PASS", "\x1b[32m"},
    {"FAIL", "\x1b[31m"},
    {"WARN", "\x1b[33m"},
}};

// Goes to standard output for --help and to standard error after a usage mistake. An option added
// to the parser needs an entry here and in kOptions, since neither is derived from the other.
constexpr std::string_view kUsage =
    "corvane validate: check a media file against one or more delivery specs.\n"
    "\n"
    "Probes the media file, measures its loudness, merges both into one\n"
    "properties record, runs each spec's checks against it and prints a\n"
    "plain-English PASS/FAIL/WARN report for every check, with the fix for\n"
    "each FAIL and WARN.\n"
    "\n"
    "Specs address the loudness values as \"loudness.integrated_lufs\",\n"
    "\"loudness.true_peak_dbtp\" and \"loudness.lra\".\n"
    "\n"
    "Usage:\n"
    "  corvane validate master.mp4 specs/web-1080p25.json\n"
    "  corvane validate master.mov specs/*.json\n"
    "  corvane validate --no-loudness master.mov specs/prores-422-hq-master.json\n"
    "  corvane validate --qc master.mxf ebu-r128-2026\n"
    "  corvane validate master.mp4 --compose resolution=uhd-2k-hd,platform=youtube\n"
    "  corvane validate --layout 5.1+2.0 master.mxf ebu-r128-2026\n"
    "\n"
    "A SPEC is named in one of three ways:\n"
    "  - the path of a spec file (JSON); a file wins over a library id of the\n"
    "    same name, and the report says so;\n"
    "  - the id of a library spec, such as ebu-r128-2026 (`corvane specs`\n"
    "    lists them);\n"
    "  - a composed target, --compose resolution=ID,platform=ID[,width=W,\n"
    "    height=H,loudness_target=L] (width and height for resolution=custom;\n"
    "    loudness_target in LUFS). --compose may be given several times.\n"
    "Every spec is read before any analysis starts, so a mistyped name fails\n"
    "at once.\n"
    "\n"
    "Flags, anywhere on the line: --json prints JSON instead of text;\n"
    "--no-loudness skips the loudness measurement; --qc also decodes the whole\n"
    "file for black, frozen and silent passages, clipping and decoding damage,\n"
    "reported first as \"Signal QC\"; with it, a spec that checks legal levels,\n"
    "flashing, interlace, bars in the picture or the sound of each track (phase,\n"
    "dual mono, silent channels, DC offset, LFE) adds those analyses to the same\n"
    "decode and their findings to Signal QC; --verbose adds each finding's explanation\n"
    "under its fix; --no-color never colours the report (nor does a non-empty\n"
    "NO_COLOR variable); --layout LAYOUT names the programmes the discrete\n"
    "audio tracks carry, groups of 1.0, 2.0, 5.1 or 7.1 joined by + in track\n"
    "order (5.1+2.0: tracks 1-6 a 5.1 mix, tracks 7-8 a stereo one; without it\n"
    "they are recognised by their titles and sound, and a spec's own\n"
    "\"audio_layout\" counts); each programme is measured on its own as\n"
    "\"loudness.programmes.N\"; --segments N cuts the QC pass into N segments\n"
    "decoded at once (default: by cores); --qc-from MERGED.json takes the QC,\n"
    "and the loudness where it fits, from segments decoded elsewhere and merged\n"
    "with `corvane qc merge` (implies --qc); --qc-checks LIST adds analyses\n"
    "to the QC pass beyond those the targets check: levels, pse, interlace,\n"
    "active_picture, audio_checks, hdr or all (implies --qc); --help prints\n"
    "this text. Any other flag is refused;\n"
    "after -- every argument is the media file or a spec, whatever it starts with.\n"
    "Exit status: 0 all PASS, 1 a WARN, 2 a FAIL; 1 also for errors, 2 for usage.\n";

// Every option the command knows; anything else that starts with "--" is a
// mistake, never silently a run without what was asked.
const std::vector<std::string> kOptions = {"--no-loudness", "--json",    "--no-color", "--qc",     "--verbose",
                                           "--help",        "--compose", "--layout",   "--segments", "--qc-from",
                                           "--qc-checks"};

// The short hint printed under errors about a target's name, where the whole usage text would bury
// the error line.
constexpr std::string_view kHowToNameSpecs =
    "A spec is named by the path of a spec file, by the id of a library spec\n"
    "(`corvane specs` lists them), or as a composed target with\n"
    "--compose resolution=ID,platform=ID. `corvane validate --help` says more.\n";

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 are those that start a
// character. An "é" is stored as C3 A9: C3 counts, A9 does not, so the result is 1.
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
    // Covers tab and line feed as well as escape, and DEL (7F), which lies outside the low range.
    const bool c0 = c < 0x20 || c == 0x7F;
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c0 || c1) {
      out += "\ufffd";
      // Steps over the second byte of the pair; otherwise it would be copied alone after the
      // replacement and leave a stray continuation byte.
      if (c1) ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Gives a reference into the report, not a copy, so the report must outlive it. Throws when the
// key is absent or its value is not a string, which makes such members mandatory for print_report.
const std::string& text_of(const Json& report, const char* key) { return report.at(key).get_ref<const std::string&>(); }

}  // namespace

namespace {

// Under a result line, indented to its body: what a missing value should
// have been, and for a FAIL or WARN its fix (and the reason, when asked).
void print_details(std::ostream& out, const Json& result, Explanations explanations) {
  // Ten spaces: the two before the tag, six for a tag such as "[FAIL]" and the two after it, so
  // details start in the same column as the message.
  constexpr std::string_view indent = "          ";
  const Json& status = member_or_null(result, "status");
  // Skipped checks leave here too, because they are stored with the status PASS.
  if (status == kPass) return;
  const Json& expected = member_or_null(result, "expected");
  // An expected value equal to the required one is left out, as is one that is not a string.
  if (expected.is_string() && expected != member_or_null(result, "required"))
    out << indent << "Expected: " << printable(expected.get_ref<const std::string&>()) << "\n";
  // Other statuses, INFO for one, can show an expected value but get no fix and no reason.
  if (status != kFail && status != kWarn) return;
  if (const Json& fix = member_or_null(result, "fix"); fix.is_string())
    out << indent << "Fix: " << printable(fix.get_ref<const std::string&>()) << "\n";
  const Json& why = member_or_null(result, "explanation");
  if (explanations == Explanations::Show && why.is_string())
    out << indent << "Why: " << printable(why.get_ref<const std::string&>()) << "\n";
}

}  // namespace

// Status and text are separate so that a tag can differ from the status that colours it. With
// colour on, "FAIL" and "[FAIL]" give the red code, "[FAIL]", then the reset; with colour off the
// text comes back with no escape bytes added.
std::string paint(std::string_view status, std::string_view text, Colour colour) {
  if (colour == Colour::Off) return std::string(text);
  std::string out;
  for (const auto& [s, code] : kColor)
    if (s == status) out += code;
  out += text;
  out += kReset;
  return out;
}

void print_report(std::ostream& out, const Json& report, Colour colour, Explanations explanations) {
  const std::string& name = text_of(report, "spec_name");
  // At least 40 wide, otherwise the name's characters plus 14: a name of 20 gives 40, a name of 30
  // gives 44. Counting characters and not bytes keeps the bar from growing too long for accented
  // names.
  const std::string bar(std::max<size_t>(40, code_point_count(name) + 14), '=');
  out << bar << "\n";
  out << "  SPEC:   " << printable(name) << "\n";
  // An empty string and a null both drop the line. A description of another type is still shown,
  // through format_value.
  const Json& description = report.at("spec_description");
  if (description.is_string() ? !description.get_ref<const std::string&>().empty() : !description.is_null())
    out << "  " << printable(format_value(description)) << "\n";
  out << bar << "\n";
  for (const auto& result : report.at("results")) {
    const std::string& status = text_of(result, "status");
    const std::string& message = text_of(result, "message");
    const std::string& label = text_of(result, "label");
    // The message may already open with label and status, which the coloured tag repeats. "Codec:
    // FAIL — found x" is cut to "Codec: found x"; a message without exactly this opening is
    // printed whole.
    const std::string prefix = label + ": " + status + " \u2014 ";
    std::string body = message.starts_with(prefix) ? label + ": " + message.substr(prefix.size()) : message;
    // A skipped check is stored as a PASS, but nothing was measured: it
    // reads uncoloured, as INFO does.
    if (is_not_checked(result))
      out << "  " << paint("", "[NOT CHECKED]", colour) << "  " << printable(body) << "\n";
    else
      out << "  " << paint(status, "[" + status + "]", colour) << "  " << printable(body) << "\n";
    print_details(out, result, explanations);
  }
  out << bar << "\n";
  const Json counts = report_counts(report);
  const std::string& overall = text_of(report, "overall");
  out << "  OVERALL: " << paint(overall, overall, colour) << "   (" << counts.at("PASS").get<long long>() << " pass, "
      << counts.at("FAIL").get<long long>() << " fail, " << counts.at("WARN").get<long long>() << " warn";
  // Tests the count as well as naming it, so a zero adds nothing to the line.
  if (const auto not_checked = counts.at("NOT_CHECKED").get<long long>()) out << ", " << not_checked << " not checked";
  out << ")\n";
  out << bar << "\n\n";
}

// Decides from its arguments alone and reads no environment itself. The variable may be null, as
// getenv returns for an unset one, and an empty value counts as unset.
Colour choose_colour(bool stdout_is_terminal, bool no_color_flag, const char* no_color_env) {
  const bool env_forbids = no_color_env != nullptr && *no_color_env != '\0';
  return stdout_is_terminal && !no_color_flag && !env_forbids ? Colour::On : Colour::Off;
}

namespace {

// One target of the command line, read before any tool runs.
struct NamedSpec {
  // Used in error messages, so a composed target carries its "--compose ..." text here in place of
  // a path or id.
  std::string name;  // as typed
  Json spec;
  std::optional<std::string> note;  // how an ambiguous name was read
};

// A name that exists as a file is that spec file, whatever the library
// holds; only a name that is no file is looked up as a library id.
NamedSpec read_named_spec(const std::string& name) {
  const auto st = stat_file(name);
  // errno must be read straight after stat_file, before another call can change it. Only "no such
  // file" and "not a directory" count as absence; a file that cannot be examined for another
  // reason, such as permissions, goes on to read_spec_file and is not swapped for a library spec.
  const bool no_file = !st && (errno == ENOENT || errno == ENOTDIR);
  if (no_file && !name.empty()) {
    // A null means the library has no such id. The name then falls through to read_spec_file, and
    // the caller turns whatever that throws into the error message.
    if (Json spec = get_spec(name); !spec.is_null()) return {name, std::move(spec), std::nullopt};
  }
  NamedSpec named{name, read_spec_file(name), std::nullopt};
  if (is_library_id(name))
    named.note = "'" + name + "' names both a file here and a library spec; the file " + name +
                 " was used. Give the path as ./" + name + " to say so, or move the file to use the library spec.";
  return named;
}

// The record `corvane qc merge` wrote, or null with why it is none.
Json read_merged_segments(const std::string& path, std::string& why) {
  // Failures are reported by a null result with the reason in `why`, not by an exception; `why` is
  // left untouched on success.
  const std::optional<std::string> text = read_whole_file(path);
  if (!text) {
    why = "cannot read the file";
    return nullptr;
  }
  Json merged;
  try {
    merged = parse_json(*text);
  } catch (const std::exception&) {
    why = "not JSON";
    return nullptr;
  }
  // Checks the kind and that "qc" and "file" are objects, no deeper. What those two objects hold
  // is not examined here.
  if (!merged.is_object() || member_or_null(merged, "kind") != "corvane-segments-merged" ||
      !member_or_null(merged, "qc").is_object() || !member_or_null(merged, "file").is_object()) {
    why = "not a record of `corvane qc merge`";
    return nullptr;
  }
  return merged;
}

}  // namespace

// Apart from --help, which prints and returns as soon as it is reached, nothing goes to standard
// output before the final write. Mistakes in the arguments return 2; a target that cannot be read
// or a run that fails returns 1.
int validate_command(const std::vector<std::string>& args) {
  bool no_loudness = false, json = false, no_color = false, qc = false, verbose = false;
  std::vector<std::string> positional;
  std::vector<std::string> composed;
  std::string layout, qc_from;
  // Replaced whole by each --qc-checks, so when the option is repeated the last list counts and
  // the lists are not joined.
  QcOptions qc_checks;
  // Zero stands for "not given", which no accepted --segments value can be, since those start at
  // 1.
  int segments = 0;
  // An index and not a range loop, because options written as two words take their value by
  // advancing it.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only a double dash marks an option; an argument with a single dash is taken as the media
    // file or a spec.
    if (!arg.starts_with("--")) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "--no-loudness") no_loudness = true;
    else if (arg == "--json") json = true;
    else if (arg == "--no-color") no_color = true;
    else if (arg == "--qc") qc = true;
    else if (arg == "--verbose") verbose = true;
    else if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg.starts_with("--compose=")) {
      // Ten is the length of "--compose=". The other options written with an equals sign cut their
      // own prefix length in the same way, so renaming one means changing its number.
      composed.push_back(arg.substr(10));
    } else if (arg == "--compose") {
      if (i + 1 == args.size()) {
        std::cerr << "ERROR: --compose needs a value: resolution=ID,platform=ID\n" << kHowToNameSpecs;
        return 2;
      }
      // The next argument is the value whatever it starts with, and the index moves past it so
      // that it is not read again as an option or a name.
      composed.push_back(args[++i]);
    } else if (arg == "--segments" || arg.starts_with("--segments=")) {
      // "--segments 4" and "--segments=4" both yield "4". A missing value yields nothing and so
      // ends in the same error as a bad number.
      const std::optional<std::string> v =
          arg == "--segments" ? (i + 1 < args.size() ? std::optional(args[++i]) : std::nullopt) : arg.substr(11);
      const auto n = v ? parse_int_text(*v) : std::nullopt;
      if (!n || *n < 1 || *n > kMaxSegments) {
        std::cerr << "ERROR: --segments wants a number from 1 to " << kMaxSegments << "\n";
        return 2;
      }
      // Narrowed only after the range test, so the cast sees nothing outside 1 to kMaxSegments.
      segments = static_cast<int>(*n);
    } else if (arg == "--qc-from" || arg.starts_with("--qc-from=")) {
      if (arg == "--qc-from" && i + 1 == args.size()) {
        std::cerr << "ERROR: --qc-from needs the merged record of `corvane qc merge`\n";
        return 2;
      }
      qc_from = arg == "--qc-from" ? args[++i] : arg.substr(10);
      qc = true;
    } else if (arg == "--qc-checks" || arg.starts_with("--qc-checks=")) {
      if (arg == "--qc-checks" && i + 1 == args.size()) {
        std::cerr << "ERROR: --qc-checks needs a list, such as levels,pse or all\n";
        return 2;
      }
      try {
        qc_checks = parse_qc_checks(arg == "--qc-checks" ? args[++i] : arg.substr(12));
      } catch (const ValueError& e) {
        std::cerr << "ERROR in --qc-checks: " << printable(e.what()) << "\n";
        return 2;
      }
      qc = true;
    } else if (arg == "--layout" || arg.starts_with("--layout=")) {
      if (arg == "--layout" && i + 1 == args.size()) {
        std::cerr << "ERROR: --layout needs a value, such as 5.1+2.0\n";
        return 2;
      }
      layout = arg == "--layout" ? args[++i] : arg.substr(9);
      // Parsed here only to refuse a bad layout early; the parsed form is dropped and the request
      // carries the text as typed.
      if (std::string why; !parse_audio_layout(layout, why)) {
        std::cerr << "ERROR in --layout: " << printable(why) << "\n";
        return 2;
      }
    } else {
      // Cut at the equals sign so that the value does not spoil the comparison: "--segmets=4" is
      // looked up as "--segmets", one edit from "--segments". Without an equals sign the whole
      // argument is used.
      const std::string name = arg.substr(0, arg.find('='));
      std::cerr << "ERROR: unknown option " << printable(arg);
      if (auto meant = one_edit_away(name, kOptions)) std::cerr << ": did you mean " << *meant << "?";
      std::cerr << "\n\n" << kUsage;
      return 2;
    }
  }
  // A media file alone is enough only when --compose supplies a target. With no media file the
  // usage text is printed even if targets were composed.
  if (positional.empty() || (positional.size() < 2 && composed.empty())) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string& media = positional[0];

  // Every target is read before any tool starts: a mistyped name costs a
  // moment, not a decode of the whole file.
  std::vector<NamedSpec> specs;
  for (size_t i = 1; i < positional.size(); ++i) {
    const std::string& spec_path = positional[i];
    try {
      specs.push_back(read_named_spec(spec_path));
    } catch (const std::exception& e) {
      std::cerr << "ERROR reading spec " << spec_path << ": " << e.what() << "\n";
      // Looks at the file again to tell a name that matches nothing from a file that exists but
      // could not be used; only the first gets a suggestion and the naming hint.
      const auto st = stat_file(spec_path);
      if (!st && (errno == ENOENT || errno == ENOTDIR)) {
        std::cerr << "No file of that name, and no library spec has that id";
        if (auto meant = library_id_suggestion(spec_path, library_ids()))
          std::cerr << ": did you mean " << *meant << "?\n";
        else
          std::cerr << ".\n";
        std::cerr << kHowToNameSpecs;
      }
      return 1;
    }
  }
  // Composed targets follow the named ones, wherever --compose stood on the line.
  for (const std::string& text : composed) {
    std::string error;
    // Text that does not parse is a usage error (2), while a well-formed request that compose_spec
    // rejects is a failure (1).
    const auto request = parse_compose(text, error);
    if (!request) {
      std::cerr << "ERROR in --compose " << text << ": " << error << "\n" << kHowToNameSpecs;
      return 2;
    }
    try {
      specs.push_back({"--compose " + text, compose_spec(*request), std::nullopt});
    } catch (const std::exception& e) {
      std::cerr << "ERROR in --compose " << text << ": " << e.what() << "\n";
      return 1;
    }
  }

  ValidationRequest request;
  request.path = media;
  request.path_is = ValidationRequest::PathIs::Typed;
  request.with_loudness = !no_loudness;
  request.with_qc = qc;
  request.audio_layout = layout;
  request.qc_segments = segments;
  request.qc_checks = qc_checks;
  // Read after the targets and before the run, so a bad record also costs no decoding.
  if (!qc_from.empty()) {
    std::string why;
    request.qc_from = read_merged_segments(qc_from, why);
    if (request.qc_from.is_null()) {
      std::cerr << "ERROR in --qc-from " << printable(qc_from) << ": " << why << "\n";
      return 2;
    }
  }
  // Copies each spec in list order. Keep the two lists parallel: the SpecRefused handler below
  // uses the pipeline's index to find the typed name in `specs`.
  for (const NamedSpec& named : specs) request.specs.push_back(named.spec);
  Json result;
  try {
    // Declared inside the try block so that both progress objects are gone before a handler prints
    // its error or the report is written. The display is declared second and so destroyed first,
    // while the progress it was given still exists.
    ValidationProgress progress(!no_loudness, qc);
    const TerminalProgress shown(progress);
    result = validate(request, saved_specs_dir(), {}, &progress);
  } catch (const SpecRefused& e) {
    std::cerr << "ERROR evaluating spec " << specs.at(e.index).name << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
    return 1;
  }
  // Copied out, since it is still needed for the exit status after the output has been built.
  const std::string worst = result["verdict"].get<std::string>();
  Json& properties = result["properties"];
  Json& reports = result["reports"];

  std::ostringstream out;
  if (json) {
    Json document = Json::object();
    document["file"] = media;
    // Moved, not copied, as nothing reads these two members again on the JSON path.
    document["properties"] = std::move(properties);
    document["reports"] = std::move(reports);
    out << dump_json(document, JsonStyle::Indented) << "\n";
  } else {
    const Colour colour = choose_colour(isatty(STDOUT_FILENO) == 1, no_color, std::getenv("NO_COLOR"));
    out << "\nFILE: " << printable(media) << "\n\n";
    bool noted = false;
    // Blank lines are added only after a section that printed something, hence the `noted` flag.
    for (const NamedSpec& named : specs)
      if (named.note) {
        out << "NOTE: " << printable(*named.note) << "\n";
        noted = true;
      }
    if (noted) out << "\n";
    if (const auto readings = reading_note_rows(properties); !readings.empty()) {
      out << "How the file was read:\n";
      for (const auto& [label, note] : readings) out << "  " << printable(label) << ": " << printable(note) << "\n";
      out << "\n";
    }
    for (const auto& report : reports)
      print_report(out, report, colour, verbose ? Explanations::Show : Explanations::Hide);
  }
  // The flush has to come before the stream is tested: text still held in a buffer would hide a
  // failed write.
  std::cout << out.str() << std::flush;
  if (!std::cout) {
    // A report that never arrived (a full disk, a closed output) must not
    // pass for a verdict.
    std::cerr << "ERROR: could not write the report to standard output\n";
    return 1;
  }
  // Verdicts other than FAIL and WARN end in 0.
  return worst == kFail ? 2 : worst == kWarn ? 1 : 0;
}

}  // namespace corvane
