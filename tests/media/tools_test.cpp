// Tool lookup and tolerant path resolution, in a scratch directory of real
// files, links and permissions.
#include "media/tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace corvane {
namespace {
namespace fs = std::filesystem;

// A private-use character as some mounted volumes carry at the end of their
// directory name.
const std::string kPua = "\xEF\x80\xA9";  // U+F029
const std::string kPua2 = "\xEF\x80\xAA";  // U+F02A
const std::string kPuaPlane15 = "\xF3\xB0\x80\x81";  // U+F0001

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("corvane-paths-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    old_cwd_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }
  std::string touch(const fs::path& rel, bool executable = false) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    return p.string();
  }
  std::string at(const std::string& rel) const { return (root_ / rel).string(); }

  fs::path root_, old_cwd_;
};

using ResolvePath = ScratchDir;

TEST_F(ResolvePath, ExistingPathsComeBackExactly) {
  touch("Volume/clip.mov");
  for (const std::string& p : {at("Volume/clip.mov"), at("Volume/"), at("Volume//./clip.mov"), std::string("/")})
    EXPECT_EQ(resolve_path(p), p);
  EXPECT_EQ(resolve_path(""), "");
}

TEST_F(ResolvePath, FindsTheVolumeWhoseNameEndsInAnInvisibleCharacter) {
  touch("Volumes/Media Drive" + kPua + "/Project/clip.mov");
  EXPECT_EQ(resolve_path(at("Volumes/Media Drive/Project/clip.mov")),
            at("Volumes/Media Drive" + kPua + "/Project/clip.mov"));
  // Doubled separators are dropped from a rebuilt path; "." and ".." stay.
  EXPECT_EQ(resolve_path(at("Volumes//Media Drive/./Project/../Project/clip.mov")),
            at("Volumes/Media Drive" + kPua + "/./Project/../Project/clip.mov"));
  // Relative to the working directory.
  fs::current_path(root_);
  EXPECT_EQ(resolve_path("Volumes/Media Drive/Project/clip.mov"), "Volumes/Media Drive" + kPua + "/Project/clip.mov");
}

TEST_F(ResolvePath, AmbiguousOrMissingComponentsLeaveThePathUnchanged) {
  touch("Volumes/Media Drive" + kPua + "/clip.mov");
  touch("Volumes/Media Drive" + kPua2 + "/clip.mov");
  touch("Volumes/Media Drive 2/clip.mov");
  const std::string ambiguous = at("Volumes/Media Drive/clip.mov");
  EXPECT_EQ(resolve_path(ambiguous), ambiguous);
  const std::string missing = at("Volumes/Other/clip.mov");
  EXPECT_EQ(resolve_path(missing), missing);
  const std::string missing_file = at("Volumes/Media Drive 2/nothing.mov");
  EXPECT_EQ(resolve_path(missing_file), missing_file);
}

// Only the invisible end is repaired: a name that is merely the start of
// another one names nothing, or a typo would validate some other file.
TEST_F(ResolvePath, OnlyPrivateUseEndingsAreCompleted) {
  touch("media/one.mp4");
  touch("media/three.mp4");
  touch("Volumes/Media Drive" + kPua + "/clip.mov");
  touch("Volumes/Media Drive 2/clip.mov");
  touch("Volumes/Archive" + kPua + "x/clip.mov");
  touch("Volumes/Broken" + kPua + "\xFF/clip.mov");
  touch("Volumes/Plane 15" + kPuaPlane15 + kPua + "/clip.mov");
  const struct {
    std::string given, resolved;
  } cases[] = {
      {at("media/on"), at("media/on")},
      {at("media/thr"), at("media/thr")},
      {at("medi/one.mp4"), at("medi/one.mp4")},
      {at("media/one"), at("media/one")},
      {at("Volumes/Media/clip.mov"), at("Volumes/Media/clip.mov")},
      // Beside a volume whose name merely starts the same way.
      {at("Volumes/Media Drive/clip.mov"), at("Volumes/Media Drive" + kPua + "/clip.mov")},
      {at("Volumes/Archive/clip.mov"), at("Volumes/Archive/clip.mov")},
      {at("Volumes/Broken/clip.mov"), at("Volumes/Broken/clip.mov")},
      {at("Volumes/Plane 15/clip.mov"), at("Volumes/Plane 15" + kPuaPlane15 + kPua + "/clip.mov")},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_path(c.given), c.resolved) << c.given;
}

TEST_F(ResolvePath, WildcardCharactersAreLiteral) {
  touch("dir[1]*?/take" + kPua + "/clip.mov");
  touch("dirX/take/clip.mov");
  EXPECT_EQ(resolve_path(at("dir[1]*?/take/clip.mov")), at("dir[1]*?/take" + kPua + "/clip.mov"));
  touch("plain/a*" + kPua + "/x");
  touch("plain/ab/x");
  EXPECT_EQ(resolve_path(at("plain/a*/x")), at("plain/a*" + kPua + "/x"));
}

TEST_F(ResolvePath, TrailingSeparatorAfterAFileIsRebuiltWithoutIt) {
  touch("clip.mov");
  EXPECT_EQ(resolve_path(at("clip.mov/")), at("clip.mov"));
}

TEST_F(ResolvePath, DanglingLinkCountsAsMissing) {
  fs::create_symlink(root_ / "gone", root_ / "link");
  touch("link" + kPua);
  // "link" exists only as a dangling link, so the walk lists the directory
  // and finds the name with the invisible end.
  EXPECT_EQ(resolve_path(at("link")), at("link" + kPua));
}

using FindTool = ScratchDir;

class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(FindTool, PathThenInstallDirectoriesSkippingWhatCannotRun) {
  touch("not-exec/ffprobe");                       // no execute permission
  fs::create_directories(root_ / "is-dir/ffprobe");  // a directory of that name
  const std::string good = touch("good/ffprobe", true);
  const std::string fallback = touch("fallback/ffprobe", true);
  {
    EnvGuard path("PATH", at("not-exec") + ":" + at("is-dir") + ":" + at("good"));
    EnvGuard dirs("CORVANE_TOOL_DIRS", at("fallback"));
    EXPECT_EQ(find_tool("ffprobe"), good);
  }
  {
    // A PATH that lacks the directory: the install directories still find it.
    EnvGuard path("PATH", at("is-dir"));
    EnvGuard dirs("CORVANE_TOOL_DIRS", at("nothing") + ":" + at("fallback"));
    EXPECT_EQ(find_tool("ffprobe"), fallback);
  }
  {
    EnvGuard path("PATH", "");
    EnvGuard dirs("CORVANE_TOOL_DIRS", "");
    EXPECT_EQ(find_tool("ffprobe"), std::nullopt);
    EXPECT_EQ(tool_dirs(), std::vector<std::string>{});
  }
}

TEST(ToolDirs, DefaultInstallDirectoriesInOrder) {
  ::unsetenv("CORVANE_TOOL_DIRS");
  EXPECT_EQ(tool_dirs(), (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}));
}

TEST(MediaInput, EveryPathIsALocalFileToTheTools) {
  EXPECT_EQ(media_input("-i"), "file:-i");
  EXPECT_EQ(media_input("concat:a.mp4|b.mp4"), "file:concat:a.mp4|b.mp4");
  EXPECT_EQ(unquote_media_input("file:-x.mp4: No such file or directory", "-x.mp4"),
            "-x.mp4: No such file or directory");
}

}  // namespace
}  // namespace corvane
