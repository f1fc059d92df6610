/*
 * Tests the image plug-in through a PluginApp. Images made from raw pixels and from a tiny PNG
 * read back the same size and pixels. Wrong input is rejected with exact texts, and a file is read
 * only after the save dialog has returned it.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "plugins/plugin_test_support.hpp"
#include "plugins/built_in_plugins.hpp"
#include "shell/plugins.hpp"

namespace shell {
namespace {

using test_support::json_of;
using test_support::PluginApp;
using test_support::rejection_of;
using test_support::TINY_PNG;
using test_support::TINY_PNG_RGBA;

TEST(ImagePluginTest, ImagesMadeFromPixelsOrBytesAreReadBack) {
  PluginApp app({});
  auto made = json_of(app.invoke("plugin:image|new", Json{{"rgba", TINY_PNG_RGBA}, {"width", 2}, {"height", 2}}));
  auto decoded = json_of(app.invoke("plugin:image|from_bytes", Json{{"bytes", TINY_PNG}}));
  ASSERT_TRUE(made && decoded);
  // Both ids must report 2x2 and identical pixels, so decoding the PNG agrees with the raw RGBA.
  for (const auto& id : {*made, *decoded}) {
    EXPECT_EQ(json_of(app.invoke("plugin:image|size", Json{{"rid", id}})), (Json{{"width", 2}, {"height", 2}}));
    EXPECT_EQ(test_support::bytes_of(app.invoke("plugin:image|rgba", Json{{"rid", id}})), TINY_PNG_RGBA);
  }
  // After the close, size no longer knows the id.
  app.invoke("plugin:resources|close", Json{{"rid", *made}});
  EXPECT_EQ(rejection_of(app.invoke("plugin:image|size", Json{{"rid", *made}})),
            "resource id " + made->dump() + " is invalid");
}

TEST(ImagePluginTest, PixelsMustFitTheSize) {
  PluginApp app({});
  EXPECT_EQ(rejection_of(app.invoke("plugin:image|new", Json{{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}})),
            "an image of 1x1 pixels needs 4 bytes of RGBA, not 3");
  EXPECT_EQ(rejection_of(app.invoke("plugin:image|from_bytes", Json{{"bytes", {1, 2, 3}}})),
            "unsupported image format: only PNG images can be read");
}

TEST(ImagePluginTest, OnlyFilesThePageMayReachAreRead) {
  // The dialog plug-in is added because a save-dialog answer is what makes the file readable here.
  PluginApp app({plugins::dialog()});
  test_support::TempDir dir;
  auto file = std::filesystem::canonical(dir.path()) / "icon.png";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(TINY_PNG.data()), TINY_PNG.size());
  // Before the dialog, even a file in the test's own directory is forbidden.
  EXPECT_EQ(rejection_of(app.invoke("plugin:image|from_path", Json{{"path", file.string()}})),
            "forbidden path: " + file.string());
  EXPECT_EQ(rejection_of(app.invoke("plugin:image|from_path", Json{{"path", "/etc/passwd"}})),
            "forbidden path: /etc/passwd");
  app.services().script_file_dialog(file);
  app.invoke("plugin:dialog|save");
  // The same path now passes the scope check and decodes to the expected pixels.
  auto id = json_of(app.invoke("plugin:image|from_path", Json{{"path", file.string()}}));
  ASSERT_TRUE(id && id->is_number_unsigned());
  EXPECT_EQ(test_support::bytes_of(app.invoke("plugin:image|rgba", Json{{"rid", *id}})), TINY_PNG_RGBA);
}

}  // namespace
}  // namespace shell
