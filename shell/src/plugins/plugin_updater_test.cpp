// GCC 12 at -O3 warns that parts of the tamper table's aggregates may be used uninitialised; they are not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>

#include "plugins/plugin_test_support.hpp"
#include "plugins/update_test_support.hpp"
#include "shell/plugins.hpp"
#include "shell/updater.hpp"
#include "shell_headless/headless.hpp"
#include "system/restart_plan.hpp"

namespace shell {
namespace {

std::string minisign_decode(const std::string& line) {
  std::string decoded(line.size(), '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), line.data(), line.size(), nullptr,
                    &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  decoded.resize(length);
  return decoded;
}

std::string base64(std::string_view bytes) {
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

// A minisign public key file: comment line, then "Ed", an 8-byte key id and a 32-byte key in base64.
std::string key_file(std::string_view algorithm = "Ed", std::size_t key_bytes = 32,
                     std::string_view comment = "untrusted comment: minisign public key 0123456789ABCDEF") {
  std::string key(algorithm);
  key += std::string(8, '\x11') + std::string(key_bytes, '\x22');
  return std::string(comment) + "\n" + base64(key) + "\n";
}

Json entry(Json endpoints, Json pubkey) { return Json{{"endpoints", std::move(endpoints)}, {"pubkey", std::move(pubkey)}}; }

const std::string FEED = "https://feed.kestrelon.invalid/latest.json";

TEST(UpdaterConfig, AcceptsOneHttpsEndpointAndAMinisignKey) {
  auto settings = plugins::read_updater_config(entry(Json::array({FEED}), base64(key_file())));
  ASSERT_TRUE(settings) << settings.error().to_string();
  EXPECT_EQ(settings->endpoint, FEED);
  EXPECT_EQ(settings->public_key, key_file());
}

TEST(UpdaterConfig, RefusesEntriesOfAnyOtherForm) {
  struct Case {
    const char* what;
    Json entry;
  };
  const auto key = base64(key_file());
  const std::vector<Case> cases = {
      {"not an object", Json::array()},
      {"no endpoints", Json{{"pubkey", key}}},
      {"no endpoint", entry(Json::array(), key)},
      {"two endpoints", entry(Json::array({FEED, FEED}), key)},
      {"endpoint not text", entry(Json::array({42}), key)},
      {"plain http", entry(Json::array({"http://feed.kestrelon.invalid/latest.json"}), key)},
      {"plain http to the loopback address", entry(Json::array({"http://127.0.0.1:9/latest.json"}), key)},
      {"not a URL", entry(Json::array({"feed/latest.json"}), key)},
      {"no key", Json{{"endpoints", Json::array({FEED})}}},
      {"key not text", entry(Json::array({FEED}), 7)},
      {"key not base64", entry(Json::array({FEED}), "not*base64")},
      {"key without comment line", entry(Json::array({FEED}), base64(key_file().substr(key_file().find('\n') + 1)))},
      {"key of another algorithm", entry(Json::array({FEED}), base64(key_file("ED")))},
      {"key too short", entry(Json::array({FEED}), base64(key_file("Ed", 31)))},
      {"comment line of something else", entry(Json::array({FEED}), base64(key_file("Ed", 32, "trusted comment: x")))},
  };
  for (const auto& c : cases) {
    auto settings = plugins::read_updater_config(c.entry);
    ASSERT_FALSE(settings) << c.what;
    EXPECT_TRUE(settings.error().to_string().starts_with("invalid updater configuration")) << c.what;
  }
}

TEST(UpdaterPlugin, RegistrationFailsOnABadEntryAndKeepsTheSettingsOfAGoodOne) {
  auto context = std::make_shared<AppContext>();
  context->package_info.version = SemVer::parse("2.0.32").value();
  auto app = build_application(ShellBuilder(), context);
  ASSERT_TRUE(app);
  auto refused = add_plugin(app->handle(), plugins::updater(Json::object()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(managed_state<plugins::UpdaterSettings>(app->handle()), nullptr);

  ASSERT_TRUE(add_plugin(app->handle(), plugins::updater(entry(Json::array({FEED}), base64(key_file())))));
  auto settings = managed_state<plugins::UpdaterSettings>(app->handle());
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->endpoint, FEED);
}


TEST(UpdaterConfig, TakesPlainHttpToTheLoopbackAddressOnlyWhenAllowed) {
  const auto key = base64(key_file());
  EXPECT_TRUE(plugins::read_updater_config(entry(Json::array({"http://127.0.0.1:9/latest.json"}), key), true));
  EXPECT_FALSE(plugins::read_updater_config(entry(Json::array({"http://localhost:9/latest.json"}), key), true));
  EXPECT_FALSE(plugins::read_updater_config(entry(Json::array({"http://10.0.0.1/latest.json"}), key), true));
}

// ---- updates from a release server of the test's own ---------------------------------------------------------

namespace fs = std::filesystem;
using testing::TarEntry;
using Kind = TarEntry::Kind;

std::vector<TarEntry> program_tree(std::string program = "new program") {
  return {{"bin/kestrelon-desktop", Kind::File, std::move(program), "", 0755},
          {"share/kestrelon-desktop/sounds/notification.wav", Kind::File, "new sound"}};
}

// An installed copy at 2.0.32, a key, a release server, and an application whose updater asks that server.
class Updates : public ::testing::Test {
 protected:
  Updates() {
    testing::write_file(root_ / "2.0.32" / "bin" / "kestrelon-desktop", "old program");
    fs::permissions(root_ / "2.0.32" / "bin" / "kestrelon-desktop", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_directory_symlink("2.0.32", root_ / "current");
  }

  plugins::UpdaterOptions options() const {
    plugins::UpdaterOptions options;
    options.allow_plain_http_loopback = true;
    options.program = (root_ / "current" / "bin" / "kestrelon-desktop").string();
    return options;
  }

  test_support::PluginApp& app(plugins::UpdaterOptions options) {
    auto plugin = plugins::updater(
        entry(Json::array({server_.url("/latest.json")}), base64(key_.public_file())), std::move(options));
    auto context = test_support::granting_context({plugin});
    context->package_info.version = SemVer::parse("2.0.32").value();
    app_.emplace(std::vector<Plugin>{plugin}, nullptr, context);
    return *app_;
  }
  test_support::PluginApp& app() { return app(options()); }

  // Publishes a release: the feed announcing `announced`, the archive, and its signature over `signed_bytes`.
  void publish(const std::string& announced, const std::string& archive, const std::string& signature,
               testing::ReleaseServer::Answer download = {}) {
    Json feed{{"version", announced},
              {"notes", "What is new"},
              {"pub_date", "2026-12-16T12:00:00Z"},
              {"platforms",
               {{"linux-x86_64", {{"url", server_.url("/kestrelon.tar.gz")}, {"signature", base64(signature)}}},
                {"linux-aarch64", {{"url", server_.url("/kestrelon.tar.gz")}, {"signature", base64(signature)}}}}}};
    server_.answer("/latest.json", {200, feed.dump()});
    download.body = archive;
    server_.answer("/kestrelon.tar.gz", std::move(download));
  }
  void publish(const std::string& version, const std::vector<TarEntry>& tree) {
    auto archive = testing::make_tar(tree, true);
    publish(version, archive, key_.sign(archive, "version:" + version + " file:kestrelon.tar.gz"));
  }

  std::string tree() const { return testing::snapshot(dir_.path()); }

  testing::TempDir dir_;
  fs::path root_ = dir_.path() / "lib" / "kestrelon-desktop";
  testing::MinisignKey key_;
  testing::ReleaseServer server_;
  std::optional<test_support::PluginApp> app_;
};

TEST_F(Updates, AGoodUpdateIsInstalledAndTheRestartStartsIt) {
  publish("2.0.33", program_tree());
  auto& application = app();
  auto updater = open_updater(application.handle());
  ASSERT_TRUE(updater) << updater.error().to_string();
  auto found = check_update(*updater);
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version(), "2.0.33");
  EXPECT_EQ((*found)->current_version(), "2.0.32");
  EXPECT_EQ((*found)->notes(), "What is new");

  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> announced;
  bool finished = false;
  auto installed = install_update(
      *updater, **found,
      [&](std::size_t chunk, std::optional<std::uint64_t> total) {
        downloaded += chunk;
        announced = total;
      },
      [&] { finished = true; });
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_TRUE(finished);
  EXPECT_EQ(announced, downloaded);
  EXPECT_GT(downloaded, 0u);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("2.0.33"));
  EXPECT_EQ(testing::read_file(root_ / "current" / "bin" / "kestrelon-desktop"), "new program");
  EXPECT_EQ(testing::read_file(root_ / "2.0.32" / "bin" / "kestrelon-desktop"), "old program");
  EXPECT_EQ(detail::restart_plan(application.handle()).program(),
            fs::canonical(root_) / "current" / "bin" / "kestrelon-desktop");

  ASSERT_TRUE(restart_application(application.handle()));
  application.headless().pump();
  EXPECT_TRUE(application.services().restarted());
}

TEST_F(Updates, NoNewerVersionIsNoUpdate) {
  for (const char* version : {"2.0.32", "2.0.31", "2.0.32-rc.1", "1.99.99", "2.0.32+rebuilt"}) {
    publish(version, program_tree());
    auto found = check_update(open_updater(app().handle()).value());
    ASSERT_TRUE(found) << version << ": " << found.error().to_string();
    EXPECT_FALSE(found->has_value()) << version;
  }
  EXPECT_EQ(server_.requests("/kestrelon.tar.gz"), 0u);
}

TEST_F(Updates, TamperedOrUnsafeUpdatesAreRefusedAndTheInstalledTreeStaysAsItWas) {
  const auto good = testing::make_tar(program_tree(), true);
  auto signed_as = [&](const std::string& archive, const std::string& version) {
    return key_.sign(archive, "version:" + version + " file:kestrelon.tar.gz");
  };
  auto with_line = [](std::string signature, std::size_t index, const std::function<std::string(std::string)>& edit) {
    std::vector<std::string> lines;
    std::stringstream in(signature);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    lines[index] = edit(lines[index]);
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
  };
  auto flip_key_id = [](std::string line) {
    auto decoded = minisign_decode(line);
    decoded[3] = static_cast<char>(decoded[3] ^ 0x01);
    return base64(decoded);
  };
  std::string flipped = good;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  testing::MinisignKey other;
  // A correctly signed archive with one more entry.
  auto unsafe = [&](TarEntry extra) {
    auto tree = program_tree();
    tree.push_back(std::move(extra));
    auto archive = testing::make_tar(tree, true);
    return std::pair{archive, signed_as(archive, "2.0.33")};
  };
  const auto dotdot = unsafe({"../escape", Kind::File, "x"});
  const auto absolute = unsafe({"/tmp/kestrelon-escape", Kind::File, "x"});
  const auto symlink = unsafe({"share/out", Kind::Symlink, "", "../../.."});
  const auto hardlink = unsafe({"share/passwd", Kind::Hardlink, "", "/etc/passwd"});
  const auto device = unsafe({"dev/null", Kind::CharDevice});

  struct Case {
    const char* what;
    std::string archive;
    std::string signature;
    std::string announced = "2.0.33";
    testing::ReleaseServer::Answer download{};
    plugins::UpdaterOptions options{};
    const char* error = "";
  };
  auto with_options = [&](auto edit) {
    auto o = options();
    edit(o);
    return o;
  };
  std::vector<Case> cases = {
      {"a flipped byte in the archive", flipped, signed_as(good, "2.0.33"), "2.0.33", {}, options(),
       "does not match the file"},
      {"a wrong key id", good, with_line(signed_as(good, "2.0.33"), 1, flip_key_id), "2.0.33", {}, options(),
       "another key"},
      {"a signature by another key", good, other.sign(good, "version:2.0.33"), "2.0.33", {}, options(),
       "another key"},
      {"a tampered trusted comment", good,
       with_line(signed_as(good, "2.0.31"), 2, [](std::string) { return "trusted comment: version:2.0.33"; }),
       "2.0.33", {}, options(), "trusted comment does not match"},
      {"a signed older build announced as newer", good, signed_as(good, "2.0.31"), "2.0.33", {}, options(),
       "is not the announced version"},
      {"a feed version that differs from the signed one", good, signed_as(good, "2.0.34"), "2.0.33", {}, options(),
       "is not the announced version"},
      {"a signature without a version", good, key_.sign(good, "file:kestrelon.tar.gz"), "2.0.33", {}, options(),
       "names no version"},
      {"an archive entry with ../", dotdot.first, dotdot.second, "2.0.33", {}, options(), "\"..\""},
      {"an absolute path", absolute.first, absolute.second, "2.0.33", {}, options(), "absolute name"},
      {"a symlink out of the tree", symlink.first, symlink.second, "2.0.33", {}, options(), "link out of the tree"},
      {"a hard link out of the tree", hardlink.first, hardlink.second, "2.0.33", {}, options(), "hard link"},
      {"a device node", device.first, device.second,
       "2.0.33", {}, options(), "device"},
      {"a download larger than the bound", good, signed_as(good, "2.0.33"), "2.0.33", {},
       with_options([](auto& o) { o.max_download_bytes = 64; }), "larger than 64 bytes"},
      {"an archive that unpacks beyond the bound", good, signed_as(good, "2.0.33"), "2.0.33", {},
       with_options([](auto& o) { o.max_unpacked_bytes = 10; }), "more than 10 bytes"},
      {"a truncated download", good, signed_as(good, "2.0.33"), "2.0.33",
       testing::ReleaseServer::Answer{.cut_after = good.size() / 2}, options(), "cannot download the update"},
      {"a download that is not found", good, signed_as(good, "2.0.33"), "2.0.33", testing::ReleaseServer::Answer{404},
       options(), "status 404"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = tree();
    publish(c.announced, c.archive, c.signature, c.download);
    auto& application = app(c.options);
    auto updater = open_updater(application.handle()).value();
    auto found = check_update(updater);
    ASSERT_TRUE(found && found->has_value());
    auto installed = install_update(updater, **found, nullptr, nullptr);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().to_string().find(c.error), std::string::npos) << installed.error().to_string();
    EXPECT_EQ(tree(), before);
    EXPECT_FALSE(fs::exists("/tmp/kestrelon-escape"));
    EXPECT_FALSE(detail::restart_plan(application.handle()).program());
  }
}

TEST_F(Updates, AFeedThatIsNotJsonOrNotThereFailsTheCheck) {
  const std::vector<std::pair<testing::ReleaseServer::Answer, const char*>> cases = {
      {{200, "<html>maintenance</html>"}, "not valid JSON"},
      {{500, "{}"}, "status 500"},
      {{200, R"({"version":"2.0.33","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})"}, "no entry for"},
  };
  for (const auto& [answer, error] : cases) {
    server_.answer("/latest.json", answer);
    auto found = check_update(open_updater(app().handle()).value());
    ASSERT_FALSE(found) << error;
    EXPECT_NE(found.error().to_string().find(error), std::string::npos) << found.error().to_string();
  }
  // Nobody listening: the check fails, it does not hang.
  auto plugin = plugins::updater(entry(Json::array({"http://127.0.0.1:1/latest.json"}), base64(key_.public_file())),
                                 options());
  auto context = test_support::granting_context({plugin});
  context->package_info.version = SemVer::parse("2.0.32").value();
  test_support::PluginApp offline({plugin}, nullptr, context);
  auto found = check_update(open_updater(offline.handle()).value());
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().to_string().find("cannot reach the update feed"), std::string::npos);
}

TEST_F(Updates, AProgramThatIsNotAnInstalledCopyRefusesBeforeDownloading) {
  publish("2.0.33", program_tree());
  testing::write_file(dir_.path() / "build" / "kestrelon-desktop", "built program");
  auto o = options();
  o.program = (dir_.path() / "build" / "kestrelon-desktop").string();
  auto updater = open_updater(app(o).handle()).value();
  auto found = check_update(updater).value();
  ASSERT_TRUE(found);
  auto installed = install_update(updater, *found, nullptr, nullptr);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().to_string().find("is not an installed copy of the application"), std::string::npos);
  EXPECT_EQ(server_.requests("/kestrelon.tar.gz"), 0u);
}

TEST_F(Updates, TwoInstallationsAtOnceMakeOne) {
  // One archive for both: gzip stamps the time of packing, so two packings a second apart differ.
  const auto archive = testing::make_tar(program_tree(), true);
  publish("2.0.33", archive, key_.sign(archive, "version:2.0.33"), {.hold = true});
  auto updater = open_updater(app().handle()).value();
  auto found = check_update(updater).value();
  ASSERT_TRUE(found);
  Result<void> first;
  std::thread menu([&] { first = install_update(updater, *found, nullptr, nullptr); });
  ASSERT_TRUE(server_.wait_for_request("/kestrelon.tar.gz"));
  // The page asks while the menu's installation is still downloading.
  auto rid = test_support::json_of(app_->invoke("plugin:updater|check"));
  ASSERT_TRUE(rid && rid->is_object()) << (rid ? rid->dump() : "");
  auto page = app_->invoke("plugin:updater|download_and_install", Json{{"rid", (*rid)["rid"]}});
  EXPECT_EQ(test_support::rejection_of(page), "another update is being installed");
  auto second = install_update(updater, *found, nullptr, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "another update is being installed");
  server_.release();
  menu.join();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(server_.requests("/kestrelon.tar.gz"), 1u);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("2.0.33"));
}

TEST_F(Updates, ThePageChecksDownloadsWithProgressAndInstalls) {
  publish("2.0.33", program_tree());
  auto& application = app();
  WindowSettings main;
  main.label = "main";
  ASSERT_TRUE(build_window(application.handle(), main));
  auto checked = test_support::json_of(application.invoke("plugin:updater|check", Json{{"allowDowngrades", true}}));
  ASSERT_TRUE(checked && checked->is_object());
  EXPECT_EQ((*checked)["version"], "2.0.33");
  EXPECT_EQ((*checked)["currentVersion"], "2.0.32");
  EXPECT_EQ((*checked)["body"], "What is new");
  EXPECT_EQ((*checked)["rawJson"]["version"], "2.0.33");

  auto early = application.invoke("plugin:updater|install", Json{{"rid", (*checked)["rid"]}});
  EXPECT_EQ(test_support::rejection_of(early), "the update has not been downloaded");

  auto bytes = application.invoke("plugin:updater|download",
                                   Json{{"rid", (*checked)["rid"]}, {"onEvent", {{"__channel__", 7}}}});
  ASSERT_TRUE(test_support::json_of(bytes)) << test_support::rejection_of(bytes);
  auto heard = application.headless().webview("main")->channel_messages();
  ASSERT_GE(heard.size(), 3u);
  EXPECT_EQ(heard.front().message["event"], "Started");
  std::uint64_t total = 0;
  for (std::size_t i = 1; i + 1 < heard.size(); ++i) {
    EXPECT_EQ(heard[i].message["event"], "Progress");
    total += heard[i].message["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(heard.front().message["data"]["contentLength"], total);
  EXPECT_EQ(heard.back().message, (Json{{"event", "Finished"}}));
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("2.0.32"));  // downloading installs nothing

  auto installed = application.invoke("plugin:updater|install",
                                      Json{{"updateRid", (*checked)["rid"]}, {"bytesRid", *test_support::json_of(bytes)}});
  ASSERT_TRUE(test_support::json_of(installed)) << test_support::rejection_of(installed);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("2.0.33"));
  EXPECT_EQ(detail::restart_plan(application.handle()).program(),
            fs::canonical(root_) / "current" / "bin" / "kestrelon-desktop");
}

TEST_F(Updates, ThePageGetsNullWhenThereIsNothingNewer) {
  publish("2.0.32", program_tree());
  EXPECT_EQ(test_support::json_of(app().invoke("plugin:updater|check")), Json(nullptr));
  EXPECT_EQ(test_support::rejection_of(app_->invoke("plugin:updater|download_and_install", Json{{"rid", 999}})),
            "no update is known by that resource id");
}

}  // namespace
}  // namespace shell
