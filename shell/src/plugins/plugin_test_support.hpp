#pragma once
// Test helpers for the plug-ins: a scratch directory, and an application on the headless backend whose context
// grants every command of its plug-ins to the window "main" on the application's own pages.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>

#include "plugins/built_in_plugins.hpp"
#include "shell/acl.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/url.hpp"
#include "shell_headless/headless.hpp"

namespace shell::test_support {

// The whole content of a file the test made.
inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A fresh directory, removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrelon-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline constexpr std::string_view APP_PAGE_URL = "kestrelon-app://localhost/index.html";
inline constexpr std::string_view TEST_IDENTIFIER = "com.kestrelon.test";

// A 2×2 PNG: red, half-transparent green, blue, transparent white.
inline const std::vector<std::uint8_t> TINY_PNG = {
    137, 80,  78,  71,  13,  10, 26, 10,  0,  0,   0,   13,  73,  72,  68,  82,  0,   0,   0,   2,
    0,   0,   0,   2,   8,   6,  0,  0,   0,  114, 182, 13,  36,  0,   0,   0,   21,  73,  68,  65,
    84,  120, 156, 99,  248, 207, 192, 240, 31, 8,   27,  24,  128, 52,  8,   48,  0,   0,   67,  211,
    8,   121, 201, 21,  28,  15, 0,  0,   0,  0,   73,  69,  78,  68,  174, 66,  96,  130};
inline const std::vector<std::uint8_t> TINY_PNG_RGBA = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255, 255, 255, 255, 0};

// The context a test application runs with: every command of its plug-ins granted to "main" on local pages,
// the opener's scope, and the deep-link configuration of the product.
inline std::shared_ptr<AppContext> granting_context(const std::vector<Plugin>& plugins) {
  auto context = std::make_shared<AppContext>();
  context->config.identifier = std::string(TEST_IDENTIFIER);
  context->config.product_name = "Kestrelon";
  context->config.plugins["deep-link"] = Json::parse(R"({"desktop":{"schemes":["kestrelon","webcal"]}})");
  CommandGrant grant;
  grant.window_labels.push_back(GlobPattern::compile("main").value());
  auto every = detail::built_in_plugins();
  every.insert(every.end(), plugins.begin(), plugins.end());
  for (const auto& plugin : every)
    for (const auto& [command, body] : plugin.commands)
      context->grants.granted_commands["plugin:" + plugin.name + "|" + command].push_back(grant);
  context->grants.global_scopes["opener"] =
      ScopeGrant{{Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}}, Json{{"url", "http://*"}},
                  Json{{"url", "https://*"}}},
                 {}};
  return context;
}

// The application of one test.
class PluginApp {
 public:
  explicit PluginApp(std::vector<Plugin> plugins, RunEventHandler handler = nullptr,
                     std::shared_ptr<AppContext> context = nullptr)
      : PluginApp(build(plugins, context ? std::move(context) : granting_context(plugins)), std::move(handler)) {}

  const ShellHandle& handle() const { return app_->handle(); }
  headless::Headless& headless() const { return *headless_; }
  headless::Services& services() const { return headless_->services(); }

  // Called as the main window's own page calls it; pumps the main thread until the answer comes.
  Reply invoke(const std::string& name, CommandBody body = Json::object(),
               std::string_view page = APP_PAGE_URL) const {
    auto reply = headless_->invoke("main", std::string(page), name, std::move(body));
    return reply ? *reply : Reply{Rejection{"<no reply>"}};
  }

 private:
  PluginApp(Application app, RunEventHandler handler)
      : app_(std::make_unique<Application>(std::move(app))), headless_(&headless::of(app_->handle())) {
    headless_->start(*app_, std::move(handler));
  }

  static Application build(const std::vector<Plugin>& plugins, std::shared_ptr<AppContext> context) {
    ShellBuilder builder;
    for (const auto& plugin : plugins) builder.add_plugin(plugin);
    auto app = build_application(std::move(builder), std::move(context));
    if (!app) fatal("the test application did not build: " + app.error().to_string());
    return std::move(*app);
  }

  std::unique_ptr<Application> app_;
  headless::Headless* headless_;
};

// What the page sees of a reply.
inline std::optional<Json> json_of(const Reply& reply) {
  if (const auto* json = std::get_if<Json>(&reply)) return *json;
  return std::nullopt;
}
inline std::optional<Bytes> bytes_of(const Reply& reply) {
  if (const auto* bytes = std::get_if<Bytes>(&reply)) return *bytes;
  return std::nullopt;
}
inline std::string rejection_of(const Reply& reply) {
  if (const auto* rejected = std::get_if<Rejection>(&reply)) return rejected->text;
  return "<not a rejection: " + (json_of(reply) ? json_of(reply)->dump() : std::string("bytes")) + ">";
}

}  // namespace shell::test_support
