// Names as the file system holds them, through the real server: bytes that
// are not UTF-8.
#include "server_harness.h"

#include "app/validation.h"
#include "core/errors.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane {
namespace {

using namespace corvane::testing;

const std::string kFixtures = CORVANE_FIXTURE_DIR;
const std::string kVideoOnly = kFixtures + "/video_only.mp4";

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::string spec_named(const std::string& name) {
  return R"({"name": ")" + name + R"(", "checks": [{"field": "video.codec", "rule": "exact", "value": "h264"}]})";
}

// The name of the spec a saved-file entry of a validation request loads, or
// the error it gives.
std::string loaded_spec(const fs::path& specs_dir, const std::string& file) {
  try {
    return _load_specs(Json::array({file}), nullptr, nullptr, specs_dir).at(0)["name"].get<std::string>();
  } catch (const NotFoundError& e) {
    return std::string("not found: ") + e.what();
  } catch (const ValueError& e) {
    return std::string("invalid: ") + e.what();
  }
}

TEST(Names, EveryListedSavedSpecLoadsWhateverBytesItsNameHolds) {
  TestServer s;
  const fs::path specs = s.root() / "specs";
  s.write("specs/caf\xE9.json", spec_named("Latin-1"));
  s.write("specs/caf%E9.json", spec_named("Percent"));  // the escaped look of the one above, as a real name
  s.write("specs/100%.json", spec_named("Hundred"));
  s.write("specs/plain.json", spec_named("Plain"));

  const Json listed = s.get("/api/specs").json();
  ASSERT_EQ(listed.size(), 4u);
  std::map<std::string, std::pair<std::string, std::string>> forms;  // spec name -> (file, file_raw)
  for (const Json& entry : listed) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : entry.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "name", "description", "check_count", "file_raw"}));
    forms[entry["name"].get<std::string>()] = {entry["file"].get<std::string>(), entry["file_raw"].get<std::string>()};
  }
  const std::string latin_shown = "caf" + kReplacement + ".json";
  EXPECT_EQ(forms["Latin-1"], std::make_pair(latin_shown, std::string("caf%E9.json")));
  EXPECT_EQ(forms["Percent"], std::make_pair(std::string("caf%E9.json"), std::string("caf%25E9.json")));
  EXPECT_EQ(forms["Hundred"], std::make_pair(std::string("100%.json"), std::string("100%25.json")));
  EXPECT_EQ(forms["Plain"], std::make_pair(std::string("plain.json"), std::string("plain.json")));

  // Both listed forms of the Latin-1 name, through the route.
  for (const std::string& listed_form : {forms["Latin-1"].first, forms["Latin-1"].second}) {
    const Reply r =
        s.post_json("/api/validate", {{"path", kVideoOnly}, {"specs", {listed_form}}, {"loudness", false}});
    ASSERT_EQ(r.status, 200) << listed_form << ": " << r.body;
    EXPECT_EQ(r.json()["reports"][0]["spec_name"], "Latin-1");
  }

  // The escaped form always finds its own file; the displayed one does
  // wherever no other name reads the same.
  for (const auto& [name, form] : forms) EXPECT_EQ(loaded_spec(specs, form.second), name) << form.second;
  EXPECT_EQ(loaded_spec(specs, "100%.json"), "Hundred");
  EXPECT_EQ(loaded_spec(specs, "plain.json"), "Plain");
  EXPECT_EQ(loaded_spec(specs, "../elsewhere/caf%E9.json"), "Latin-1");  // only the last component counts
  EXPECT_EQ(loaded_spec(specs, "caf%e9.json"), "not found: Spec file not found: caf%e9.json");

  // A second name that displays alike makes the displayed form ambiguous.
  s.write("specs/caf\xE8.json", spec_named("Other Latin-1"));
  EXPECT_EQ(loaded_spec(specs, latin_shown),
            "invalid: Several spec files show as " + latin_shown + "; name one by its file_raw form.");
  EXPECT_EQ(loaded_spec(specs, "caf%E8.json"), "Other Latin-1");
  EXPECT_EQ(loaded_spec(specs, "caf%E9.json"), "Latin-1");
}

}  // namespace
}  // namespace corvane
