/*
 * Turns the bytes of a spec document into a Json value, or refuses them with a SpecReadError that
 * says why. read_spec_file loads a file and hands its bytes to parse_spec_text, which tests the
 * raw text first, then parses it, then tests the shape of the result. is_usable_spec applies the
 * same shape rules to a document already parsed and answers only yes or no, so a rule changed in
 * one must be changed in the other. Both share qc_options_problem, whose text serves one as a
 * message and the other as a plain refusal.
 */
#include "specs_and_rules/spec.h"

#include "core/text.h"
#include "media/audio_layout.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace corvane {
namespace {

std::string too_large_message() {
  return "the file is larger than " + std::to_string(kMaxSpecBytes / (1024 * 1024)) +
         " MiB, far more than any spec document needs";
}

// Closes the file on every way out of read_spec_file, throws included. unique_ptr skips its
// deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// What is wrong with a spec's `qc_options`, or nothing. A display white
// beyond PQ's 10000 cd/m2 peak is no display, and at 0 or below no flash
// could be measured against it.
std::optional<std::string> qc_options_problem(const Json& options) {
  if (!options.is_object())
    return "\"qc_options\" is " + json_kind_name(options) + ", not an object such as {\"hdr\": true}";
  if (auto it = options.find("hdr"); it != options.end() && !it->is_boolean())
    return "\"qc_options.hdr\" is " + json_kind_name(*it) + ", not true or false";
  if (auto it = options.find("display_white_nits"); it != options.end()) {
    if (!it->is_number())
      return "\"qc_options.display_white_nits\" is " + json_kind_name(*it) + ", not a number of cd/m\u00b2";
    const double nits = it->get<double>();
    // Written as a negated range so that a NaN, which fails every comparison, is refused too;
    // 10000 itself passes and 0 does not.
    if (!(nits > 0 && nits <= kMaxDisplayWhiteNits))
      return "\"qc_options.display_white_nits\" is " + dump_json(*it) +
             ", not a display white above 0 and at most 10000 cd/m\u00b2";
  }
  return std::nullopt;
}

}  // namespace

bool is_usable_spec(const Json& doc) {
  // Must come first: the lookups below rely on an object.
  if (!doc.is_object()) return false;
  if (auto it = doc.find("checks"); it != doc.end() && !it->is_array()) return false;
  if (auto it = doc.find("name"); it != doc.end() && !it->is_string()) return false;
  if (auto it = doc.find("audio_layout"); it != doc.end()) {
    std::string why;
    if (!it->is_string() || !parse_audio_layout(it->get_ref<const std::string&>(), why)) return false;
  }
  // A returned problem makes the condition true, so any message at all means unusable.
  if (auto it = doc.find("qc_options"); it != doc.end() && qc_options_problem(*it)) return false;
  return true;
}

Json parse_spec_text(std::string_view bytes) {
  if (bytes.size() > kMaxSpecBytes) throw SpecReadError(too_large_message());
  if (bytes.empty()) throw SpecReadError("the file is empty");
  // The cast keeps a byte such as 0xFF from being sign-extended where char is signed, which would
  // print more than two digits and overrun the message's form.
  if (const size_t bad = first_invalid_utf8(bytes); bad != std::string_view::npos) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(bytes[bad]));
    throw SpecReadError("not UTF-8 text: invalid byte " + std::string(hex) + " at offset " + std::to_string(bad));
  }
  // Measured on the raw text, so a document nested too deeply is refused before the parser builds
  // it.
  if (nesting_exceeds(bytes, kMaxSpecDepth))
    throw SpecReadError("lists and objects are nested more than " + std::to_string(kMaxSpecDepth) + " levels deep");
  Json doc;
  try {
    doc = parse_json(bytes);
  } catch (const std::exception& e) {
    throw SpecReadError(std::string("not valid JSON: ") + e.what());
  }
  // A number the document states must be the number the checks use.
  if (const auto big = first_inexact_integer(bytes))
    throw SpecReadError("the integer " + std::string(big->text) + " at byte offset " + std::to_string(big->offset) +
                        " is outside the 64-bit range");
  if (!doc.is_object())
    throw SpecReadError("not a spec document: the top level is " + json_kind_name(doc) + ", not an object");
  if (auto it = doc.find("checks"); it != doc.end() && !it->is_array())
    throw SpecReadError("not a spec document: \"checks\" is " + json_kind_name(*it) + ", not a list");
  if (auto it = doc.find("name"); it != doc.end() && !it->is_string())
    throw SpecReadError("not a spec document: \"name\" is " + json_kind_name(*it) + ", not text");
  if (auto it = doc.find("audio_layout"); it != doc.end()) {
    if (!it->is_string())
      throw SpecReadError("not a spec document: \"audio_layout\" is " + json_kind_name(*it) + ", not text such as \"5.1+2.0\"");
    std::string why;
    // The layout parser's own explanation becomes the whole message.
    if (!parse_audio_layout(it->get_ref<const std::string&>(), why)) throw SpecReadError(why);
  }
  if (auto it = doc.find("qc_options"); it != doc.end())
    if (auto problem = qc_options_problem(*it)) throw SpecReadError("not a spec document: " + *problem);
  return doc;
}

Json read_spec_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw_os_error<SpecReadError>("cannot open the file", errno);
  // Read at most one byte past the limit: enough to refuse a huge file (or an
  // endless device) without holding it in memory.
  std::string bytes;
  char buf[65536];
  while (true) {
    const size_t n = std::fread(buf, 1, sizeof buf, file.get());
    bytes.append(buf, n);
    if (bytes.size() > kMaxSpecBytes) throw SpecReadError(too_large_message());
    // A short read means the end or an error, told apart after the loop. A file of exactly 16 MiB
    // fills the buffer 256 times, then reads 0 bytes and is accepted.
    if (n < sizeof buf) break;
  }
  // Without this, a read that failed midway would be parsed as if the file ended there.
  if (std::ferror(file.get())) throw_os_error<SpecReadError>("cannot read the file", errno);
  return parse_spec_text(bytes);
}

}  // namespace corvane
