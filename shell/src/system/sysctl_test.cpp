/*
 * Tests the Linux facts behind sysctlbyname against files in a per-test temporary directory, and
 * the copy-out rules against fixed answers. The LinuxFacts fixture points every fact source at
 * that directory, so each test writes only the files its case needs and anything unwritten is
 * absent. The os-release cases run as a parameterised suite over the same fixture. Expected
 * answers carry the terminating NUL that linux_sysctl_value appends.
 */
#include "shell/sysctl.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "system/sysctl_facts.hpp"

namespace shell::detail {
namespace {

std::optional<std::string> as_text(const std::optional<Bytes>& value) {
  if (!value) return std::nullopt;
  return std::string(value->begin(), value->end());
}

class LinuxFacts : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the directory by process id and test name keeps the files of different processes and
    // tests apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrelon-sysctl-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    sources_.dmi_sys_vendor = (dir_ / "sys_vendor").string();
    sources_.dmi_product_name = (dir_ / "product_name").string();
    sources_.device_tree_model = (dir_ / "model").string();
    sources_.os_release = {(dir_ / "etc-os-release").string(), (dir_ / "lib-os-release").string()};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

  std::filesystem::path dir_;
  SysctlFactSources sources_;
};

TEST_F(LinuxFacts, ModelIsTheFirmwaresMakerAndProductOrNothing) {
  struct Case {
    const char* what;
    std::optional<std::string> vendor;
    std::optional<std::string> product;
    std::optional<std::string> model;
  };
  // Each expected string is built with its length so that it keeps the trailing NUL, which a plain
  // literal would stop at.
  const Case cases[] = {
      {"maker and product", "LENOVO\n", "ThinkPad X1 Carbon\n", std::string("LENOVO ThinkPad X1 Carbon\0", 26)},
      {"padding around both", "  Dell Inc. \n", "\tXPS 13 9310  \n", std::string("Dell Inc. XPS 13 9310\0", 22)},
      {"no maker", std::nullopt, "ThinkPad X1 Carbon\n", std::nullopt},
      {"no product", "LENOVO\n", std::nullopt, std::nullopt},
      {"blank maker", " \n", "ThinkPad X1 Carbon\n", std::nullopt},
      // Bytes that are not UTF-8 travel as they are; the device context refuses them.
      {"bytes that are not text", "LEN\xFFVO\n", "Think\xC3(\n", std::string("LEN\xFFVO Think\xC3(\0", 15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All the cases share the fixture, so both files are removed first and only the case's own are
    // written.
    std::filesystem::remove(sources_.dmi_sys_vendor);
    std::filesystem::remove(sources_.dmi_product_name);
    if (c.vendor) write(sources_.dmi_sys_vendor, *c.vendor);
    if (c.product) write(sources_.dmi_product_name, *c.product);
    EXPECT_EQ(as_text(linux_sysctl_value("hw.model", sources_)), c.model);
  }
}

TEST_F(LinuxFacts, ModelFallsBackToTheDeviceTreeOnlyWithoutFirmwareFacts) {
  // Device-tree text ends with its own NUL, yet the answer still ends with exactly one: the part
  // before it is trimmed and the NUL is added back.
  write(sources_.device_tree_model, std::string_view("Raspberry Pi 4 Model B\0", 23));
  EXPECT_EQ(as_text(linux_sysctl_value("hw.model", sources_)), std::string("Raspberry Pi 4 Model B\0", 23));
}

TEST_F(LinuxFacts, NoModelWithoutEitherSource) {
  EXPECT_EQ(linux_sysctl_value("hw.model", sources_), std::nullopt);
}

struct OsReleaseCase {
  const char* name;
  std::string text;
  std::optional<std::string> version;
};

class OsRelease : public LinuxFacts, public ::testing::WithParamInterface<OsReleaseCase> {};

TEST_P(OsRelease, GivesVersionId) {
  write(sources_.os_release[0], GetParam().text);
  auto expected = GetParam().version;
  // The expected text gets the NUL that every answer ends with.
  if (expected) expected->push_back('\0');
  EXPECT_EQ(as_text(linux_sysctl_value("kern.osproductversion", sources_)), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OsRelease,
    ::testing::Values(OsReleaseCase{"Quoted", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
                      OsReleaseCase{"Bare", "VERSION_ID=22.04\n", "22.04"},
                      OsReleaseCase{"SingleQuoted", "VERSION_ID='39'", "39"},
                      OsReleaseCase{"NotConfusedByVersion", "VERSION=\"12 (bookworm)\"\nVERSION_ID=\"12\"\n", "12"},
                      OsReleaseCase{"Missing", "NAME=Arch Linux\nBUILD_ID=rolling\n", std::nullopt},
                      OsReleaseCase{"Empty", "VERSION_ID=\"\"\n", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinuxFacts, OsReleaseFallsBackToTheLibraryCopyOnlyWhenTheFirstIsAbsent) {
  write(sources_.os_release[1], "VERSION_ID=13\n");
  EXPECT_EQ(as_text(linux_sysctl_value("kern.osproductversion", sources_)), std::string("13\0", 3));
  // Once the first file exists it decides alone: with no VERSION_ID there, the second file is not
  // read.
  write(sources_.os_release[0], "NAME=x\n");
  EXPECT_EQ(linux_sysctl_value("kern.osproductversion", sources_), std::nullopt);
}

TEST_F(LinuxFacts, OtherNamesHaveNoValue) {
  write(sources_.dmi_product_name, "Box\n");
  EXPECT_EQ(linux_sysctl_value("hw.machine", sources_), std::nullopt);
  // Names are matched exactly, so a trailing space makes a different name.
  EXPECT_EQ(linux_sysctl_value("hw.model ", sources_), std::nullopt);
}

TEST(SysctlByName, CopiesAsTheSystemCallDoes) {
  const std::optional<Bytes> value = Bytes{'a', 'b', 0};
  std::size_t size = 0;
  EXPECT_EQ(copy_sysctl_value(value, nullptr, &size), 0);
  EXPECT_EQ(size, 3u);

  std::vector<char> room(8, 'x');
  size = room.size();
  EXPECT_EQ(copy_sysctl_value(value, room.data(), &size), 0);
  EXPECT_EQ(size, 3u);
  // Only the three answer bytes are written; the fourth byte of the buffer keeps its 'x'.
  EXPECT_EQ(std::string(room.data(), 4), std::string("ab\0x", 4));

  // A buffer of two bytes for a three-byte answer fails with ENOMEM.
  size = 2;
  errno = 0;
  EXPECT_EQ(copy_sysctl_value(value, room.data(), &size), -1);
  EXPECT_EQ(errno, ENOMEM);

  errno = 0;
  EXPECT_EQ(copy_sysctl_value(std::nullopt, nullptr, &size), -1);
  EXPECT_EQ(errno, ENOENT);

  errno = 0;
  EXPECT_EQ(shell::sysctlbyname(nullptr, nullptr, &size), -1);
  EXPECT_EQ(errno, EINVAL);
  // A null size is refused before any answer is looked up.
  EXPECT_EQ(shell::sysctlbyname("hw.model", nullptr, nullptr), -1);
  // With no source set, the Linux facts answer, and they have no such name, which gives ENOENT.
  EXPECT_EQ(shell::sysctlbyname("no.such.variable", nullptr, &size), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(SysctlByName, AnswersFromTheSourceSet) {
  set_sysctl_source([](std::string_view name) -> std::optional<Bytes> {
    if (name == "hw.model") return Bytes{'M', 0};
    return std::nullopt;
  });
  char room[4] = {};
  std::size_t size = sizeof room;
  EXPECT_EQ(shell::sysctlbyname("hw.model", room, &size), 0);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(room[0], 'M');
  // Names the set source does not answer are absent, even ones the Linux facts would give.
  EXPECT_EQ(shell::sysctlbyname("kern.osproductversion", nullptr, &size), -1);
  // An empty function puts the Linux facts back for tests that run later.
  set_sysctl_source({});
}

}  // namespace
}  // namespace shell::detail
