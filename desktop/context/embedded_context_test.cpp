// The compiled-in context of this build: configuration, policy, grants and the catalogue of out/.
#include <png.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "kestrelon/context.hpp"
#include "shell/acl.hpp"
#include "shell/assets.hpp"

namespace {
namespace fs = std::filesystem;

// Built once, on first use, and shared by every test below, so the generated run_inner runs a
// single time per test binary. C++ guarantees that this function-local static is initialised only
// once, even under concurrent first calls.
const shell::AppContext& context() {
  static const shell::AppContext ctx = kestrelon_desktop_lib::run_inner(kestrelon_desktop_lib::embedded_assets());
  return ctx;
}

// Reads in binary mode so the bytes compare exactly against the catalogue. If the file cannot be
// opened, nothing is extracted and the result is empty; the PNG and catalogue checks then fail
// rather than pass.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EmbeddedContext, PackageConfigurationAndIcon) {
  const auto& ctx = context();
  EXPECT_EQ(ctx.package_info.name, "Kestrelon");
  // The generator writes this value with SemVer::parse from the configuration's package version.
  // It refuses to build when that version does not parse.
  EXPECT_EQ(ctx.package_info.version, (shell::SemVer{2, 0, 32, "", ""}));
  EXPECT_EQ(ctx.package_info.authors, "you");
  EXPECT_EQ(ctx.package_info.description, "The Kestrelon desktop app for Windows, macOS, and Linux.");
  EXPECT_EQ(ctx.package_info.package_name, "kestrelon-desktop");
  EXPECT_EQ(ctx.config.product_name, "Kestrelon");
  // emit_context sets config.version only when the configuration's "version" is a string, so an
  // empty optional means the configuration omits it.
  EXPECT_FALSE(ctx.config.version);
  EXPECT_EQ(ctx.config.identifier, KESTRELON_TEST_PRODUCTION_IDENTIFIER);
  EXPECT_EQ(kestrelon_desktop_lib::build::PRODUCTION_IDENTIFIER, KESTRELON_TEST_PRODUCTION_IDENTIFIER);
  // This length matches the generator's check_setting, which rejects a production identifier that
  // is not exactly 17 characters.
  EXPECT_EQ(kestrelon_desktop_lib::build::PRODUCTION_IDENTIFIER.size(), 17u);
  // read_settings refuses equal production and development identifiers, so this holds for any
  // build that generated at all.
  EXPECT_NE(kestrelon_desktop_lib::build::DEVELOPMENT_IDENTIFIER, kestrelon_desktop_lib::build::PRODUCTION_IDENTIFIER);
  EXPECT_TRUE(ctx.config.app.windows.empty());
  // The generator writes true for any non-null "trayIcon", so false means the configuration leaves
  // it null.
  EXPECT_FALSE(ctx.config.app.tray_icon);
  EXPECT_TRUE(ctx.config.app.macos_private_api);
  EXPECT_FALSE(ctx.config.app.with_global_script_api);
  // emit_context fails when "assetProtocol.enable" is true and otherwise writes false. Every
  // generated context therefore has the protocol off.
  EXPECT_FALSE(ctx.config.security.asset_protocol_enabled);
  EXPECT_TRUE(ctx.config.security.asset_protocol_scope.empty());
  EXPECT_FALSE(ctx.config.security.freeze_prototype);
  // emit_context fails on any non-null "devCsp", so no development policy can be present.
  EXPECT_FALSE(ctx.config.security.dev_csp);
  EXPECT_TRUE(ctx.config.security.capabilities.empty());
  EXPECT_TRUE(ctx.plugin_page_scripts.empty());
  // ASSERT rather than EXPECT, because the next line dereferences the parsed URL.
  ASSERT_TRUE(ctx.config.build.dev_url);
  EXPECT_EQ(ctx.config.build.dev_url->port, 1420);
  EXPECT_EQ(ctx.config.build.frontend_dist, "../out");
  // Only the first and last of the seven configured icon paths are checked by name.
  ASSERT_EQ(ctx.config.bundle.icons.size(), 7u);
  EXPECT_EQ(ctx.config.bundle.icons.front(), "assets/icons/production/32x32.png");
  EXPECT_EQ(ctx.config.bundle.icons.back(), "assets/icons/production/Assets.car");

  // The icon is the product icon's pixels, decoded here on their own.
  png_image image{};
  // The libpng simplified API requires version to be set before begin_read fills in the width,
  // height and format.
  image.version = PNG_IMAGE_VERSION;
  const std::string png = read(fs::path(KESTRELON_ICON_DIR) / "32x32.png");
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  // The format is chosen after begin_read and before finish_read, so the output is 4 bytes per
  // pixel whatever the file stores.
  image.format = PNG_FORMAT_RGBA;
  // PNG_IMAGE_SIZE uses width, height and format: 32 × 32 × 4 = 4096 bytes.
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 lets libpng use the packed stride. The null background and colormap are fine
  // because RGBA keeps alpha and uses no palette.
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  EXPECT_EQ(ctx.default_window_icon.width, 32u);
  EXPECT_EQ(ctx.default_window_icon.height, 32u);
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  // Compares the compiled-in pixels with an independent decode of the file in KESTRELON_ICON_DIR,
  // byte for byte.
  EXPECT_EQ(ctx.default_window_icon.rgba, pixels);
}

TEST(EmbeddedContext, PluginConfiguration) {
  const auto& config = context().config;
  EXPECT_EQ(config.plugins.size(), 2u);
  // Near-misses such as "deep_link" and "Updater" must miss. The test expects lookup to match only
  // the exact key spellings "deep-link" and "updater".
  for (const char* none : {"window-state", "global-shortcut", "notification", "opener", "deep_link", "Updater"})
    EXPECT_EQ(config.plugin_config(none), nullptr) << none;
  const auto* deep_link = config.plugin_config("deep-link");
  ASSERT_NE(deep_link, nullptr);
  EXPECT_EQ(*deep_link, shell::Json::parse(R"({"desktop":{"schemes":["kestrelon","webcal"]}})"));
  const auto* updater = config.plugin_config("updater");
  ASSERT_NE(updater, nullptr);
  ASSERT_EQ(updater->size(), 2u);
  EXPECT_EQ(updater->begin().key(), "endpoints");
  ASSERT_EQ((*updater)["endpoints"].size(), 1u);
  EXPECT_EQ((*updater)["endpoints"][0], "https://" KESTRELON_TEST_UPDATE_HOST "/latest.json");
  const std::string pubkey = (*updater)["pubkey"].get<std::string>();
  // 152 is the length the generator's check_minisign_pubkey demands of the setting.
  ASSERT_EQ(pubkey.size(), 152u);
  // 152 base64 characters decode to at most 152 / 4 × 3 = 114 bytes, so this buffer is always
  // large enough.
  std::string file(152, '\0');
  std::size_t size = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), pubkey.data(), pubkey.size(),
                              nullptr, &size, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  // size holds the decoded length written by sodium_base642bin; the spare zero bytes are dropped.
  file.resize(size);
  EXPECT_TRUE(file.starts_with("untrusted comment: "));
  // A comment line and a key line, each ending in a newline. The generator also accepts a key line
  // without a final newline, but this build's key must have both.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
}

// The names come out alphabetically because emit_context sorts the configured directive names
// before writing them.
TEST(EmbeddedContext, PolicyHasTheTenDirectives) {
  const auto& security = context().config.security;
  std::vector<std::string> names;
  for (const auto& d : security.csp.directives()) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"block-all-mixed-content", "connect-src", "default-src", "font-src",
                                             "img-src", "media-src", "script-src", "style-src",
                                             "upgrade-insecure-requests", "worker-src"}));
  EXPECT_EQ(security.csp_modification_exempt, (std::vector<std::string>{"style-src"}));
  const auto* connect = security.csp.find("connect-src");
  // Each source entry may hold several space-separated tokens; entry 1, for example, carries
  // three.
  ASSERT_EQ(connect->sources.size(), 11u);
  EXPECT_EQ(connect->sources[1], "ipc: http://localhost:* http://ipc.localhost:*");
  EXPECT_EQ(connect->sources[3], "https://" KESTRELON_TEST_UPDATE_HOST);
  // Starts at 2 to skip entries 0 and 1, which are not single https or wss hosts.
  for (std::size_t i = 2; i < connect->sources.size(); ++i) {
    const auto& s = connect->sources[i];
    EXPECT_TRUE(s.starts_with("https://") || s.starts_with("wss://")) << s;
    EXPECT_EQ(s.find('/', s.find("://") + 3), std::string::npos) << s;  // no path, no trailing slash
  }
  // Unlike directive names, sources keep their configured order.
  EXPECT_EQ(security.csp.find("img-src")->sources,
            (std::vector<std::string>{"*", "asset: http://asset.localhost", "'self'", "data:", "blob:"}));
  const std::string header = security.csp.to_header();
  // The test expects a directive with no sources to render as its name followed by " ; ".
  EXPECT_NE(header.find("block-all-mixed-content ; "), std::string::npos);
  EXPECT_NE(header.find("upgrade-insecure-requests ; "), std::string::npos);
}

TEST(EmbeddedContext, CatalogueHoldsTheExportAndServesItUnderThePolicy) {
  const auto& ctx = context();
  std::set<std::string> scripts;
  std::size_t files = 0;
  // Keys are formed like scan_export's: "/" plus the relative path. generic_string uses '/' on
  // every platform.
  for (const auto& e : fs::recursive_directory_iterator(KESTRELON_EXPORT_DIR)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string key = std::string("/").append(fs::relative(e.path(), KESTRELON_EXPORT_DIR).generic_string());
    const std::string bytes = read(e.path());
    // get must return the decompressed bytes, equal to the file on disk.
    EXPECT_EQ(ctx.assets.get(key), std::vector<std::uint8_t>(bytes.begin(), bytes.end())) << key;
    // Same case-sensitive suffixes the generator uses to collect global script hashes. The
    // generator keeps distinct hashes only, so the sizes agree only while no two scripts have
    // identical bytes.
    if (key.ends_with(".js") || key.ends_with(".mjs")) scripts.insert(key);
  }
  EXPECT_EQ(ctx.assets.entries().size(), files);
  EXPECT_EQ(ctx.assets.global_script_hashes().size(), scripts.size());

  // The root and client-side routes without a file of their own are all expected to be served as
  // the entry page.
  for (const char* route : {"/", "/settings", "/calendar/week"}) {
    auto page = shell::serve_asset(ctx, route);
    ASSERT_TRUE(page) << route;
    EXPECT_EQ(page->path, "/index.html");
    EXPECT_EQ(page->mime_type, "text/html");
    ASSERT_TRUE(page->content_security_policy);
    // Parsing the served header back checks the policy text itself, not just the configured
    // object.
    auto policy = shell::ContentSecurityPolicy::parse(*page->content_security_policy);
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->directives().size(), 10u);
    const auto& script = policy->find("script-src")->sources;
    EXPECT_EQ(std::count(script.begin(), script.end(), "'wasm-unsafe-eval'"), 1);
    // Every 'sha256-' source in script-src must correspond to one inline script of /index.html, as
    // hashed by sha256_source at build time.
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(script.begin(), script.end(),
                                                     [](const auto& s) { return s.starts_with("'sha256-"); })),
              ctx.assets.script_hashes("/index.html").size());
    EXPECT_EQ(policy->find("style-src")->sources.size(), 3u);
  }
  // A trailing-slash path is expected to resolve to the matching .html file.
  auto not_found = shell::serve_asset(ctx, "/_not-found/");
  ASSERT_TRUE(not_found);
  EXPECT_EQ(not_found->path, "/_not-found.html");
  // Identical contents compress to the same stream, which build_catalogue stores once and shares.
  EXPECT_EQ(ctx.assets.get("/404.html"), ctx.assets.get("/_not-found.html"));
  EXPECT_EQ(ctx.assets.script_hashes("/404.html"), ctx.assets.script_hashes("/_not-found.html"));
}

// --- Grants -----------------------------------------------------------------------------------------------

const std::map<std::string, std::vector<std::string>> kGranted = {
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "set_app_theme",
             "supports_multiple_windows", "version", "shell_version"}},
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"clipboard-manager", {"clear", "read_image", "read_text", "write_image", "write_text"}},
    {"deep-link", {"get_current"}},
    {"dialog", {"save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs", {"open", "write"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"log", {"log"}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}},
    {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                      "register_action_types", "register_listener", "remove_active", "remove_listener",
                      "request_permission", "show"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"sentry", {"breadcrumb", "envelope", "scope"}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
              "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
              "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_focus",
                "set_theme", "show", "start_dragging", "theme", "title"}},
};
// Commands granted by two permissions of the capability. resolve_permission counts them twice, and
// emit_table writes one local_grant per count.
const std::set<std::string> kDoubled = {"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
                                        "plugin:event|unlisten", "plugin:window|is_maximized"};

// Builds keys in the "plugin:<plugin>|<command>" form that resolve_permission produces, in map
// order.
std::vector<std::string> granted_keys() {
  std::vector<std::string> keys;
  for (const auto& [plugin, commands] : kGranted)
    for (const auto& c : commands) keys.push_back("plugin:" + plugin + "|" + c);
  return keys;
}

// Reports every plug-in as registered except tray, so the tray grants exercise the not-found path.
bool registered_except_tray(std::string_view plugin) { return plugin != "tray"; }

// The caller's window label, a second label, and the page URL of the app's own entry page.
const shell::Caller kMain{"main", "main", "kestrelon-app://localhost/index.html"};

TEST(EmbeddedGrants, TablesHoldExactlyTheGrantedCommands) {
  const auto& grants = context().grants;
  const auto keys = granted_keys();
  // The map lists 106 commands before "window" and 32 under it, giving 138.
  ASSERT_EQ(keys.size(), 138u);
  std::set<std::string> expected(keys.begin(), keys.end());
  std::set<std::string> actual;
  for (const auto& [key, list] : grants.granted_commands) {
    actual.insert(key);
    EXPECT_EQ(list.size(), kDoubled.contains(key) ? 2u : 1u) << key;
    for (const auto& g : list) {
      EXPECT_EQ(g.origin, shell::OriginKind::Local);
      ASSERT_EQ(g.window_labels.size(), 1u);
      // Each grant carries the capability's single window pattern "main", compiled by local_grant.
      EXPECT_EQ(g.window_labels[0].text(), "main");
      EXPECT_TRUE(g.webview_labels.empty());
      EXPECT_FALSE(g.scope);
    }
  }
  EXPECT_EQ(actual, expected);
  // No resolved permission denied a command, so emit_table wrote no refused entries.
  EXPECT_TRUE(grants.refused_commands.empty());
  EXPECT_TRUE(grants.command_scopes.empty());
  // Only the capability's "scopes" object fills global scopes, and it names only opener.
  ASSERT_EQ(grants.global_scopes.size(), 1u);
  const auto& opener = grants.global_scopes.at("opener");
  EXPECT_EQ(opener.allow, (std::vector<shell::Json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}},
                                                     {{"url", "https://*"}}}));
  EXPECT_TRUE(opener.deny.empty());

  std::vector<std::string> manifests;
  for (const auto& [name, manifest] : context().plugin_manifests) manifests.push_back(name);
  // std::map order puts "core" and "core:…" between "clipboard-manager" and "deep-link". Manifests
  // are embedded even for plug-ins with no grants, such as window-state.
  EXPECT_EQ(manifests, (std::vector<std::string>{"autostart", "clipboard-manager", "core", "core:app", "core:event",
                                                 "core:image", "core:menu", "core:path", "core:resources", "core:tray",
                                                 "core:webview", "core:window", "deep-link", "dialog", "fs",
                                                 "global-shortcut", "log", "notification", "opener", "process",
                                                 "sentry", "updater", "window-state"}));
}

TEST(EmbeddedGrants, EachGrantedCommandPassesForTheMainWindowOnItsOwnPages) {
  const auto& grants = context().grants;
  for (const auto& key : granted_keys()) {
    SCOPED_TRACE(key);
    auto r = shell::check_plugin_command(grants, key, kMain, registered_except_tray);
    // Tray commands are granted, but the predicate reports tray unregistered. The expected error
    // is the missing plug-in, not the ACL.
    if (key.starts_with("plugin:tray|")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "plugin tray not found");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // A doubled grant admits exactly what a single one does.
    EXPECT_EQ(r->grants.size(), kDoubled.contains(key) ? 2u : 1u);
    // Only opener has a global scope, so only its commands receive one.
    EXPECT_EQ(r->global_scope != nullptr, key.starts_with("plugin:opener|"));
  }
}

TEST(EmbeddedGrants, OtherWindowsOriginsAndCommandsAreRefused) {
  const auto& grants = context().grants;
  // The first five rows vary only the labels: case, a trailing space, a suffix, empty. The rest
  // keep "main" and vary the origin, which must be the app's own scheme and host with no port.
  const shell::Caller others[] = {
      {"other", "other", kMain.url},
      {"Main", "Main", kMain.url},
      {"main ", "main", kMain.url},
      {"main2", "main", kMain.url},
      {"", "", kMain.url},
      {"main", "main", "https://app.evil.test/"},
      {"main", "main", "http://localhost.evil/"},
      {"main", "main", "kestrelon-app://localhost.evil/"},
      {"main", "main", "kestrelon-app://localhost:8080/"},
      {"main", "main", "http://localhost/index.html"},
      {"main", "main", "http://localhost:1420/"},
      {"main", "main", "https://" KESTRELON_TEST_UPDATE_HOST "/"},
      {"main", "main", "data:text/html,<script>1</script>"},
      {"main", "main", "blob:kestrelon-app://localhost/0f1e"},
      {"main", "main", "about:blank"},
      {"main", "main", "about:srcdoc"},
      {"main", "main", "file:///index.html"},
      {"main", "main", ""},
  };
  for (const auto& key : granted_keys()) {
    for (const auto& caller : others) {
      auto r = shell::check_plugin_command(grants, key, caller, registered_except_tray);
      ASSERT_FALSE(r) << key << " from " << caller.window_label << " at " << caller.url;
      EXPECT_EQ(r.error(), "Command " + key + " not allowed by ACL");
    }
  }
  // Ungranted commands of known plug-ins, unknown plug-ins, case and whitespace variants, and
  // malformed keys all get the ACL error, even "plugin:unknown|x", whose plug-in the predicate
  // calls registered.
  for (const char* key : {"plugin:dialog|open", "plugin:dialog|message", "plugin:window-state|filename",
                          "plugin:window-state|save_window_state", "plugin:global-shortcut|register",
                          "plugin:opener|open_path", "plugin:fs|read_file", "plugin:window|close",
                          "plugin:app|app_hide", "plugin:unknown|x", "plugin:APP|version", "plugin:app|Version",
                          "plugin:app|version ", "plugin:app", "app|version"}) {
    auto r = shell::check_plugin_command(grants, key, kMain, registered_except_tray);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error(), "Command " + std::string(key) + " not allowed by ACL");
  }
}

TEST(EmbeddedGrants, OpenerOpensOnlyTheAllowedSchemes) {
  const auto& opener = context().grants.global_scopes.at("opener");
  EXPECT_TRUE(shell::opener_allows(opener, "https://example.com/help"));
  EXPECT_TRUE(shell::opener_allows(opener, "mailto:support@example.com"));
  EXPECT_FALSE(shell::opener_allows(opener, "file:///etc/passwd"));
  EXPECT_FALSE(shell::opener_allows(opener, "javascript:alert(1)"));
}

}  // namespace
