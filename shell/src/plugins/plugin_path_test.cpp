/*
 * Tests the path plugin's commands by invoking "plugin:path|<command>" with JSON bodies on a
 * PluginApp built with no plugins passed in. The first test drives table cases with expected
 * answers, then cases that must be refused, then a resolve against the real working folder. The
 * second test compares base-folder numbers with the test services' user folders and bundle
 * identifier, then removes the runtime folder to check that refusal.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "core/backend.hpp"
#include "plugins/plugin_test_support.hpp"
#include "plugins/built_in_plugins.hpp"
#include "shell/plugins.hpp"

namespace shell {
namespace {

using test_support::json_of;
using test_support::PluginApp;
using test_support::rejection_of;

TEST(PathPluginTest, PathTextsAreWorkedOutLikeThePagesPathHelpers) {
  PluginApp app({});
  struct Case {
    std::string command;
    Json body;
    Json answer;
  };
  // join differs from resolve here: join keeps everything before the absolute "/b", while resolve
  // drops everything before "/home/u".
  const Case cases[] = {
      {"normalize", Json{{"path", "/a/b/../c/./d/"}}, "/a/c/d/"},
      {"normalize", Json{{"path", "/../../x"}}, "/x"},
      {"normalize", Json{{"path", "../a/../../b"}}, "../../b"},
      {"normalize", Json{{"path", ""}}, "."},
      {"join", Json{{"paths", {"/home/u", "Documents", "../Downloads", "a.ics"}}}, "/home/u/Downloads/a.ics"},
      {"join", Json{{"paths", {"a", "/b"}}}, "a/b"},
      {"join", Json{{"paths", Json::array()}}, "."},
      {"resolve", Json{{"paths", {"/x", "y", "/home/u", "a/./b/.."}}}, "/home/u/a"},
      {"resolve", Json{{"paths", {"/tmp/"}}}, "/tmp"},
      {"dirname", Json{{"path", "/home/u/a.ics"}}, "/home/u"},
      {"dirname", Json{{"path", "/home/u//"}}, "/home"},
      {"dirname", Json{{"path", "/a"}}, "/"},
      {"dirname", Json{{"path", "a.ics"}}, "."},
      {"basename", Json{{"path", "/home/u/a.ics"}}, "a.ics"},
      {"basename", Json{{"path", "/home/u/a.ics"}, {"ext", ".ics"}}, "a"},
      {"basename", Json{{"path", "/home/u/"}}, "u"},
      {"extname", Json{{"path", "/home/u/archive.tar.gz"}}, "gz"},
      {"is_absolute", Json{{"path", "/a"}}, true},
      {"is_absolute", Json{{"path", "a/b"}}, false},
  };
  // Each mismatch is reported with its command and body so a failing row can be found.
  for (const auto& [command, body, answer] : cases)
    EXPECT_EQ(json_of(app.invoke("plugin:path|" + command, body)), answer) << command << " " << body.dump();

  // The reasons for refusal: ".bashrc" has its dot first, "README" has no dot, "/" has no base
  // name, and dirname refuses an empty path outright.
  const std::pair<std::string, Json> refused[] = {
      {"extname", Json{{"path", "/home/u/.bashrc"}}},
      {"extname", Json{{"path", "/home/u/README"}}},
      {"basename", Json{{"path", "/"}}},
      {"dirname", Json{{"path", ""}}},
  };
  // A refusal is checked only as a falsy json_of result, not by its text.
  for (const auto& [command, body] : refused)
    EXPECT_FALSE(json_of(app.invoke("plugin:path|" + command, body))) << command << " " << body.dump();
  // Read at test time, from the same working folder that resolve uses to anchor "a".
  auto cwd = std::filesystem::current_path().string();
  EXPECT_EQ(json_of(app.invoke("plugin:path|resolve", Json{{"paths", {"a"}}})), Json(cwd + "/a"));
}

TEST(PathPluginTest, BaseFoldersFollowTheUsersFoldersAndTheBundleIdentifier) {
  PluginApp app({});
  auto dirs = app.services().user_dirs();
  // The path defaults to JSON null, which resolve_directory treats the same as no path.
  auto resolve = [&](int directory, Json path = nullptr) {
    return json_of(app.invoke("plugin:path|resolve_directory", Json{{"directory", directory}, {"path", path}}));
  };
  // 21 is Home, 3 is Config, 13 is AppConfig, 14 is AppData, 16 is AppCache, 17 is AppLog, 7 is
  // Download and 20 is Font.
  EXPECT_EQ(resolve(21), Json(dirs.home.string()));
  EXPECT_EQ(resolve(3), Json(dirs.config.string()));
  EXPECT_EQ(resolve(13), Json((dirs.config / "com.kestrelon.test").string()));
  EXPECT_EQ(resolve(14, "exports/a.ics"), Json((dirs.data / "com.kestrelon.test" / "exports/a.ics").string()));
  EXPECT_EQ(resolve(16), Json((dirs.cache / "com.kestrelon.test").string()));
  EXPECT_EQ(resolve(17), Json((dirs.data / "com.kestrelon.test" / "logs").string()));
  EXPECT_EQ(resolve(7), Json(dirs.downloads->string()));
  EXPECT_EQ(resolve(20), Json((dirs.data / "fonts").string()));
  // 99 is past the last base folder number, 23.
  EXPECT_EQ(rejection_of(app.invoke("plugin:path|resolve_directory", Json{{"directory", 99}, {"path", nullptr}})),
            "unknown base folder: 99");
  EXPECT_EQ(rejection_of(app.invoke("plugin:path|resolve_directory", Json{{"directory", 7}, {"path", "/etc"}})),
            "the path must be relative: /etc");

  // A copy of the folders without the runtime entry is installed; 22 is Runtime, and this body has
  // no path key at all.
  auto missing = dirs;
  missing.runtime.reset();
  app.services().set_user_dirs(missing);
  EXPECT_EQ(rejection_of(app.invoke("plugin:path|resolve_directory", Json{{"directory", 22}})),
            "there is no runtime folder here");
}

}  // namespace
}  // namespace shell
