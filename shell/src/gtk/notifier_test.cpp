// What the notifier sends for a notification, before any server is involved.
#include "gtk/notifier.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace shell::gtk {
namespace {

TEST(NotifierTexts, OnlyThemeNamesPassAsNames) {
  for (const char* name : {"x-office-calendar", "calendar", "org.kestrelon.Desktop", "a_b-1.2", "7"})
    EXPECT_TRUE(is_theme_name(name)) << name;
  for (const char* text : {"", "/etc/passwd", "../icon", ".hidden", "..", "file:///tmp/a.png", "https://h/i.png",
                           "a/b", "a b", "icon\n", "-rf", "é", "a\\b"})
    EXPECT_FALSE(is_theme_name(text)) << text;
}

TEST(NotifierTexts, MarkupIsEscaped) {
  EXPECT_EQ(escape_markup("R&D <sync>"), "R&amp;D &lt;sync&gt;");
  EXPECT_EQ(escape_markup(R"(<a href="x">'q'</a>)"), "&lt;a href=&quot;x&quot;&gt;&apos;q&apos;&lt;/a&gt;");
  EXPECT_EQ(escape_markup("plain, ünïcode"), "plain, ünïcode");
}

class NotifyRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrelon-sounds-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    sounds_ = pattern;
    std::ofstream(sounds_ / "notification.wav") << "RIFF";
  }
  void TearDown() override { std::filesystem::remove_all(sounds_); }

  std::filesystem::path sounds_;
  WindowIcon app_icon_{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
};

TEST_F(NotifyRequests, TheIconGoesOnlyAsAThemeNameAndTheSoundAsOurOwnFile) {
  auto named = make_notify_request({"T", "B", "x-office-calendar", "notification.wav"}, &app_icon_, sounds_);
  EXPECT_EQ(named.summary, "T");
  EXPECT_EQ(named.body, "B");
  EXPECT_EQ(named.app_icon, "x-office-calendar");
  EXPECT_FALSE(named.image);
  EXPECT_EQ(named.sound_file, (sounds_ / "notification.wav").string());
  EXPECT_FALSE(named.sound_name);

  // A path or URI is never handed on: the application's own icon goes in its place.
  for (const char* icon : {"/etc/passwd", "file:///etc/passwd", "https://example.invalid/i.png", "../../x"}) {
    auto refused = make_notify_request({"T", std::nullopt, icon, std::nullopt}, &app_icon_, sounds_);
    EXPECT_EQ(refused.app_icon, "") << icon;
    ASSERT_TRUE(refused.image) << icon;
    EXPECT_EQ(refused.image->rgba, app_icon_.rgba);
    EXPECT_FALSE(refused.sound_file);
    EXPECT_FALSE(refused.sound_name);
  }

  // No icon asked for: none sent. A sound that is not ours is a theme name, and a path is dropped.
  auto plain = make_notify_request({"T", std::nullopt, std::nullopt, "message-new-instant"}, &app_icon_, sounds_);
  EXPECT_EQ(plain.app_icon, "");
  EXPECT_FALSE(plain.image);
  EXPECT_EQ(plain.body, "");
  EXPECT_EQ(plain.sound_name, "message-new-instant");
  auto path_sound = make_notify_request({"T", std::nullopt, std::nullopt, "/usr/share/sounds/x.wav"}, nullptr, sounds_);
  EXPECT_FALSE(path_sound.sound_file);
  EXPECT_FALSE(path_sound.sound_name);
}

}  // namespace
}  // namespace shell::gtk
