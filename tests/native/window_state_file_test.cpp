// ".window-state.json": field order, pretty-printing, unreadable files and
// positions that lie on no monitor.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell/window_state_file.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

// Checks the window-state file: write_window_states turns a list of named WindowState entries into
// two-space-indented JSON with fields in a fixed order and reports whether it could write.
// read_window_states turns such a file back into the list in file order, and gives an empty list
// for the missing and malformed files tried here. place_on_monitors moves a saved position that
// lies on no monitor. A write followed by a read gives back an equal state, and the written text
// ends at the closing brace with no trailing newline.
TEST(WindowStateFile, WritesFieldsInOrderPrettyPrinted) {
  testing::TempDir dir;
  const auto file = dir.path() / "com.halvane.desktop" / kWindowStateFileName;
  WindowState state{1000, 700, -20, 30, 5, 6, true, true, false, false};
  ASSERT_TRUE(write_window_states(file, {{"main", state}}));
  EXPECT_EQ(testing::read_file(file),
            "{\n"
            "  \"main\": {\n"
            "    \"width\": 1000,\n"
            "    \"height\": 700,\n"
            "    \"x\": -20,\n"
            "    \"y\": 30,\n"
            "    \"prev_x\": 5,\n"
            "    \"prev_y\": 6,\n"
            "    \"maximized\": true,\n"
            "    \"visible\": true,\n"
            "    \"decorated\": false,\n"
            "    \"fullscreen\": false\n"
            "  }\n"
            "}");
  const WindowStates back = read_window_states(file);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].first, "main");
  EXPECT_EQ(back[0].second, state);
}

TEST(WindowStateFile, MissingOrUnreadableFilesGiveNoState) {
  testing::TempDir dir;
  EXPECT_TRUE(read_window_states(dir.path() / "absent.json").empty());
  for (const char* text : {"", "not json", "[1,2]", "{\"main\": 5}", "{\"main\": "}) {
    const auto file = dir.path() / "bad.json";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the read, and each pass overwrites the same file.
    std::ofstream(file) << text;
    EXPECT_TRUE(read_window_states(file).empty()) << text;
  }
  // A folder in place of the file cannot be read, nor written over.
  std::filesystem::create_directories(dir.path() / "folder.json");
  EXPECT_TRUE(read_window_states(dir.path() / "folder.json").empty());
  EXPECT_FALSE(write_window_states(dir.path() / "folder.json", {{"main", WindowState{}}}));
}

TEST(WindowStateFile, KeepsOtherWindowsAndToleratesOddFields) {
  testing::TempDir dir;
  const auto file = dir.path() / "state.json";
  std::ofstream(file) << R"({"other":{"width":10},"main":{"width":"wide","height":600,"extra":1}})";
  const WindowStates states = read_window_states(file);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].first, "other");
  // A width that is not a number reads as 0 while the rest of that entry is kept, and the unknown
  // extra field is skipped without failing the read.
  EXPECT_EQ(states[1].second.width, 0u);
  EXPECT_EQ(states[1].second.height, 600u);
}

TEST(PlaceOnMonitors, MovesALostWindowOntoThePrimaryMonitor) {
  const std::vector<MonitorArea> monitors{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  WindowState on_second{1000, 700, 2000, 100};
  EXPECT_EQ(place_on_monitors(on_second, monitors), on_second);

  for (WindowState lost : {WindowState{1000, 700, 5000, 100}, WindowState{1000, 700, -3000, 0},
                           WindowState{1000, 700, 100, 2000}, WindowState{1000, 700, 100, -600}}) {
    const WindowState placed = place_on_monitors(lost, monitors);
    EXPECT_EQ(placed.width, 1000u);
    EXPECT_EQ(placed.height, 700u);
    // The window is centred on the first monitor: (1920 - 1000) / 2 = 460 and (1080 - 700) / 2 =
    // 190. The y = -600 case is moved too, although it still reaches 100 pixels into that monitor.
    EXPECT_EQ(placed.x, 460);
    EXPECT_EQ(placed.y, 190);
  }
  WindowState anything{800, 600, 99999, 99999};
  EXPECT_EQ(place_on_monitors(anything, {}), anything);
}

}  // namespace
}  // namespace halvane
