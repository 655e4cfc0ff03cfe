#include "specs_and_rules/spec.h"

#include "core/text.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace corvane {

bool is_usable_spec(const Json& doc) {
  if (!doc.is_object()) return false;
  if (auto it = doc.find("checks"); it != doc.end() && !it->is_array()) return false;
  if (auto it = doc.find("name"); it != doc.end() && !it->is_string()) return false;
  return true;
}

Json parse_spec_text(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) throw SpecReadError("not UTF-8 text");
  Json doc;
  try {
    doc = parse_json(bytes);
  } catch (const std::exception& e) {
    throw SpecReadError(std::string("not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) throw SpecReadError("not a spec document: the top level must be a JSON object");
  if (auto it = doc.find("checks"); it != doc.end() && !it->is_array())
    throw SpecReadError("not a spec document: \"checks\" must be a list");
  if (auto it = doc.find("name"); it != doc.end() && !it->is_string())
    throw SpecReadError("not a spec document: \"name\" must be text");
  return doc;
}

Json read_spec_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SpecReadError(std::string("cannot open: ") + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw SpecReadError(std::string("cannot read: ") + std::strerror(errno));
  return parse_spec_text(buf.str());
}

}  // namespace corvane
