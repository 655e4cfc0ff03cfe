#include "app/desktop.h"

#include "core/errors.h"
#include "core/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A window whose dialogs answer from a script and remember what they were
// asked.
class ScriptedWindow : public Window {
 public:
  std::vector<std::string> answer;
  int dialogs = 0;
  std::vector<FileFilter> last_filters;
  std::string last_suggestion;

  std::vector<std::string> open_dialog(const std::vector<FileFilter>& filters) override {
    ++dialogs;
    last_filters = filters;
    return answer;
  }
  std::vector<std::string> save_dialog(const std::string& suggested_name) override {
    ++dialogs;
    last_suggestion = suggested_name;
    return answer;
  }
  std::vector<std::pair<std::string, std::string>> printed;  // {url, path}
  void print_pdf(const std::string& url, const std::string& path) override { printed.emplace_back(url, path); }
  bool focused = false;
  std::vector<std::pair<std::string, std::string>> notified;  // {title, body}
  bool notify(const std::string& title, const std::string& body) override {
    if (focused) return false;
    notified.emplace_back(title, body);
    return true;
  }
  std::vector<std::string> folder_dialog() override {
    ++dialogs;
    return answer;
  }
};

class DesktopApi : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane_desktop_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    api_.bind(&window_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> opened_;
  Api api_{[this](const std::string& url) { opened_.push_back(url); }, "corvane.app"};
  ScriptedWindow window_;
  fs::path dir_;
};

TEST(OpenExternal, OnlyHttpsOnTheAllowedHostAndItsSubdomains) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://corvane.app/download", true},
      {"https://corvane.app", true},
      {"https://www.corvane.app/releases/1.2.0", true},
      {"https://a.b.corvane.app/", true},
      {"HTTPS://CORVANE.APP/", true},
      {"https://Downloads.Corvane.App/x", true},
      {"https://user:secret@corvane.app/", true},
      {"https://corvane.app:8443/x", true},
      {"https://evil.example@corvane.app/", true},  // user information, the host is ours
      {"http://corvane.app/", false},
      {"ftp://corvane.app/", false},
      {"https://evilcorvane.app/", false},  // same letters, no dot before them
      {"https://corvane.app.evil.example/", false},
      {"https://corvane.apps/", false},
      {"https://corvane.app@evil.example/", false},  // corvane.app is only the user name
      {"https://evil.example#@corvane.app", false},
      {"https://evil.example\\@corvane.app/", false},  // a browser's host is evil.example
      {"https://", false},  // no host
      {"mailto:team@corvane.app", false},
      {"file:///etc/passwd", false},
      {"corvane.app/download", false},  // no scheme
      {"not a url", false},
      {"https://corvane.app/ x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_link(c.url, "corvane.app"), c.allowed) << c.url;
  // The host is a setting.
  EXPECT_TRUE(is_allowed_link("https://dl.example.test/", "example.test"));
  EXPECT_FALSE(is_allowed_link("https://corvane.app/", "example.test"));
}

TEST_F(DesktopApi, OpenExternalHandsOnlyAllowedTextToTheBrowserUnchanged) {
  EXPECT_EQ(api_.open_external("HTTPS://www.Corvane.App:443/a%20b?x=1#top"), Json(true));
  EXPECT_EQ(api_.open_external("http://corvane.app/"), Json(false));
  EXPECT_EQ(api_.open_external(Json(42)), Json(false));
  EXPECT_EQ(api_.open_external(Json(nullptr)), Json(false));
  EXPECT_EQ(api_.open_external(Json::array({"https://corvane.app/"})), Json(false));
  EXPECT_EQ(opened_, std::vector<std::string>{"HTTPS://www.Corvane.App:443/a%20b?x=1#top"});
  EXPECT_EQ(window_.dialogs, 0);
}

TEST(DataUrl, Decoding) {
  const struct {
    const char* url;
    std::string bytes;
  } cases[] = {
      {"data:image/png;base64,QUJD", "ABC"},
      {"data:;base64,AAH/gHw=", std::string("\x00\x01\xff\x80\x7c", 5)},
      {"data:;base64,QU\r\nJ D!*QQ==", "ABCA"},       // junk between the characters is skipped
      {"data:;base64,Q\xc3\xa9UJD", "ABC"},           // so is text outside ASCII
      {"data:;base64,QQ==", "A"},
      {"data:;base64,QUI=", "AB"},
      {"data:;base64,QQ==QUJD", "A"},                 // a complete padding ends the data
      {"data:;base64,", ""},
      {"data:text/x-base64-ish,QUJD", "ABC"},         // "base64" anywhere in the header
      {"data:;BASE64,QUJD", "QUJD"},                  // ...as written: upper case is not it
      {"data:text/plain,caf%C3%A9%20%2B+", "caf\xc3\xa9 ++"},
      {"data:text/plain,%FF", "\xef\xbf\xbd"},        // a byte that is no UTF-8
      {"data:text/plain,%C3(", "\xef\xbf\xbd("},      // a sequence cut short
      {"data:text/plain,%zz%4", "%zz%4"},             // not escapes
      {"data:text/plain,\xe2\x9c\x93", "\xe2\x9c\x93"},
      {"data:image/svg+xml;charset=utf-8,<svg a='1,2'/>", "<svg a='1,2'/>"},  // split at the first comma
      {"data:,", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_data_url(c.url), c.bytes) << c.url;
}

TEST(DataUrl, WrongPaddingAndNoCommaFail) {
  const struct {
    const char* url;
    const char* message;
  } cases[] = {
      {"data:;base64,QUJ", "Incorrect padding"},
      {"data:;base64,QQ", "Incorrect padding"},
      {"data:;base64,QQ=", "Incorrect padding"},
      {"data:;base64,QUJDQ", "Invalid base64-encoded string: the number of data characters cannot be 1 more than a "
                             "multiple of 4"},
      {"data:;base64", "a data URL needs a comma before its payload"},
  };
  for (const auto& c : cases) {
    try {
      decode_data_url(c.url);
      ADD_FAILURE() << c.url << " decoded";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.url;
    }
  }
}

TEST_F(DesktopApi, NoWindowBoundGivesNullWithoutADialog) {
  Api unbound([](const std::string&) {}, "corvane.app");
  EXPECT_EQ(unbound.pick_file(), Json(nullptr));
  EXPECT_EQ(unbound.pick_folder(), Json(nullptr));
  EXPECT_EQ(unbound.save_text("x", "a.txt"), Json(nullptr));
  EXPECT_EQ(unbound.save_file("data:,x", "a.txt"), Json(nullptr));
}

TEST_F(DesktopApi, CancelledOrEmptyAnswersGiveNull) {
  for (const std::vector<std::string>& answer : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    window_.answer = answer;
    EXPECT_EQ(api_.pick_file(), Json(nullptr));
    EXPECT_EQ(api_.pick_folder(), Json(nullptr));
    EXPECT_EQ(api_.save_text("x", "a.txt"), Json(nullptr));
    EXPECT_EQ(api_.save_file("data:,x", "a.txt"), Json(nullptr));
    // A payload that cannot be decoded is not looked at once the user cancelled.
    EXPECT_EQ(api_.save_file("data:;base64,QUJ", "a.txt"), Json(nullptr));
  }
  EXPECT_EQ(window_.dialogs, 10);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(DesktopApi, PickFolderAnswersTheFirstPathAsText) {
  window_.answer = {"/Volumes/Drive/Delivery \xff", "/other"};
  EXPECT_EQ(api_.pick_folder(), Json("/Volumes/Drive/Delivery \uFFFD"));
  EXPECT_EQ(window_.dialogs, 1);
}

TEST_F(DesktopApi, PickFileShowsVideoAudioAndAllFilesAndAnswersTheFirstPath) {
  window_.answer = {"/Volumes/Drive/Take 1.MOV", "/other.mov"};
  EXPECT_EQ(api_.pick_file(), Json("/Volumes/Drive/Take 1.MOV"));
  ASSERT_EQ(window_.last_filters.size(), 3u);
  EXPECT_EQ(filter_label(window_.last_filters[0]), "Video files (*.mov;*.mp4;*.mxf;*.m4v;*.avi;*.mkv)");
  EXPECT_EQ(filter_label(window_.last_filters[1]), "Audio masters (*.wav;*.bwf;*.flac;*.aif;*.aiff)");
  EXPECT_EQ(filter_label(window_.last_filters[2]), "All files (*.*)");
}

TEST_F(DesktopApi, SaveTextWritesTheContentByteForByteOverAnExistingFile) {
  const fs::path target = dir_ / "certificate.html";
  std::ofstream(target) << std::string(4096, 'z');  // longer than what replaces it
  window_.answer = {target.string()};
  const std::string content = "<p>A\r\nB \xc3\xa9 \xe2\x9c\x93</p>\n";
  EXPECT_EQ(api_.save_text(content, "certificate.html"), Json(target.string()));
  EXPECT_EQ(window_.last_suggestion, "certificate.html");
  EXPECT_EQ(read_bytes(target), content);  // no byte-order mark, line ends as given
}

TEST_F(DesktopApi, SaveFileWritesTheDecodedBytesAndABadPayloadLeavesNoFile) {
  const fs::path png = dir_ / "frame.png";
  window_.answer = {png.string()};
  EXPECT_EQ(api_.save_file("data:image/png;base64,AAH/\ngHw=", "frame.png"), Json(png.string()));
  EXPECT_EQ(read_bytes(png), std::string("\x00\x01\xff\x80\x7c", 5));

  const fs::path bad = dir_ / "bad.png";
  window_.answer = {bad.string()};
  EXPECT_THROW(api_.save_file("data:image/png;base64,QUJ", "bad.png"), ValueError);
  EXPECT_FALSE(fs::exists(bad));
  // An existing file is left as it was, too.
  window_.answer = {png.string()};
  EXPECT_THROW(api_.save_file("data:image/png;base64,QUJ", "frame.png"), ValueError);
  EXPECT_EQ(read_bytes(png), std::string("\x00\x01\xff\x80\x7c", 5));
}

TEST_F(DesktopApi, SaveFileWithoutACommaShowsNoDialog) {
  window_.answer = {(dir_ / "x.png").string()};
  EXPECT_EQ(api_.save_file("data:image/png;base64AAAA", "x.png"), Json(nullptr));
  EXPECT_EQ(window_.dialogs, 0);
}

TEST_F(DesktopApi, AWriteThatFailsIsThrown) {
  // Paths no write can create, even for root: below a regular file, and in
  // /proc.
  std::ofstream(dir_ / "plain") << "x";
  for (const fs::path& target : {dir_ / "plain" / "out.txt", fs::path("/proc/corvane-out.txt")}) {
    window_.answer = {target.string()};
    try {
      api_.save_text("x", "out.txt");
      ADD_FAILURE() << target << " was written";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find("cannot write '" + target.string() + "'"), std::string::npos) << e.what();
    }
    EXPECT_THROW(api_.save_file("data:,x", "out.txt"), std::system_error) << target;
  }
}

TEST_F(DesktopApi, MessagesFromThePage) {
  window_.answer = {(dir_ / "out.txt").string()};
  const struct {
    const char* message;
    const char* result;
  } cases[] = {
      {R"({"op": "open_external", "args": {"url": "https://corvane.app/"}})", "true"},
      {R"({"op": "open_external", "args": {}})", "false"},
      {R"({"op": "pick_file", "args": {}})", R"("OUT")"},
      {R"({"op": "pick_file"})", R"("OUT")"},
      {R"({"op": "pick_folder", "args": {}})", R"("OUT")"},
      {R"({"op": "save_text", "args": {"content": "caf\u00e9", "suggested_name": "out.txt"}})", R"("OUT")"},
      {R"({"op": "save_text", "args": {"content": "x"}})", R"("OUT")"},  // no suggestion
      {R"({"op": "save_file", "args": {"data_url": "data:,hi", "suggested_name": null}})", R"("OUT")"},
      {R"({"op": "save_file", "args": {"data_url": "no comma"}})", "null"},
  };
  const std::string out = dump_json(Json((dir_ / "out.txt").string()));
  for (const auto& c : cases) {
    std::string expected = c.result;
    if (expected == R"("OUT")") expected = out;
    EXPECT_EQ(api_.call_json(c.message), expected) << c.message;
  }
  EXPECT_EQ(read_bytes(dir_ / "out.txt"), "hi");

  const struct {
    const char* message;
    const char* error;
  } failures[] = {
      {R"({"op": "format_disk", "args": {}})", "unknown bridge operation 'format_disk'"},
      {R"({"args": {}})", "unknown bridge operation null"},
      {R"("pick_file")", "unknown bridge operation null"},
      {R"({"op": "save_text", "args": {"content": 5}})", "content must be text"},
      {R"({"op": "save_text", "args": {"content": "x", "suggested_name": 5}})", "suggested_name must be text"},
      {R"({"op": "save_file", "args": {"data_url": 5}})", "data_url must be text"},
      {"{", "the bridge message is not JSON"},
  };
  for (const auto& f : failures) {
    try {
      api_.call_json(f.message);
      ADD_FAILURE() << f.message << " answered";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), f.error) << f.message;
    }
  }
}

TEST_F(DesktopApi, SavePdfPrintsOnlyThisProgramsPagesWhereTheUserChose) {
  const std::string pdf = (dir_ / "cert.pdf").string();
  window_.answer = {pdf};
  EXPECT_EQ(
      api_.call_json(R"({"op": "save_pdf", "args": {"url": "/api/certificate?run=3", "suggested_name": "c.pdf"}})"),
      dump_json(Json(pdf)));
  EXPECT_EQ(window_.last_suggestion, "c.pdf");
  window_.answer = {};
  EXPECT_EQ(api_.save_pdf("/api/certificate?run=4", "c.pdf"), Json(nullptr));  // cancelled: nothing printed
  EXPECT_EQ(window_.printed, (std::vector<std::pair<std::string, std::string>>{{"/api/certificate?run=3", pdf}}));

  window_.dialogs = 0;
  for (const Json& url :
       {Json("https://evil.example/x"), Json("//evil.example/x"), Json("file:///etc/passwd"), Json("api/certificate"),
        Json("/\\evil.example/x"), Json("/a\nb"), Json(""), Json(5), Json(nullptr)}) {
    EXPECT_THROW(api_.save_pdf(url, "c.pdf"), ValueError) << url.dump();
  }
  EXPECT_EQ(window_.dialogs, 0);
  Api unbound([](const std::string&) {}, "corvane.app");
  EXPECT_EQ(unbound.save_pdf("/api/certificate?run=3", "c.pdf"), Json(nullptr));
}

TEST_F(DesktopApi, NotifyOnlyWhenTheWindowIsNotFocused) {
  EXPECT_EQ(api_.call_json(R"({"op": "notify", "args": {"title": "Validation finished: PASS", "body": "a.mov"}})"),
            "true");
  window_.focused = true;
  EXPECT_EQ(api_.notify("t", "b"), Json(false));
  EXPECT_EQ(window_.notified,
            (std::vector<std::pair<std::string, std::string>>{{"Validation finished: PASS", "a.mov"}}));
  EXPECT_THROW(api_.notify(Json(1), "b"), ValueError);
  EXPECT_THROW(api_.notify("t", Json(nullptr)), ValueError);
  Api unbound([](const std::string&) {}, "corvane.app");
  EXPECT_EQ(unbound.notify("t", "b"), Json(false));
}

TEST_F(DesktopApi, MessagesAreReadByTheHardenedParser) {
  // Each message would open the link if it were read leniently.
  auto open_with = [](const std::string& extra) {
    return R"({"op": "open_external", "args": {"url": "https://corvane.app/")" + extra + "}}";
  };
  const std::string nested = std::string(600, '[') + std::string(600, ']');
  const std::string shallow = std::string(500, '[') + std::string(500, ']');
  const struct {
    std::string message;
    bool read;
  } cases[] = {
      {open_with("") + "\0"s, false},  // the parser stopped at the NUL and took what came before
      {open_with("") + "\0"s + R"({"op": "format_disk"})", false},
      {open_with(", \"x\": \"a\0b\""s), false},
      {open_with(", \"x\": " + nested), false},
      {open_with(", \"x\": " + shallow), true},
      {open_with(", \"n\": 18446744073709551616"), false},  // 2^64
      {open_with(", \"n\": -9223372036854775809"), false},  // -2^63 - 1
      {open_with(", \"n\": [1, 99999999999999999999999]"), false},
      {open_with(", \"n\": [18446744073709551615, -9223372036854775808, 1e300]"), true},
      {open_with(", \"x\": \"\xff\""), false},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 120));
    opened_.clear();
    if (c.read) {
      EXPECT_EQ(api_.call_json(c.message), "true");
      EXPECT_EQ(opened_.size(), 1u);
      continue;
    }
    try {
      api_.call_json(c.message);
      ADD_FAILURE() << "answered";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "the bridge message is not JSON");
    }
    EXPECT_TRUE(opened_.empty());
  }
}

TEST(WindowSettings, TitleAddressAndSizes) {
  const WindowSettings s = window_settings("127.0.0.1", 49152);
  EXPECT_EQ(s.title, "Corvane");
  EXPECT_EQ(s.url, "http://127.0.0.1:49152/");
  EXPECT_EQ(std::vector<int>({s.width, s.height, s.min_width, s.min_height}), std::vector<int>({1000, 800, 760, 600}));
}

// `corvane` without arguments, run where it cannot open its window, with
// the variables in `unset` removed and `env` ("NAME=VALUE") set.
ProcessResult run_desktop(const std::vector<std::string>& unset, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
  for (const auto& name : unset) argv.insert(argv.end(), {"-u", name});
  argv.insert(argv.end(), {"CORVANE_SPEC_FEED_URL=https://127.0.0.1:9/specs.json",
                           "CORVANE_UPDATE_FEED_URL=https://127.0.0.1:9/latest.json"});
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(CORVANE_BINARY);
  return run_process(argv, 60s);
}

TEST(DesktopCommand, WithoutADisplayPointsToTheServeCommand) {
  const fs::path dir = fs::temp_directory_path() / ("corvane_nodisplay_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string state = "CORVANE_HISTORY_DB=" + (dir / "history.db").string();
  const std::string cache = "CORVANE_SPEC_CACHE=" + (dir / "cache.json").string();
  const struct {
    std::vector<std::string> env;
    const char* says;
  } cases[] = {
      {{state, cache}, "no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
      {{state, cache, "DISPLAY="}, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
      // An X display that does not answer: GTK cannot open it.
      {{state, cache, "DISPLAY=127.0.0.1:59"}, "cannot open display '127.0.0.1:59'"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run_desktop({}, c.env);
    EXPECT_EQ(r.exit_status, 1) << c.says;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("run `corvane serve` and open http://127.0.0.1:8756/ in a browser instead"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
  fs::remove_all(dir);
}

TEST(DesktopCommand, ADataDirectoryThatCannotBeMadeStopsItFirst) {
  const fs::path dir = fs::temp_directory_path() / ("corvane_nodata_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "plain") << "x";
  // The data directory would be plain/Corvane: below a regular file. No
  // display either, and the data directory's error is the one shown.
  const ProcessResult r =
      run_desktop({"CORVANE_HISTORY_DB", "CORVANE_SPEC_CACHE"}, {"XDG_DATA_HOME=" + (dir / "plain").string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("corvane: Cannot create the data directory " + (dir / "plain" / "Corvane").string(), 0), 0u)
      << r.err;
  EXPECT_EQ(r.err.find("display"), std::string::npos) << r.err;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane
