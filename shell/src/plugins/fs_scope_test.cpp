/*
 * Tests, inside a temporary directory, that path resolution makes every spelling of an allowed
 * file match and nothing else.
 */
#include "plugins/fs_scope.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "plugins/plugin_test_support.hpp"

namespace shell::detail {
namespace {

TEST(FsScopeTest, ResolvesDotsAndLinksBeforeComparing) {
  test_support::TempDir dir;
  // The temporary directory may itself sit behind a link, so the expected paths start from its
  // canonical form.
  auto real = std::filesystem::canonical(dir.path());
  std::filesystem::create_directory(real / "docs");
  std::filesystem::create_directory_symlink(real / "docs", real / "link");
  FsScope scope;
  scope.allow(*resolve_path((real / "docs" / "export.ics").string()));

  for (auto spelling : {real / "docs" / "export.ics", real / "docs" / "." / "export.ics",
                        real / "other" / ".." / "docs" / "export.ics", real / "link" / "export.ics"}) {
    auto resolved = resolve_path(spelling.string());
    ASSERT_TRUE(resolved) << spelling;
    EXPECT_TRUE(scope.is_allowed(*resolved)) << spelling;
  }
  // A sibling name, the parent directory and the same name one level up all stay refused; only the
  // exact path matches.
  for (auto other : {real / "docs" / "export.ics.bak", real / "docs", real / "export.ics"}) {
    EXPECT_FALSE(scope.is_allowed(*resolve_path(other.string()))) << other;
  }
}

TEST(FsScopeTest, ALinkPlacedOverAnAllowedNameLeadsNowhere) {
  test_support::TempDir dir;
  auto real = std::filesystem::canonical(dir.path());
  FsScope scope;
  scope.allow(*resolve_path((real / "export.ics").string()));
  // The link is made after the path was allowed, so resolving now follows it to a file whose path
  // was never allowed.
  std::filesystem::create_symlink("/etc/passwd", real / "export.ics");
  EXPECT_FALSE(scope.is_allowed(*resolve_path((real / "export.ics").string())));
}

TEST(FsScopeTest, OnlyAbsolutePathsResolve) {
  EXPECT_FALSE(resolve_path(""));
  EXPECT_FALSE(resolve_path("relative/file"));
  // The explicit length of 8 keeps the NUL inside the string instead of ending the string there.
  EXPECT_FALSE(resolve_path(std::string("/tmp/a\0b", 8)));
}

}  // namespace
}  // namespace shell::detail
