/*
 * Tests the clipboard plug-in against the headless clipboard. The cases cover the text round trip
 * and clearing, image writes from bytes or from a resource id, and closing that id. They also
 * check that bad image arguments are refused with the clipboard left untouched, and that injected
 * read and write failures surface as rejections carrying their text.
 */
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

TEST(ClipboardPluginTest, TextGoesToTheClipboardAndBack) {
  PluginApp app({plugins::clipboard_manager()});
  // A fresh headless clipboard has no text, so reading rejects rather than replying null.
  EXPECT_EQ(rejection_of(app.invoke("plugin:clipboard-manager|read_text")), "the clipboard holds no text");
  // Non-ASCII text checks that the string reaches the clipboard and comes back byte for byte.
  EXPECT_EQ(json_of(app.invoke("plugin:clipboard-manager|write_text", Json{{"text", "Ünïcode ✓"}})),
            Json(nullptr));
  EXPECT_EQ(app.services().clipboard_text(), "Ünïcode ✓");
  EXPECT_EQ(json_of(app.invoke("plugin:clipboard-manager|read_text")), Json("Ünïcode ✓"));
  EXPECT_EQ(json_of(app.invoke("plugin:clipboard-manager|clear")), Json(nullptr));
  // After clear the clipboard holds no text at all, not an empty string.
  EXPECT_FALSE(app.services().clipboard_text());
  EXPECT_EQ(rejection_of(app.invoke("plugin:clipboard-manager|read_text")), "the clipboard holds no text");
}

TEST(ClipboardPluginTest, ImagesFromBytesOrFromAResource) {
  PluginApp app({plugins::clipboard_manager()});
  EXPECT_EQ(rejection_of(app.invoke("plugin:clipboard-manager|read_image")), "the clipboard holds no image");
  // TINY_PNG goes as a JSON array of bytes and is decoded into 2×2 RGBA pixels before reaching the
  // clipboard.
  EXPECT_EQ(json_of(app.invoke("plugin:clipboard-manager|write_image", Json{{"image", TINY_PNG}})), Json(nullptr));
  ASSERT_TRUE(app.services().clipboard_image());
  EXPECT_EQ(*app.services().clipboard_image(), (Image{2, 2, TINY_PNG_RGBA}));
  // Writing an image replaces whatever text the clipboard held.
  EXPECT_FALSE(app.services().clipboard_text());

  // The image read back is held natively; writing it by its id puts the same pixels back.
  auto id = json_of(app.invoke("plugin:clipboard-manager|read_image"));
  // The id must be an unsigned integer, so that write_image takes the resource branch of
  // read_image_arg.
  ASSERT_TRUE(id && id->is_number_unsigned()) << (id ? id->dump() : "rejected");
  // Overwriting the clipboard with text shows that the next write draws its pixels from the held
  // resource, not from the clipboard.
  app.services().set_clipboard_text("something else");
  EXPECT_EQ(json_of(app.invoke("plugin:clipboard-manager|write_image", Json{{"image", *id}})), Json(nullptr));
  EXPECT_EQ(*app.services().clipboard_image(), (Image{2, 2, TINY_PNG_RGBA}));

  // Once closed, the id names nothing.
  EXPECT_EQ(json_of(app.invoke("plugin:resources|close", Json{{"rid", *id}})), Json(nullptr));
  EXPECT_EQ(rejection_of(app.invoke("plugin:clipboard-manager|write_image", Json{{"image", *id}})),
            "the image resource does not exist");
  EXPECT_EQ(rejection_of(app.invoke("plugin:resources|close", Json{{"rid", *id}})),
            "resource id " + id->dump() + " is invalid");
}

TEST(ClipboardPluginTest, BadImagesAreRefusedAndTheClipboardKeepsItsContent) {
  PluginApp app({plugins::clipboard_manager()});
  app.services().set_clipboard_text("kept");
  // Cutting the PNG to 40 bytes keeps enough of its start to be taken as PNG, yet too little to
  // decode, hence "invalid PNG image" rather than an unsupported format.
  auto truncated = TINY_PNG;
  truncated.resize(40);
  struct Case {
    Json image;
    std::string text;
  };
  const Case cases[] = {
      {Json::array({1, 2, 3}), "unsupported image format: only PNG images can be read"},
      {truncated, "invalid PNG image"},
      {Json::array({256}), "invalid image bytes: invalid value: integer `256`, expected u8"},
      {"/etc/passwd", "expected an image resource id or the bytes of an image"},
      {12345, "the image resource does not exist"},
  };
  // starts_with is used because the decoder may append detail after the fixed prefix.
  for (const auto& [image, text] : cases) {
    auto rejected = rejection_of(app.invoke("plugin:clipboard-manager|write_image", Json{{"image", image}}));
    EXPECT_TRUE(rejected.starts_with(text)) << image.dump() << " → " << rejected;
  }
  // None of the refused writes reached the clipboard, so its earlier text survives.
  EXPECT_EQ(app.services().clipboard_text(), "kept");
}

TEST(ClipboardPluginTest, SystemFailuresAreRejectedWithTheirText) {
  PluginApp app({plugins::clipboard_manager()});
  // The ReadClipboard failure hits both text and image reads. The WriteClipboard failure hits both
  // write_text and clear.
  app.headless().set_failure(headless::Operation::ReadClipboard, "no clipboard owner");
  app.headless().set_failure(headless::Operation::WriteClipboard, "clipboard refused");
  EXPECT_EQ(rejection_of(app.invoke("plugin:clipboard-manager|read_text")), "no clipboard owner");
  EXPECT_EQ(rejection_of(app.invoke("plugin:clipboard-manager|read_image")), "no clipboard owner");
  EXPECT_EQ(rejection_of(app.invoke("plugin:clipboard-manager|write_text", Json{{"text", "x"}})),
            "clipboard refused");
  EXPECT_EQ(rejection_of(app.invoke("plugin:clipboard-manager|clear")), "clipboard refused");
}

}  // namespace
}  // namespace shell
