// Run comparison: which checks were fixed, which regressed, which came or
// went between an earlier and a later run.
#include "history/history.h"
#include "history/history_internal.h"

#include <string>

namespace corvane {
namespace {

// The text a key is built from: text as it is, a number in its decimal
// form, anything else in its JSON form.
std::string key_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // A null gives the empty text, so a result without a "field" is still keyed, under its spec and
  // an empty second part.
  if (v.is_null()) return std::string();
  // Caught before dump_json, so a boolean is keyed by these capitalised words and not by JSON's
  // own "true" and "false".
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return format_float(v.get<double>());
  return dump_json(v);
}

// The id wins over the name, so a spec renamed between two runs still matches itself. An id that
// is missing or not truthy falls through to the name, then to the fixed word.
std::string spec_key(const Json& report) {
  if (const Json& id = member_or_null(report, "id"); is_truthy(id)) return key_text(id);
  if (const Json& name = member_or_null(report, "spec_name"); is_truthy(name)) return key_text(name);
  return "spec";
}

Json run_header(const Json& run) {
  Json header = Json::object();
  for (const char* key : {"id", "ts", "file_name", "verdict"}) header[key] = member_or_null(run, key);
  return header;
}

}  // namespace

// Indexes a run's results by spec key and field, so that two runs can be compared check by check.
// Reports or results of the wrong shape are passed over, and input that is not an array gives an
// empty map.
std::map<CheckKey, Json> flatten_checks(const Json& reports) {
  std::map<CheckKey, Json> entries;
  if (!reports.is_array()) return entries;
  for (const Json& report : reports) {
    if (!report.is_object()) continue;
    const std::string key = spec_key(report);
    auto name = report.find("spec_name");
    const Json spec = name == report.end() ? Json(key) : *name;
    const Json& results = member_or_null(report, "results");
    if (!results.is_array()) continue;
    for (const Json& result : results) {
      if (!result.is_object()) continue;
      Json entry = Json::object();
      entry["spec"] = spec;
      // Each field is written even when the result lacks it, as null; diff_runs looks these keys
      // up in const entries, where they must exist.
      for (const char* field : {"label", "field", "status", "required", "actual", "fix"})
        entry[field] = member_or_null(result, field);
      CheckKey check_key{key, key_text(entry["field"])};
      // When spec key and field repeat within a run, the later result replaces the earlier one.
      entries[std::move(check_key)] = std::move(entry);
    }
  }
  return entries;
}

// Equality is tested first, so FAIL to FAIL is "unchanged". A status outside PASS, WARN and FAIL,
// or null, ends as "changed": null to PASS, for instance.
std::string classify(const Json& before, const Json& after) {
  if (before == after) return "unchanged";
  const bool was_bad = before == "FAIL" || before == "WARN";
  const bool is_bad = after == "FAIL" || after == "WARN";
  if (was_bad && after == "PASS") return "fixed";
  if (before == "PASS" && is_bad) return "regressed";
  if (before == "FAIL" && after == "WARN") return "improved";
  if (before == "WARN" && after == "FAIL") return "worsened";
  return "changed";
}

Json diff_runs(std::int64_t run_a, std::int64_t run_b, const std::filesystem::path& db) {
  const Json a = get_run(run_a, db);
  const Json b = get_run(run_b, db);
  if (a.is_null() || b.is_null()) return nullptr;

  const auto before = flatten_checks(member_or_null(a, "reports"));
  const auto after = flatten_checks(member_or_null(b, "reports"));

  // `entry` is the later run's check (the earlier one's when removed);
  // `earlier` is the earlier run's, null when the check was added.
  auto change = [](const Json& entry, const Json* earlier, Json from, Json to, std::string kind, Json fix) {
    Json c = Json::object();
    c["spec"] = entry["spec"];
    c["label"] = entry["label"];
    c["field"] = entry["field"];
    c["from"] = std::move(from);
    c["to"] = std::move(to);
    c["kind"] = std::move(kind);
    c["required"] = entry["required"];
    c["actual"] = entry["actual"];
    c["fix"] = std::move(fix);
    // Null also when the earlier check had no such text, so only `kind` tells an added check for
    // certain.
    c["actual_before"] = earlier ? member_or_null(*earlier, "actual") : Json();
    c["required_before"] = earlier ? member_or_null(*earlier, "required") : Json();
    return c;
  };

  // Both maps are ordered by check key; walking them together gives the
  // union in order without building it.
  Json changes = Json::array();
  auto ia = before.begin();
  auto ib = after.begin();
  while (ia != before.end() || ib != after.end()) {
    // The end tests come before the key comparison, so a finished side is never dereferenced. With
    // before {A, B} and after {B, C}, A is removed, B compared and C added.
    if (ib == after.end() || (ia != before.end() && ia->first < ib->first)) {
      const Json& e = ia->second;
      changes.push_back(change(e, &e, e["status"], nullptr, "removed", nullptr));
      ++ia;
    } else if (ia == before.end() || ib->first < ia->first) {
      const Json& e = ib->second;
      changes.push_back(change(e, nullptr, nullptr, e["status"], "added", e["fix"]));
      ++ib;
    } else {
      const Json& e = ib->second;
      const Json& from = ia->second["status"];
      changes.push_back(change(e, &ia->second, from, e["status"], classify(from, e["status"]), e["fix"]));
      ++ia;
      ++ib;
    }
  }

  Json summary = Json::object();
  for (const Json& c : changes) {
    const std::string& kind = c["kind"].get_ref<const std::string&>();
    // Only kinds that occur get a key, "unchanged" among them: two fixed checks and one unchanged
    // give {"fixed": 2, "unchanged": 1}.
    summary[kind] = summary.contains(kind) ? summary[kind].get<std::int64_t>() + 1 : std::int64_t{1};
  }

  Json diff = Json::object();
  diff["a"] = run_header(a);
  diff["b"] = run_header(b);
  diff["summary"] = std::move(summary);
  // Moved only now, since the counting above reads the list.
  diff["changes"] = std::move(changes);
  return diff;
}

}  // namespace corvane
