// GCC 12 at -O3 warns that parts of the tamper table's aggregates may be used uninitialised; they are not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "plugins/plugin_test_support.hpp"
#include "plugins/update_test_support.hpp"
#include "shell/plugins.hpp"
#include "shell/updater.hpp"
#include "shell_headless/headless.hpp"
#include "system/restart_plan.hpp"
#include "system/unique_fd.hpp"

// Tests for the updater plugin. The first tests only read configuration entries. The rest run
// against a local release server, with a temporary install tree of version folders beside a
// relative "current" link, and check, download and install through the updater calls and the
// page's commands. They verify that tampered or unsafe releases leave the tree as it was. To test
// installs racing or dying in another process, the test binary starts a second copy of itself, and
// the wrapper around the archive library's block writer lets that copy stop in the middle of
// unpacking. InstallerProcess steers that copy through two pipes, and UpdateInstallerProcess is
// what the copy runs. The Updates fixture's app() replaces the application on each call, so each
// call stands for a fresh start of the program, and start-time cleanup runs each time.
extern char** environ;

namespace {
// Set in the installer processes these tests start (see InstallerProcess): the unpacking stops before the
// block of data with this number, 1 for the first.
constexpr const char* PAUSE_ENV = "KESTRELON_TEST_PAUSE_AT_BLOCK";
// It is written to only when PAUSE_ENV or INSTALLER_ENV is set, which only a process started by
// InstallerProcess has. posix_spawn duplicates a pipe onto this descriptor there.
constexpr int PAUSED_FD = 3;  // where such a process says that it stopped, and how it ended
}  // namespace

// The archive library's disk writer, as this test program sees it: unchanged, except that an installer process
// started by these tests stops in the middle of unpacking, says so and waits for a byte on its standard input,
// so that the test can kill it there, or let it go on while another process tries to install.
extern "C" la_ssize_t archive_write_data_block(struct archive* writer, const void* buffer, size_t length,
                                               la_int64_t offset) {
  using Write = la_ssize_t (*)(struct archive*, const void*, size_t, la_int64_t);
  // RTLD_NEXT skips this executable's own definition and finds the archive library's one. The
  // lookup is static, so it runs once per process.
  static const auto library = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "archive_write_data_block"));
  // This is read once. If the variable is unset or not a number, atol gives 0 and no block pauses,
  // which is the case in the test process itself.
  static const long pause_at = std::getenv(PAUSE_ENV) != nullptr ? std::atol(std::getenv(PAUSE_ENV)) : 0;
  // This counts every block written in the process, across archives. With pause_at 3, the first
  // two calls write normally and the third stops before writing.
  static std::atomic<long> blocks{0};
  // The check is an equality after the increment, so a process pauses at most once, even if it
  // unpacks again later.
  if (pause_at > 0 && ++blocks == pause_at) {
    (void)!::write(PAUSED_FD, "paused\n", 7);
    // The read returns on one byte from go_on(), or on end of file once the parent's end of the
    // pipe is closed. Either way, unpacking then goes on.
    char go = 0;
    (void)!::read(STDIN_FILENO, &go, 1);
  }
  // Every block, paused or not, is written by the library itself, so what lands on disk is
  // unchanged.
  return library(writer, buffer, length, offset);
}

namespace shell {
namespace {

// This decodes standard padded base64. The buffer starts as long as the text, which is always
// enough, and is trimmed to the length sodium reports.
std::string minisign_decode(const std::string& line) {
  std::string decoded(line.size(), '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), line.data(), line.size(), nullptr,
                    &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  decoded.resize(length);
  return decoded;
}

// sodium_base64_encoded_len counts a terminating NUL. For example, 3 bytes give 4 characters plus
// the NUL, so 5, trimmed here to 4.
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
  // With the defaults this makes 2 + 8 + 32 = 42 bytes, which encode to exactly 56 base64
  // characters. Each parameter lets a case in RefusesEntriesOfAnyOtherForm break one rule of the
  // form.
  key += std::string(8, '\x11') + std::string(key_bytes, '\x22');
  // The configuration carries this whole text base64-encoded again. The tests expect public_key to
  // come back as this text, decoded once.
  return std::string(comment) + "\n" + base64(key) + "\n";
}

// This builds the configuration entry the updater reads: an "endpoints" array and a "pubkey"
// value.
Json entry(Json endpoints, Json pubkey) { return Json{{"endpoints", std::move(endpoints)}, {"pubkey", std::move(pubkey)}}; }

// The tests that use this only read configuration and never fetch from it.
const std::string FEED = "https://feed.kestrelon.invalid/latest.json";

// The key given is the base64 of the key file, and the settings must hold the file's text itself.
TEST(UpdaterConfig, AcceptsOneHttpsEndpointAndAMinisignKey) {
  auto settings = plugins::read_updater_config(entry(Json::array({FEED}), base64(key_file())));
  ASSERT_TRUE(settings) << settings.error().to_string();
  EXPECT_EQ(settings->endpoint, FEED);
  EXPECT_EQ(settings->public_key, key_file());
}

// Each case departs from the accepted form in one way. Every one must fail with the same message
// prefix. Plain http is refused here even on the loopback address, because the second argument is
// not given.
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
  // An ASSERT inside the loop ends the whole test at the first case that is accepted, and c.what
  // names that case.
  for (const auto& c : cases) {
    auto settings = plugins::read_updater_config(c.entry);
    ASSERT_FALSE(settings) << c.what;
    EXPECT_TRUE(settings.error().to_string().starts_with("invalid updater configuration")) << c.what;
  }
}

// A registration that fails must leave no UpdaterSettings state behind. A later good entry on the
// same application is still taken.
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

// The program entry gets mode 0755, and the sound keeps the default mode. Varying the program text
// lets tests tell versions apart by content.
std::vector<TarEntry> program_tree(std::string program = "new program") {
  return {{"bin/kestrelon-desktop", Kind::File, std::move(program), "", 0755},
          {"share/kestrelon-desktop/sounds/notification.wav", Kind::File, "new sound"}};
}

// An installed copy at 2.0.32, a key, a release server, and an application whose updater asks that server.
class Updates : public ::testing::Test {
 protected:
  // root_ is initialised from dir_ before this body runs, which holds only while root_ stays
  // declared after dir_. The link target is the bare name "2.0.32", so read_symlink compares
  // against a plain version name.
  Updates() {
    testing::write_file(root_ / "2.0.32" / "bin" / "kestrelon-desktop", "old program");
    fs::permissions(root_ / "2.0.32" / "bin" / "kestrelon-desktop", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_directory_symlink("2.0.32", root_ / "current");
  }

  // Plain loopback http must be allowed because the release server answers over http on 127.0.0.1.
  // The program path goes through "current", as an installed copy's does.
  plugins::UpdaterOptions options() const {
    plugins::UpdaterOptions options;
    options.allow_plain_http_loopback = true;
    options.program = (root_ / "current" / "bin" / "kestrelon-desktop").string();
    return options;
  }

  // emplace destroys the previous application before building the next one, so each call is a new
  // start of the program. The version is always 2.0.32, whichever folder options.program points
  // into.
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
    // Both platforms name the same archive and signature, so the feed has an entry on either
    // machine. `announced` may differ from the signed version, for cases that test that mismatch.
    Json feed{{"version", announced},
              {"notes", "What is new"},
              {"pub_date", "2026-12-16T12:00:00Z"},
              {"platforms",
               {{"linux-x86_64", {{"url", server_.url("/kestrelon.tar.gz")}, {"signature", base64(signature)}}},
                {"linux-aarch64", {{"url", server_.url("/kestrelon.tar.gz")}, {"signature", base64(signature)}}}}}};
    server_.answer("/latest.json", {200, feed.dump()});
    // The archive overwrites any body the caller set, so callers pass only the status, cut, or
    // hold parts of the answer.
    download.body = archive;
    server_.answer("/kestrelon.tar.gz", std::move(download));
  }
  void publish(const std::string& version, const std::vector<TarEntry>& tree) {
    auto archive = testing::make_tar(tree, true);
    // The trusted comment names the version and the file name. The tamper cases change one of
    // these to draw each refusal.
    publish(version, archive, key_.sign(archive, "version:" + version + " file:kestrelon.tar.gz"));
  }

  // This snapshots the whole temporary directory, so a staging folder left behind also shows as a
  // difference.
  std::string tree() const { return testing::snapshot(dir_.path()); }

  // The folders beside "current": the versions, and what an install works in.
  std::vector<std::string> folders() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_))
      if (entry.is_directory() && !entry.is_symlink()) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Starts the current version, which checks for the update and installs it.
  Result<void> start_and_install() {
    // .value() throws if the updater cannot be opened. Calling app() here makes this a fresh start
    // before the check, so start-time cleanup runs first.
    auto updater = open_updater(app().handle()).value();
    auto found = check_update(updater);
    if (!found) return std::unexpected(found.error());
    // check_update gives an error, no update, or an update. Only the third reaches the install.
    if (!*found) return fail("no update announced");
    return install_update(updater, **found, nullptr, nullptr);
  }

  bool logged(std::string_view text) const {
    // Only the current application's records are searched, so the app() call whose start logged
    // the text must be the latest one.
    for (const auto& record : app_->headless().log_records())
      if (record.target == "shell::updater" && record.text == text) return true;
    return false;
  }

  // What an installer process of InstallerProcess needs to ask this test's server as this copy's program.
  Json installer_settings() const {
    // The child process receives this as JSON in INSTALLER_ENV, so it asks the same server, with
    // the same key, for the same installed copy.
    return Json{{"feed", server_.url("/latest.json")},
                {"pubkey", base64(key_.public_file())},
                {"program", options().program}};
  }

  // The members are destroyed in reverse order. The application goes first and the directory last,
  // so nothing of the application outlives the server or the tree.
  testing::TempDir dir_;
  fs::path root_ = dir_.path() / "lib" / "kestrelon-desktop";
  testing::MinisignKey key_;
  testing::ReleaseServer server_;
  std::optional<test_support::PluginApp> app_;
};

// The progress callback gets each chunk's size and the announced total. The sum of the chunks must
// equal that total.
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
  // After the switch, "current" names the new folder, and the old folder stays as it was.
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("2.0.33"));
  EXPECT_EQ(testing::read_file(root_ / "current" / "bin" / "kestrelon-desktop"), "new program");
  EXPECT_EQ(testing::read_file(root_ / "2.0.32" / "bin" / "kestrelon-desktop"), "old program");
  // The restart plan names the program through "current", not through the new version's folder.
  EXPECT_EQ(detail::restart_plan(application.handle()).program(),
            fs::canonical(root_) / "current" / "bin" / "kestrelon-desktop");

  ASSERT_TRUE(restart_application(application.handle()));
  // Pumping runs the queued restart, after which the headless services record it.
  application.headless().pump();
  EXPECT_TRUE(application.services().restarted());
}

TEST_F(Updates, NoNewerVersionIsNoUpdate) {
  // None of these is newer. The same version, an older one, a prerelease of the same version
  // (which ranks below it), and the same version with build metadata (which does not change its
  // rank) all give no update.
  for (const char* version : {"2.0.32", "2.0.31", "2.0.32-rc.1", "1.99.99", "2.0.32+rebuilt"}) {
    publish(version, program_tree());
    auto found = check_update(open_updater(app().handle()).value());
    ASSERT_TRUE(found) << version << ": " << found.error().to_string();
    EXPECT_FALSE(found->has_value()) << version;
  }
  // Since no check found an update, the archive must never have been requested.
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
    // A decoded signature line starts with a 2-byte algorithm followed by the 8-byte key id, so
    // byte 3 lies inside the key id.
    decoded[3] = static_cast<char>(decoded[3] ^ 0x01);
    return base64(decoded);
  };
  std::string flipped = good;
  // The signature still covers `good`, so only the archive's bytes disagree with it.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  testing::MinisignKey other;
  // A correctly signed archive with more entries, packed by the archive library or header by header.
  auto unsafe_all = [&](std::vector<TarEntry> extra, bool raw = false) {
    auto tree = program_tree();
    tree.insert(tree.end(), extra.begin(), extra.end());
    auto archive = raw ? testing::make_raw_tar(tree) : testing::make_tar(tree, true);
    return std::pair{archive, signed_as(archive, "2.0.33")};
  };
  auto unsafe = [&](TarEntry extra) { return unsafe_all({std::move(extra)}); };
  const auto dotdot = unsafe({"../escape", Kind::File, "x"});
  const auto absolute = unsafe({"/tmp/kestrelon-escape", Kind::File, "x"});
  const auto symlink = unsafe({"share/out", Kind::Symlink, "", "../../.."});
  const auto hardlink = unsafe({"share/passwd", Kind::Hardlink, "", "/etc/passwd"});
  const auto device = unsafe({"dev/null", Kind::CharDevice});
  // Links that each read as staying inside, but lead out through other links of the archive: a link to the
  // tree's root deep down, and a link that climbs from there; three links in a chain, the last one first.
  const auto through_link = unsafe_all(
      {{"a/b/c/d/e/f/g/h/", Kind::Folder, "", "", 0755},
       {"a/b/c/d/e/f/g/h/l", Kind::Symlink, "", "../../../../../../../.."},
       {"share/t", Kind::Symlink, "", "../a/b/c/d/e/f/g/h/l/../../../../../../../../etc/hostname"}});
  // This trace is for share/three. a/b/one points from a/b up to the root. So a/b/two is
  // one/a/b/one, which is the root again. So share/three resolves to two levels above the tree.
  // Read as text it stays inside. The links come in the archive in the order three, two, one.
  const auto chain = unsafe_all({{"share/three", Kind::Symlink, "", "../a/b/two/../../etc/hostname"},
                                 {"a/b/two", Kind::Symlink, "", "one/a/b/one"},
                                 {"a/b/one", Kind::Symlink, "", "../.."}});
  // The folder and file that follow the link have the same name as the link. Writing them through
  // the link would put evil under bin.
  const auto link_then_folder = unsafe_all({{"share/x", Kind::Symlink, "", "../bin"},
                                            {"share/x/", Kind::Folder, "", "", 0755},
                                            {"share/x/evil", Kind::File, "x"}});
  // A pax hard link carries 64 KiB into the file it names; the bound is 4 KiB.
  const auto heavy_hardlink = unsafe_all(
      {{"share/same.wav", Kind::Hardlink, std::string(64 << 10, 'x'),
        "share/kestrelon-desktop/sounds/notification.wav"}},
      true);
  // Headers that give a file more or fewer bytes than follow it.
  const auto says_more = unsafe_all({{"share/more", Kind::File, "short", "", 0644, std::uint64_t{1} << 20}}, true);
  const auto says_less = unsafe_all({{"share/less", Kind::File, std::string(2000, 'y'), "", 0644, 4}}, true);

  // Most fields default to the good path, so each case states only what differs, plus the expected
  // error text.
  struct Case {
    const char* what;
    std::string archive;
    std::string signature;
    std::string announced = "2.0.33";
    testing::ReleaseServer::Answer download{};
    plugins::UpdaterOptions options{};
    const char* error = "";
    std::optional<std::string> feed{};  // what the feed answers instead of announcing the archive
  };
  // This copies the fixture's options and edits one field, keeping plain loopback http and the
  // program path.
  auto with_options = [&](auto edit) {
    auto o = options();
    edit(o);
    return o;
  };
  // `error` is matched as a substring of the refusal. Each archive case passes the check and is
  // refused by the install. The nested feed case fails at the check, with a feed whose notes open
  // 100,000 arrays.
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
      {"a link through an in-tree link to a folder", through_link.first, through_link.second, "2.0.33", {}, options(),
       "link out of the tree: share/t"},
      {"a chain of three links", chain.first, chain.second, "2.0.33", {}, options(),
       "link out of the tree: share/three"},
      {"a link replaced by a folder of the same name", link_then_folder.first, link_then_folder.second, "2.0.33", {},
       options(), "holds share/x twice"},
      {"a hard link with data over the bound", heavy_hardlink.first, heavy_hardlink.second, "2.0.33", {},
       with_options([](auto& o) { o.max_unpacked_bytes = 4096; }), "more than 4096 bytes"},
      {"a header that says more than its data", says_more.first, says_more.second, "2.0.33", {}, options(), "damaged"},
      {"a header that says less than its data", says_less.first, says_less.second, "2.0.33", {}, options(), "damaged"},
      {"a feed nested 100,000 deep", good, signed_as(good, "2.0.33"), "2.0.33", {}, options(), "nested deeper than",
       R"({"version":"2.0.33","platforms":{},"notes":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both answers are replaced for each case, so nothing published by an earlier case carries
    // over.
    publish(c.announced, c.archive, c.signature, c.download);
    if (c.feed) server_.answer("/latest.json", {200, *c.feed});
    // The application is rebuilt with the case's options. The snapshot is taken after its start,
    // so only the check and the install are compared.
    auto& application = app(c.options);
    const auto before = tree();
    auto updater = open_updater(application.handle()).value();
    auto found = check_update(updater);
    // A case with its own feed must fail at the check, leave the tree unchanged, and never reach
    // an install.
    if (c.feed) {
      ASSERT_FALSE(found);
      EXPECT_NE(found.error().to_string().find(c.error), std::string::npos) << found.error().to_string();
      EXPECT_EQ(tree(), before);
      continue;
    }
    ASSERT_TRUE(found && found->has_value());
    auto installed = install_update(updater, **found, nullptr, nullptr);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().to_string().find(c.error), std::string::npos) << installed.error().to_string();
    EXPECT_EQ(tree(), before);
    // No case may leave the absolute-path entry's target on disk.
    EXPECT_FALSE(fs::exists("/tmp/kestrelon-escape"));
    // A refused install leaves no program in the restart plan, so a restart would not start
    // anything new.
    EXPECT_FALSE(detail::restart_plan(application.handle()).program());
  }
}

TEST_F(Updates, AFeedThatIsNotJsonOrNotThereFailsTheCheck) {
  // These are a body that is not JSON, a server error, and a feed whose only platform is one these
  // tests never run on.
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
  // This program lies outside the versioned tree beside "current", so the install must refuse
  // before any download.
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
  // With hold, the server keeps the download open until release(), so the first install is still
  // downloading while the others try.
  publish("2.0.33", archive, key_.sign(archive, "version:2.0.33"), {.hold = true});
  auto updater = open_updater(app().handle()).value();
  auto found = check_update(updater).value();
  ASSERT_TRUE(found);
  Result<void> first;
  // `first` is written on the other thread and read only after join().
  std::thread menu([&] { first = install_update(updater, *found, nullptr, nullptr); });
  // Waiting for the request makes sure the first install holds the update before the other
  // attempts start.
  ASSERT_TRUE(server_.wait_for_request("/kestrelon.tar.gz"));
  // The page asks while the menu's installation is still downloading.
  auto rid = test_support::json_of(app_->invoke("plugin:updater|check"));
  ASSERT_TRUE(rid && rid->is_object()) << (rid ? rid->dump() : "");
  // The page's command and the direct call must each get the same refusal while the first install
  // runs.
  auto page = app_->invoke("plugin:updater|download_and_install", Json{{"rid", (*rid)["rid"]}});
  EXPECT_EQ(test_support::rejection_of(page), "another update is being installed");
  auto second = install_update(updater, *found, nullptr, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "another update is being installed");
  server_.release();
  menu.join();
  ASSERT_TRUE(first) << first.error().to_string();
  // Only one download happened, so the refused attempts fetched nothing.
  EXPECT_EQ(server_.requests("/kestrelon.tar.gz"), 1u);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("2.0.33"));
}

// ---- installs across processes, kills, umasks and starts -----------------------------------------------------

constexpr const char* INSTALLER_ENV = "KESTRELON_TEST_UPDATE_INSTALLER";

// This test program started again as another process of the application with an updater of its own, as a
// second session of the program is: it installs what the feed announces and says on PAUSED_FD how that ended
// ("installed" or "refused: …"). With `pause_at_block` it first stops in the middle of unpacking, says "paused"
// and waits for go_on() or kill().
class InstallerProcess {
 public:
  // The pipes are close-on-exec, so the child keeps only the ends that dup2 puts on descriptor 3
  // and on stdin. The parent then closes those ends, so its reads see end of file once the child
  // dies. If a pipe cannot be made, no process is started and pid_ stays -1.
  InstallerProcess(const Json& settings, long pause_at_block, const fs::path& output) {
    int said[2];
    int go[2];
    if (::pipe2(said, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
    said_ = detail::UniqueFd(said[0]);
    go_ = detail::UniqueFd(go[1]);
    // The child is this same test binary, filtered down to the single test that acts as the
    // installer.
    std::string program = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=UpdateInstallerProcess.*";
    char* argv[] = {program.data(), filter.data(), nullptr};
    std::vector<std::string> env_text;
    // The child gets this process's environment plus the settings and the pause block, so
    // PAUSE_ENV 0 means it never pauses.
    for (char** entry = environ; *entry != nullptr; ++entry) env_text.emplace_back(*entry);
    env_text.push_back(std::string(INSTALLER_ENV) + "=" + settings.dump());
    env_text.push_back(std::string(PAUSE_ENV) + "=" + std::to_string(pause_at_block));
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // The file actions run in order. Stdout is opened on the log file before stderr is made a copy
    // of it, so both outputs land in the file the tests print on failure.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, said[1], PAUSED_FD);
    ::posix_spawn_file_actions_adddup2(&actions, go[0], STDIN_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(said[1]);
    ::close(go[0]);
  }
  // A process still running when its owner goes out of scope is killed and reaped, so no child
  // outlives a failed assertion.
  ~InstallerProcess() {
    if (pid_ > 0) kill();
  }
  // A copy would kill and reap the same pid twice and close the same pipe ends twice.
  InstallerProcess(const InstallerProcess&) = delete;
  InstallerProcess& operator=(const InstallerProcess&) = delete;

  // The next line it says; empty once it has ended, or said nothing for a minute.
  std::string next_line() {
    std::string line;
    // Reading one byte at a time consumes nothing past the newline, so the next call starts at the
    // next line.
    for (char c = 0; c != '\n';) {
      pollfd ready{said_.get(), POLLIN, 0};
      // A poll timeout of 60 seconds, or a read of 0 bytes at end of file, ends with an empty
      // string.
      if (::poll(&ready, 1, 60'000) != 1 || ::read(said_.get(), &c, 1) != 1) return "";
      if (c != '\n') line += c;
    }
    return line;
  }
  // One byte is enough to return from the read in the wrapped block writer.
  void go_on() { (void)!::write(go_.get(), "g", 1); }
  // SIGKILL gives the child no chance to clean up, which is what the kill test needs. Reaping here
  // means wait() then returns -1.
  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }
  // Its exit status, once it has ended; -1 when it was killed or never started.
  int wait() {
    int status = 0;
    // std::exchange clears pid_ first, so a second call, or the destructor, does nothing more.
    if (pid_ <= 0 || ::waitpid(std::exchange(pid_, -1), &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  detail::UniqueFd said_;
  detail::UniqueFd go_;
};

// The installer process itself; skipped in an ordinary run.
TEST(UpdateInstallerProcess, InstallsWhatTheFeedAnnounces) {
  const char* given = std::getenv(INSTALLER_ENV);
  // This test does real work only in a child started by InstallerProcess.
  if (given == nullptr) GTEST_SKIP() << "run by InstallerProcess only";
  const auto settings = Json::parse(given);
  auto say = [](std::string line) {
    line += "\n";
    (void)!::write(PAUSED_FD, line.data(), line.size());
  };
  plugins::UpdaterOptions options;
  options.allow_plain_http_loopback = true;
  options.program = settings["program"].get<std::string>();
  auto plugin = plugins::updater(entry(Json::array({settings["feed"]}), settings["pubkey"]), options);
  auto context = test_support::granting_context({plugin});
  // This is the same version as the parent's application, so both processes see 2.0.33 as newer.
  context->package_info.version = SemVer::parse("2.0.32").value();
  test_support::PluginApp app({plugin}, nullptr, context);
  auto updater = open_updater(app.handle()).value();
  auto found = check_update(updater);
  if (!found || !*found) {
    say("refused: " + (found ? std::string("no update announced") : found.error().to_string()));
    // std::_Exit ends at once, skipping gtest's own end of run and any static destructors, so the
    // parent sees exactly this status.
    std::_Exit(1);
  }
  auto installed = install_update(updater, **found, nullptr, nullptr);
  say(installed ? "installed" : "refused: " + installed.error().to_string());
  std::_Exit(installed ? 0 : 1);
}

// A release big enough to stop in: the program and its sound come first, then four more files.
std::vector<TarEntry> release_with_more_files() {
  auto tree = program_tree();
  for (int i = 0; i < 4; ++i)
    tree.push_back({"share/kestrelon-desktop/data-" + std::to_string(i), Kind::File, std::string(64 << 10, 'd')});
  return tree;
}

TEST_F(Updates, AnInstallKilledWhileUnpackingIsClearedAtTheNextStartAndTheNextInstallSucceeds) {
  publish("2.0.33", release_with_more_files());
  app();  // the copy has started before
  const auto before = tree();
  testing::TempDir logs;
  {
    // Pausing at block 3 leaves the kill inside the unpack, after the first two files are written.
    InstallerProcess other(installer_settings(), 3, logs.path() / "installer.txt");
    ASSERT_EQ(other.next_line(), "paused") << testing::read_file(logs.path() / "installer.txt");
    // After kill(), pid_ is -1, so the destructor at the end of the scope does nothing.
    other.kill();
  }
  // It died half way: its staging folder holds the program and the sound, and the link is untouched.
  auto left = folders();
  // What is left is the staging folder and 2.0.32. The staging folder sorts first.
  ASSERT_EQ(left.size(), 2u);
  ASSERT_TRUE(left[0].starts_with(".staging-")) << left[0];
  const auto staging = root_ / left[0];
  EXPECT_EQ(testing::read_file(staging / "bin" / "kestrelon-desktop"), "new program");
  EXPECT_EQ(testing::read_file(staging / "share" / "kestrelon-desktop" / "sounds" / "notification.wav"), "new sound");
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("2.0.32"));

  // The next start removes it and says so; the old version runs on as it was.
  app();
  EXPECT_TRUE(logged("removed " + staging.string() + ", left by an update that did not finish"));
  EXPECT_EQ(tree(), before);

  // And the next install goes through.
  auto installed = start_and_install();
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("2.0.33"));
  EXPECT_EQ(testing::read_file(root_ / "current" / "share" / "kestrelon-desktop" / "data-3"),
            std::string(64 << 10, 'd'));
  // The successful install leaves no staging folder of its own.
  EXPECT_EQ(folders(), (std::vector<std::string>{"2.0.32", "2.0.33"}));
}

TEST_F(Updates, TwoProcessesInstallingAtOnceMakeOneInstallAndTheOtherSaysSo) {
  publish("2.0.33", release_with_more_files());
  app();
  testing::TempDir logs;
  InstallerProcess other(installer_settings(), 3, logs.path() / "installer.txt");
  ASSERT_EQ(other.next_line(), "paused") << testing::read_file(logs.path() / "installer.txt");

  // This process installs while the other one unpacks.
  const auto before = tree();
  // While the other process is paused mid-unpack, this start and install both leave the tree
  // unchanged. The start does not remove the other's live staging folder, and the install refuses.
  auto mine = start_and_install();
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.error().to_string(), "another update is being installed");
  EXPECT_EQ(tree(), before);

  other.go_on();
  EXPECT_EQ(other.next_line(), "installed") << testing::read_file(logs.path() / "installer.txt");
  // Exit status 0 is what the child gives after saying "installed".
  EXPECT_EQ(other.wait(), 0);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("2.0.33"));
  EXPECT_EQ(folders(), (std::vector<std::string>{"2.0.32", "2.0.33"}));
}

TEST_F(Updates, ANewVersionGetsFixedModesWhateverTheUmask) {
  auto release = program_tree();
  release.push_back({"bin/helper", Kind::File, "helper", "", 0700});
  // The modes are set-uid 04777, 0700, 0666 and 0777. Each is expected to come out as 0755 for
  // folders and for files under bin, and 0644 for the other files.
  release.push_back({"bin/set-id", Kind::File, "set-id", "", 04777});
  release.push_back({"share/open.txt", Kind::File, "open", "", 0666});
  release.push_back({"share/open/", Kind::Folder, "", "", 0777});
  publish("2.0.33", release);
  // A umask of 0 lets the archive's modes through unless the install sets them itself. The old
  // umask is restored right after, so later tests see the usual one.
  const auto umask_before = ::umask(0);
  auto installed = start_and_install();
  ::umask(umask_before);
  ASSERT_TRUE(installed) << installed.error().to_string();

  std::map<std::string, unsigned> modes;
  const auto tree_root = root_ / "2.0.33";
  modes["."] = static_cast<unsigned>(fs::status(tree_root).permissions());
  for (const auto& entry : fs::recursive_directory_iterator(tree_root))
    modes[entry.path().lexically_relative(tree_root).string()] =
        static_cast<unsigned>(entry.symlink_status().permissions());
  const std::map<std::string, unsigned> expected = {
      {".", 0755},
      {"bin", 0755},
      {"bin/kestrelon-desktop", 0755},
      {"bin/helper", 0755},
      {"bin/set-id", 0755},
      {"share", 0755},
      {"share/kestrelon-desktop", 0755},
      {"share/kestrelon-desktop/sounds", 0755},
      {"share/kestrelon-desktop/sounds/notification.wav", 0644},
      {"share/open.txt", 0644},
      {"share/open", 0755},
  };
  EXPECT_EQ(modes, expected);
}

TEST_F(Updates, AfterEachSwitchTheNewAndThePreviousVersionStayAndStartsRemoveOlderOnesButNotARunningOne) {
  const auto install = [&](const std::string& version) {
    publish(version, program_tree("program " + version));
    auto installed = start_and_install();
    ASSERT_TRUE(installed) << version << ": " << installed.error().to_string();
    EXPECT_EQ(testing::read_file(root_ / "current" / "bin" / "kestrelon-desktop"), "program " + version);
  };
  using Names = std::vector<std::string>;
  install("2.0.33");
  EXPECT_EQ(folders(), (Names{"2.0.32", "2.0.33"}));
  install("2.0.34");
  EXPECT_EQ(folders(), (Names{"2.0.32", "2.0.33", "2.0.34"}));
  // Someone starts 2.0.32's own program (going back by hand): that start keeps the folder it runs from.
  app([&] {
    auto o = options();
    o.program = (root_ / "2.0.32" / "bin" / "kestrelon-desktop").string();
    return o;
  }());
  EXPECT_EQ(folders(), (Names{"2.0.32", "2.0.33", "2.0.34"}));
  // The new version's start removes it, and says so.
  app();
  EXPECT_EQ(folders(), (Names{"2.0.33", "2.0.34"}));
  EXPECT_TRUE(logged("removed the old version 2.0.32 (" + (fs::canonical(root_) / "2.0.32").string() +
                     "); 2.0.34 is current and 2.0.33 stays to go back to"));
  // Each install also starts the application first. So installing 2.0.36 starts with 2.0.35
  // current, which removes 2.0.33.
  install("2.0.35");
  install("2.0.36");
  app();
  EXPECT_EQ(folders(), (Names{"2.0.35", "2.0.36"}));
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("2.0.36"));
}

TEST_F(Updates, ThePageChecksDownloadsWithProgressAndInstalls) {
  publish("2.0.33", program_tree());
  auto& application = app();
  WindowSettings main;
  main.label = "main";
  // The channel messages of the download are read from this "main" window's webview.
  ASSERT_TRUE(build_window(application.handle(), main));
  auto checked = test_support::json_of(application.invoke("plugin:updater|check", Json{{"allowDowngrades", true}}));
  ASSERT_TRUE(checked && checked->is_object());
  EXPECT_EQ((*checked)["version"], "2.0.33");
  EXPECT_EQ((*checked)["currentVersion"], "2.0.32");
  EXPECT_EQ((*checked)["body"], "What is new");
  EXPECT_EQ((*checked)["rawJson"]["version"], "2.0.33");

  // An install that names no downloaded bytes is refused before anything is written.
  auto early = application.invoke("plugin:updater|install", Json{{"rid", (*checked)["rid"]}});
  EXPECT_EQ(test_support::rejection_of(early), "the update has not been downloaded");

  auto bytes = application.invoke("plugin:updater|download",
                                   Json{{"rid", (*checked)["rid"]}, {"onEvent", {{"__channel__", 7}}}});
  ASSERT_TRUE(test_support::json_of(bytes)) << test_support::rejection_of(bytes);
  auto heard = application.headless().webview("main")->channel_messages();
  // There are at least three messages: Started, one or more Progress messages, and Finished.
  ASSERT_GE(heard.size(), 3u);
  EXPECT_EQ(heard.front().message["event"], "Started");
  std::uint64_t total = 0;
  // Only the messages between the first and the last are counted. Their chunk lengths must add up
  // to the contentLength given in Started.
  for (std::size_t i = 1; i + 1 < heard.size(); ++i) {
    EXPECT_EQ(heard[i].message["event"], "Progress");
    total += heard[i].message["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(heard.front().message["data"]["contentLength"], total);
  EXPECT_EQ(heard.back().message, (Json{{"event", "Finished"}}));
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("2.0.32"));  // downloading installs nothing

  // The install takes both ids: the update from check, and the bytes that download returned.
  auto installed = application.invoke("plugin:updater|install",
                                      Json{{"updateRid", (*checked)["rid"]}, {"bytesRid", *test_support::json_of(bytes)}});
  ASSERT_TRUE(test_support::json_of(installed)) << test_support::rejection_of(installed);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("2.0.33"));
  EXPECT_EQ(detail::restart_plan(application.handle()).program(),
            fs::canonical(root_) / "current" / "bin" / "kestrelon-desktop");
}

TEST_F(Updates, ThePageGetsNullWhenThereIsNothingNewer) {
  publish("2.0.32", program_tree());
  // With nothing newer, check answers null, not an object.
  EXPECT_EQ(test_support::json_of(app().invoke("plugin:updater|check")), Json(nullptr));
  // An id that no check handed out is rejected by name.
  EXPECT_EQ(test_support::rejection_of(app_->invoke("plugin:updater|download_and_install", Json{{"rid", 999}})),
            "no update is known by that resource id");
}

}  // namespace
}  // namespace shell
