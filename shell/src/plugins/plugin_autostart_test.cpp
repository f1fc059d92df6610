/*
 * Tests the autostart plug-in against the headless services' user config directory. The cases
 * cover the enable, is_enabled and disable round trip, the exact text of the written entry, a
 * blocked autostart directory surfacing as an error, and bundle identifiers that cannot name a
 * file.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "plugins/desktop_entry.hpp"
#include "plugins/plugin_test_support.hpp"
#include "shell/plugins.hpp"

namespace shell {
namespace {

using test_support::json_of;
using test_support::PluginApp;
using test_support::read_all;
using test_support::rejection_of;

TEST(AutostartPluginTest, EnableWritesTheUsersAutostartEntryAndDisableRemovesIt) {
  PluginApp app({plugins::autostart({"--hidden"})});
  // The entry's name is the test context's bundle identifier plus ".desktop" inside the autostart
  // folder.
  auto entry = app.services().user_config_dir() / "autostart" / "com.kestrelon.test.desktop";
  EXPECT_EQ(json_of(app.invoke("plugin:autostart|is_enabled")), Json(false));
  EXPECT_EQ(json_of(app.invoke("plugin:autostart|enable")), Json(nullptr));
  EXPECT_EQ(json_of(app.invoke("plugin:autostart|is_enabled")), Json(true));

  auto program = std::filesystem::read_symlink("/proc/self/exe").string();
  // The expected text is built by the same autostart_entry helper. This pins the plug-in's choice
  // of name, program and arguments, not the entry format itself.
  EXPECT_EQ(read_all(entry), *detail::autostart_entry("Kestrelon", program, {"--hidden"}));
  // The Exec line quotes the program and each argument separately.
  EXPECT_NE(read_all(entry).find("Exec=\"" + program + "\" \"--hidden\"\n"), std::string::npos);

  // Enabling again rewrites the same entry; disabling twice is fine.
  EXPECT_EQ(json_of(app.invoke("plugin:autostart|enable")), Json(nullptr));
  EXPECT_EQ(json_of(app.invoke("plugin:autostart|disable")), Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(json_of(app.invoke("plugin:autostart|disable")), Json(nullptr));
  EXPECT_EQ(json_of(app.invoke("plugin:autostart|is_enabled")), Json(false));
}

TEST(AutostartPluginTest, AnUnwritableDirectoryIsReportedNotIgnored) {
  PluginApp app({plugins::autostart()});
  auto config = app.services().user_config_dir();
  // A plain file named autostart stops the directory from being created. is_enabled then still
  // answers false, because not_a_directory counts as absent.
  std::ofstream(config / "autostart") << "a file where the directory belongs";
  auto rejected = rejection_of(app.invoke("plugin:autostart|enable"));
  EXPECT_TRUE(rejected.starts_with("cannot enable launch at login: cannot create ")) << rejected;
  EXPECT_EQ(json_of(app.invoke("plugin:autostart|is_enabled")), Json(false));
}

TEST(AutostartPluginTest, WithoutABundleIdentifierThereIsNoEntryToName) {
  std::vector<Plugin> plugins{plugins::autostart()};
  auto context = test_support::granting_context(plugins);
  // The context is shared with the app, so changing the identifier here and clearing it below
  // affects the commands that follow.
  context->config.identifier = "../escape";
  PluginApp app(plugins, nullptr, context);
  EXPECT_EQ(rejection_of(app.invoke("plugin:autostart|enable")),
            "the bundle identifier cannot name a file: ../escape");
  // An empty identifier hits the first check in entry_path, before any path is built.
  context->config.identifier.clear();
  EXPECT_EQ(rejection_of(app.invoke("plugin:autostart|is_enabled")), "the application has no bundle identifier");
}

}  // namespace
}  // namespace shell
