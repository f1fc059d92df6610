// The desktop's default applications through GIO, in data and configuration folders of the test's own: what GIO
// writes is what xdg-mime reads.
#include "gtk/default_apps.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace shell::gtk {
namespace {

namespace fs = std::filesystem;

// The tests install this entry themselves, into the private data folder.
constexpr const char* ENTRY = "com.kestrelon.gio-test.desktop";

class DefaultApps : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the path of the folder it
    // created.
    char pattern[] = "/tmp/kestrelon-gio-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // GIO and xdg-mime look for installed entries under this applications folder, and GIO writes
    // mimeapps.list under config.
    fs::create_directories(dir_ / "data/applications");
    fs::create_directories(dir_ / "config");
    // Before GIO reads anything: each test runs in a process of its own.
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir_ / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir_ / "none").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
  }
  void TearDown() override {
    std::error_code ignored;
    // Errors are ignored so that cleanup cannot fail a test.
    fs::remove_all(dir_, ignored);
  }
  void install(const std::string& name) {
    // Each installed entry declares both MIME types the tests use, so either type can be made its
    // default.
    std::ofstream(dir_ / "data/applications" / name)
        << "[Desktop Entry]\nType=Application\nName=Test\nExec=/bin/true %U\n"
           "MimeType=x-scheme-handler/webcal;text/calendar;\n";
  }
  static std::string query(const std::string& type) {
    std::string out;
    // xdg-mime runs with the environment set in SetUp, so its answer checks what GIO wrote; stderr
    // is discarded.
    const std::string command = "xdg-mime query default " + type + " 2>/dev/null";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      std::array<char, 256> buffer{};
      while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
      ::pclose(pipe);
    }
    // Empty when popen fails or xdg-mime prints nothing; otherwise the entry name with its
    // trailing newline.
    return out;
  }
  fs::path dir_;
};

TEST_F(DefaultApps, TheEntryBecomesTheDefaultForTheSchemeAndTheFileType) {
  install(ENTRY);
  install("org.example.other.desktop");
  // Setting another entry first shows that each MIME type keeps its own default, and that a later
  // call replaces the earlier one.
  ASSERT_TRUE(make_default_application("org.example.other.desktop", "text/calendar"));
  EXPECT_EQ(default_application_for("text/calendar"), "org.example.other");
  EXPECT_EQ(default_application_for("x-scheme-handler/webcal"), std::nullopt);

  ASSERT_TRUE(make_default_application(ENTRY, "x-scheme-handler/webcal"));
  ASSERT_TRUE(make_default_application(ENTRY, "text/calendar"));
  EXPECT_EQ(default_application_for("x-scheme-handler/webcal"), "com.kestrelon.gio-test");
  EXPECT_EQ(default_application_for("text/calendar"), "com.kestrelon.gio-test");
  // xdg-mime gives the full entry name, suffix included, followed by a newline.
  EXPECT_EQ(query("text/calendar"), std::string(ENTRY) + "\n");
  EXPECT_EQ(query("x-scheme-handler/webcal"), std::string(ENTRY) + "\n");
}

TEST_F(DefaultApps, AnEntryThatIsNotInstalledIsRefusedAndChangesNothing) {
  auto refused = make_default_application(ENTRY, "text/calendar");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the desktop entry com.kestrelon.gio-test.desktop is not installed");
  EXPECT_EQ(default_application_for("text/calendar"), std::nullopt);
  // A refused entry must leave no defaults file behind.
  EXPECT_FALSE(fs::exists(dir_ / "config/mimeapps.list"));
}

}  // namespace
}  // namespace shell::gtk
