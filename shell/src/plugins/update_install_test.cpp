/*
 * Tests the installer on real folders under a temporary directory. Each test builds a fresh
 * installed copy, finds it from the path to its program, and hands install_archive tar archives
 * built in memory. Successful installs are checked through the link and the files read through it.
 * Refusals are checked by their error text and by comparing a snapshot of the whole temporary tree
 * taken before and after the attempt.
 */
#include "plugins/update_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "plugins/update_test_support.hpp"

namespace shell::update {
namespace {

namespace fs = std::filesystem;
using testing::make_tar;
using testing::TarEntry;
using testing::TempDir;
using Kind = TarEntry::Kind;

// An installed copy that has started once: <root>/current -> 2.0.32, holding bin/kestrelon-desktop and a sound.
struct Installed {
  TempDir dir;
  fs::path root = dir.path() / "lib" / "kestrelon-desktop";
  Installed() {
    testing::write_file(root / "2.0.32" / "bin" / "kestrelon-desktop", "old program");
    fs::permissions(root / "2.0.32" / "bin" / "kestrelon-desktop", fs::perms::owner_exec, fs::perm_options::add);
    testing::write_file(root / "2.0.32" / "share" / "sounds" / "notification.wav", "old sound");
    fs::create_directory_symlink("2.0.32", root / "current");
    // Tidying runs here so each test starts from a copy that has already started once; copy()
    // calls value(), so a fixture that find_installed_copy rejects throws before any test body
    // runs.
    tidy_installed_copy(copy());
  }
  // The path goes through the "current" link, as the running executable's path would; the first
  // test shows the result comes back with canonical paths.
  fs::path program() const { return root / "current" / "bin" / "kestrelon-desktop"; }
  InstalledCopy copy() const { return find_installed_copy(program()).value(); }
};

// The entries are, in order, name, kind, content, link target and mode. The tree includes a
// symlink relative to its own folder and a hard link naming another entry by its archive name,
// both of which must be accepted.
std::vector<TarEntry> good_tree(std::string program = "new program") {
  return {{"./", Kind::Folder},
          {"./bin/", Kind::Folder, "", "", 0755},
          {"./bin/kestrelon-desktop", Kind::File, std::move(program), "", 0755},
          {"./share/sounds/notification.wav", Kind::File, "new sound"},
          {"./share/sounds/alias.wav", Kind::Symlink, "", "notification.wav"},
          {"./share/same.wav", Kind::Hardlink, "", "./share/sounds/notification.wav"}};
}

TEST(InstalledCopy, IsFoundThroughTheLinkAndNowhereElse) {
  Installed installed;
  auto copy = find_installed_copy(installed.program());
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->root, fs::canonical(installed.root));
  EXPECT_EQ(copy->running_tree, fs::canonical(installed.root / "2.0.32"));
  EXPECT_EQ(copy->program, fs::path("bin/kestrelon-desktop"));

  TempDir loose;
  // A program that has no "current" link above it must be refused.
  testing::write_file(loose.path() / "build" / "kestrelon-desktop", "x");
  auto refused = find_installed_copy(loose.path() / "build" / "kestrelon-desktop");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is not an installed copy of the application"), std::string::npos);
}

TEST(InstallArchive, UnpacksBesideAndSwitchesTheLinkKeepingTheOldTree) {
  // The same tree is installed once as a plain tar and once gzip-compressed.
  for (bool gzip : {false, true}) {
    Installed fresh;
    auto done = install_archive(fresh.copy(), "2.0.33", make_tar(good_tree(), gzip));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(fs::read_symlink(fresh.root / "current"), fs::path("2.0.33"));
    EXPECT_EQ(testing::read_file(fresh.program()), "new program");
    EXPECT_EQ(testing::read_file(fresh.root / "current" / "share" / "sounds" / "alias.wav"), "new sound");
    EXPECT_EQ(testing::read_file(fresh.root / "current" / "share" / "same.wav"), "new sound");
    EXPECT_EQ(testing::read_file(fresh.root / "2.0.32" / "bin" / "kestrelon-desktop"), "old program");
    // Nothing of the staging is left.
    std::vector<std::string> names;
    // Only the lock file, the two version folders and the link may remain; a leftover staging
    // folder would show up as an extra name here.
    for (const auto& entry : fs::directory_iterator(fresh.root)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".update.lock", "2.0.32", "2.0.33", "current"}));
  }
}

TEST(InstallArchive, ASecondInstallWaitsForARestart) {
  Installed installed;
  const auto copy = installed.copy();
  ASSERT_TRUE(install_archive(copy, "2.0.33", make_tar(good_tree())));
  // The second install runs in the same process right after a successful one and must be refused
  // without touching the link.
  auto again = install_archive(copy, "2.0.34", make_tar(good_tree()));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("runs after a restart"), std::string::npos);
  EXPECT_EQ(fs::read_symlink(installed.root / "current"), fs::path("2.0.33"));
}

TEST(InstallArchive, RefusesUnsafeOrBrokenArchivesLeavingTheTreeAsItWas) {
  struct Case {
    const char* what;
    std::string archive;
    const char* error;
    ExtractLimits limits{};
  };
  // Each bad entry is appended to a complete good tree, so that entry alone is what causes the
  // refusal.
  auto with = [](TarEntry extra) {
    auto entries = good_tree();
    entries.push_back(std::move(extra));
    return make_tar(entries);
  };
  // For the limit cases, the 4096-byte program alone passes the 1000-byte bound, and the good
  // tree's six entries pass a bound of 2.
  const std::vector<Case> cases = {
      {"a name with ../", with({"./bin/../../../escape", Kind::File, "x"}), "\"..\""},
      {"a name that is only ..", with({"..", Kind::Folder}), "\"..\""},
      {"an absolute name", with({"/tmp/kestrelon-escape", Kind::File, "x"}), "absolute name"},
      {"a symlink out of the tree", with({"share/out", Kind::Symlink, "", "../../.."}), "link out of the tree"},
      {"an absolute symlink", with({"share/etc", Kind::Symlink, "", "/etc"}), "link out of the tree"},
      {"a hard link out of the tree", with({"share/passwd", Kind::Hardlink, "", "/etc/passwd"}), "hard link"},
      {"a hard link upwards", with({"share/up", Kind::Hardlink, "", "../2.0.32/bin/kestrelon-desktop"}), "hard link"},
      {"a device node", with({"dev/null", Kind::CharDevice}), "device"},
      {"a FIFO", with({"share/pipe", Kind::Fifo}), "device"},
      {"a name given twice", with({"./bin/kestrelon-desktop", Kind::File, "again", "", 0755}), "twice"},
      {"more than the bound", make_tar(good_tree(std::string(4096, 'x'))), "more than 1000 bytes",
       ExtractLimits{.max_total_bytes = 1000}},
      {"too many entries", make_tar(good_tree()), "more than 2 entries", ExtractLimits{.max_entries = 2}},
      {"no program", make_tar({{"share/x", Kind::File, "x"}}), "holds no program"},
      {"a program that is not executable", make_tar({{"bin/kestrelon-desktop", Kind::File, "x", "", 0644}}),
       "holds no program"},
      {"a truncated archive", make_tar(good_tree()).substr(0, 700), "damaged"},
      {"not an archive", "just some text that is no tar archive at all", "not an archive"},
  };
  for (const auto& c : cases) {
    Installed installed;
    // The snapshot covers the whole temporary directory, so any leftover staging folder or changed
    // file makes the case fail.
    const auto before = testing::snapshot(installed.dir.path());
    auto result = install_archive(installed.copy(), "2.0.33", c.archive, c.limits);
    ASSERT_FALSE(result) << c.what;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.what << ": " << result.error();
    EXPECT_EQ(testing::snapshot(installed.dir.path()), before) << c.what;
    // This checks that the absolute-name case did not write outside the tree before it was
    // refused.
    EXPECT_FALSE(fs::exists("/tmp/kestrelon-escape")) << c.what;
  }
}

TEST(InstallArchive, RefusesVersionNamesThatAreNoVersions) {
  Installed installed;
  // The list covers the link's own name, names with separators, the empty name, and the version
  // that is already installed.
  for (const char* version : {"current", "../2.0.33", "2.0.33/x", "", "2.0.32"}) {
    EXPECT_FALSE(install_archive(installed.copy(), version, make_tar(good_tree()))) << version;
  }
  EXPECT_EQ(fs::read_symlink(installed.root / "current"), fs::path("2.0.32"));
}

}  // namespace
}  // namespace shell::update
