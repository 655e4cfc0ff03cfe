/*
 * Prints one spec as JSON, or groups the catalogue's rows by category and lists their ids in the
 * order of kCategories, not the map's alphabetical one.
 */
#include "sources/specs_command.h"

#include "core/json.h"
#include "sources/spec_library.h"

#include <iostream>
#include <map>
#include <set>

namespace corvane {

int specs_command(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::cout << dump_json(get_spec(args[0]), JsonStyle::Indented) << "\n";
    return 0;
  }
  const Json rows = list_library();
  std::set<std::string> distinct;
  // The transparent std::less<> lets find() below take a string_view key without building a
  // string.
  std::map<std::string, std::vector<std::string>, std::less<>> ids_by_category;
  for (const Json& row : rows) {
    const std::string& category = row["category"].get_ref<const std::string&>();
    distinct.insert(category);
    ids_by_category[category].push_back(row["id"].get<std::string>());
  }
  std::string out = std::to_string(rows.size()) + " specs across " + std::to_string(distinct.size()) +
                    " categories:\n\n";
  for (std::string_view category : kCategories) {
    auto it = ids_by_category.find(category);
    // A category with no rows has no map entry, so it prints "(0): " and `it` must not be
    // dereferenced.
    const size_t count = it == ids_by_category.end() ? 0 : it->second.size();
    out += "  " + std::string(category) + " (" + std::to_string(count) + "): ";
    if (count != 0) {
      for (size_t i = 0; i < it->second.size(); ++i) out += (i ? ", " : "") + it->second[i];
    }
    out += "\n";
  }
  std::cout << out;
  return 0;
}

}  // namespace corvane
