// The window's place and save folder between launches: written and read
// back, a damaged file read as none, and a place fitted to a smaller screen.
#include "app/desktop_settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace corvane {

// For the tests' comparisons and messages.
bool operator==(const WindowPlace& a, const WindowPlace& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.maximized == b.maximized;
}

std::ostream& operator<<(std::ostream& out, const WindowPlace& p) {
  return out << p.x << "," << p.y << " " << p.width << "x" << p.height << (p.maximized ? " max" : "");
}

namespace {

namespace fs = std::filesystem;

class DesktopSettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane_settings_" + std::to_string(getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << text;
  }
  fs::path dir_;
  fs::path file_ =
      fs::temp_directory_path() / ("corvane_settings_" + std::to_string(getpid())) / "Corvane" / "settings.json";
};

TEST_F(DesktopSettingsFile, WrittenSettingsReadBackAndMakeTheirDirectory) {
  const DesktopSettings settings{WindowPlace{-20, 35, 1200, 900, true}, "/home/me/D\xc3\xa9liveries"};
  write_desktop_settings(file_, settings);
  const DesktopSettings back = read_desktop_settings(file_);
  ASSERT_TRUE(back.window);
  EXPECT_EQ(*back.window, *settings.window);
  EXPECT_EQ(back.save_folder, settings.save_folder);

  // A folder JSON cannot carry is left out; the rest is kept.
  write_desktop_settings(file_, DesktopSettings{std::nullopt, "/home/me/\xff"});
  const DesktopSettings partial = read_desktop_settings(file_);
  EXPECT_FALSE(partial.window);
  EXPECT_EQ(partial.save_folder, "");
}

TEST_F(DesktopSettingsFile, WhatCannotBeReadIsLeftUnset) {
  EXPECT_FALSE(read_desktop_settings(file_).window);  // no file
  const struct {
    const char* text;
    bool window;
    const char* folder;
  } cases[] = {
      {"{\"window\": {\"x\": 1, \"y\": 2, \"width\": 800, \"height\": 700}}", true, ""},  // no "maximized"
      {"{\"window\": ", false, ""},
      {"[1]", false, ""},
      {"", false, ""},
      {"{\"window\": {\"x\": 1, \"y\": 2, \"width\": 0, \"height\": 700}, \"save_folder\": \"/a\"}", false, "/a"},
      {"{\"window\": {\"x\": 1.5, \"y\": 2, \"width\": 800, \"height\": 700}}", false, ""},
      {"{\"window\": {\"x\": 1, \"y\": 2, \"width\": 99999999999, \"height\": 700}}", false, ""},
      {"{\"window\": {\"x\": 1, \"y\": 2, \"width\": \"800\", \"height\": 700}, \"save_folder\": 5}", false, ""},
      {"{\"window\": [1, 2, 800, 700]}", false, ""},
  };
  for (const auto& c : cases) {
    write(c.text);
    const DesktopSettings s = read_desktop_settings(file_);
    EXPECT_EQ(s.window.has_value(), c.window) << c.text;
    EXPECT_EQ(s.save_folder, c.folder) << c.text;
  }
}

TEST(FitOnScreen, MovesAndShrinksAsLittleAsNeeded) {
  const ScreenArea area{0, 32, 1280, 992};  // below a 32-pixel panel
  const struct {
    WindowPlace saved;
    WindowPlace fitted;
  } cases[] = {
      {{100, 100, 1000, 800}, {100, 100, 1000, 800}},    // fits
      {{2000, 1500, 1000, 800}, {280, 224, 1000, 800}},  // was on a monitor that is gone
      {{-500, 0, 1000, 800}, {0, 32, 1000, 800}},
      {{10, 40, 2560, 1440, true}, {0, 32, 1280, 992, true}},  // from a larger screen
      {{10, 40, 300, 200}, {10, 40, 760, 600}},                // never below the minimum
  };
  for (const auto& c : cases) EXPECT_EQ(fit_on_screen(c.saved, area, 760, 600), c.fitted) << c.saved;
  // A screen smaller than the minimum: the minimum, from the area's corner.
  EXPECT_EQ(fit_on_screen({50, 50, 1000, 800}, ScreenArea{0, 0, 640, 480}, 760, 600), (WindowPlace{0, 0, 760, 600}));
}

}  // namespace
}  // namespace corvane
