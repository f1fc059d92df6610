/*
 * Tests the dialog and fs plug-ins together: a path can be opened for writing through
 * plugin:fs|open only after plugin:dialog|save has returned it. Each test builds a PluginApp with
 * both plug-ins and a temporary directory. It scripts the next dialog answer through the app's
 * services, invokes the save command, and then opens paths with the options under test. The
 * directory is taken in canonical form so the paths the tests build contain no link or dot.
 * Rejections are compared by their exact text, which ties these tests to the wording in
 * plugin_fs.cpp.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "plugins/plugin_test_support.hpp"
#include "plugins/built_in_plugins.hpp"
#include "shell/plugins.hpp"

namespace shell {
namespace {

using test_support::json_of;
using test_support::PluginApp;
using test_support::read_all;
using test_support::rejection_of;

class DialogFsTest : public ::testing::Test {
 protected:
  // Both plug-ins live in one application, so a save-dialog answer can widen what the fs plug-in
  // allows. Each test gets a fresh fixture, so nothing is allowed when a test begins.
  PluginApp app{{plugins::dialog(), plugins::fs()}};
  test_support::TempDir dir;
  // Declared after dir, so it is initialised from a directory that already exists;
  // std::filesystem::canonical throws if the path does not exist.
  std::filesystem::path real = std::filesystem::canonical(dir.path());

  // Write access that creates the file if it is missing and empties it if it is present.
  // read_open_options accepts this because create and truncate come with write.
  Json write_options() const { return Json{{"write", true}, {"create", true}, {"truncate", true}}; }
  // Passes the path exactly as given, so tests can send file: URLs or dot segments. On success the
  // reply is a resource id; otherwise it is a rejection text.
  Reply open(const std::string& path, Json options) const {
    return app.invoke("plugin:fs|open", Json{{"path", path}, {"options", std::move(options)}});
  }
  // The user picks `path` in the save dialog.
  void choose(const std::filesystem::path& path) const {
    // Scripts the answer of the next file dialog. The save command below returns that answer, and
    // that step lets open accept the path.
    app.services().script_file_dialog(path);
    ASSERT_EQ(json_of(app.invoke("plugin:dialog|save", Json{{"options", Json::object()}})), Json(path.string()));
  }
};

// Writing is refused before the dialog. After it, writing is allowed only for the exact chosen
// file, and the written bytes reach the disk.
TEST_F(DialogFsTest, APathChosenInTheSaveDialogCanBeWrittenAndNoOther) {
  auto chosen = real / "agenda.ics";
  // Checked before choose, so the later success comes from the dialog alone.
  EXPECT_EQ(rejection_of(open(chosen.string(), write_options())), "forbidden path: " + chosen.string());
  choose(chosen);

  auto id = json_of(open(chosen.string(), write_options()));
  ASSERT_TRUE(id && id->is_number_unsigned());
  Json data = Json::array();
  // Each character is sent as a byte value in a JSON array: 15 characters plus CR and LF, which is
  // why the write below replies 17.
  for (char c : std::string("BEGIN:VCALENDAR\r\n")) data.push_back(static_cast<std::uint8_t>(c));
  // OpenFile::write loops until every byte is written, so the reply is the full count.
  EXPECT_EQ(json_of(app.invoke("plugin:fs|write", Json{{"rid", *id}, {"data", data}})), Json(17));
  EXPECT_EQ(json_of(app.invoke("plugin:resources|close", Json{{"rid", *id}})), Json(nullptr));
  EXPECT_EQ(read_all(chosen), "BEGIN:VCALENDAR\r\n");
  // After the close the id is no longer known, so a second write with it is rejected.
  EXPECT_EQ(rejection_of(app.invoke("plugin:fs|write", Json{{"rid", *id}, {"data", data}})),
            "resource id " + id->dump() + " is invalid");

  // agenda.ics.bak shows the match is not by prefix, real shows the chosen file's directory stays
  // forbidden, and /etc/passwd stands for any file outside.
  for (auto other : {real / "other.ics", real / "agenda.ics.bak", real, std::filesystem::path("/etc/passwd")})
    EXPECT_EQ(rejection_of(open(other.string(), write_options())), "forbidden path: " + other.string()) << other;
}

// Dot segments, a sub/.. detour and a file: URL of the chosen file all lead to the same file, so
// each is opened.
TEST_F(DialogFsTest, OtherSpellingsOfTheChosenFileAreTheSameFile) {
  // Created so that sub/.. passes through a directory that exists.
  std::filesystem::create_directory(real / "sub");
  choose(real / "agenda.ics");
  for (auto spelling : {(real / "sub" / ".." / "agenda.ics").string(), (real / "." / "agenda.ics").string(),
                        "file://" + (real / "agenda.ics").string()}) {
    auto id = json_of(open(spelling, write_options()));
    EXPECT_TRUE(id && id->is_number_unsigned()) << spelling;
  }
}

// The check follows where a path leads, not how it is spelt. A link placed at the chosen name is
// refused, while a linked directory on the way to the chosen file is accepted.
TEST_F(DialogFsTest, ALinkCannotLeadOutOfWhatWasChosen) {
  auto outside = real / "outside.txt";
  // Read again at the end to show that nothing was written through the link.
  std::ofstream(outside) << "secret";
  std::filesystem::create_directory(real / "chosen");
  choose(real / "chosen" / "agenda.ics");
  // The chosen name becomes a link to another file after the dialog closed.
  std::filesystem::create_symlink(outside, real / "chosen" / "agenda.ics");
  auto chosen = (real / "chosen" / "agenda.ics").string();
  // The name now leads to outside.txt, which was never chosen.
  EXPECT_EQ(rejection_of(open(chosen, write_options())), "forbidden path: " + chosen);
  // A linked directory leading to the chosen file is fine: it is the same file.
  std::filesystem::remove(real / "chosen" / "agenda.ics");
  std::filesystem::create_directory_symlink(real / "chosen", real / "alias");
  // alias/agenda.ics leads through the directory link to chosen/agenda.ics, which is allowed; with
  // the link removed, the file is created there.
  auto id = json_of(open((real / "alias" / "agenda.ics").string(), write_options()));
  EXPECT_TRUE(id && id->is_number_unsigned());
  // The truncating open did not reach the old link target.
  EXPECT_EQ(read_all(outside), "secret");
}

// A cancelled dialog answers null and makes no path writable.
TEST_F(DialogFsTest, ACancelledDialogAllowsNothing) {
  app.services().script_file_dialog(std::nullopt);
  // The save command is called here with no arguments at all and still answers.
  EXPECT_EQ(json_of(app.invoke("plugin:dialog|save")), Json(nullptr));
  auto path = (real / "agenda.ics").string();
  EXPECT_EQ(rejection_of(open(path, write_options())), "forbidden path: " + path);
}

TEST_F(DialogFsTest, TheSaveDialogGetsTheOptionsAndTheCallersWindow) {
  app.services().script_file_dialog(real / "x.ics");
  Json options{{"title", "Export"},
               {"defaultPath", (real / "Kestrelon.ics").string()},
               {"filters", Json::array({Json{{"name", "Calendar Files"}, {"extensions", {"ics"}}}})},
               {"canCreateDirectories", false}};
  app.invoke("plugin:dialog|save", Json{{"options", options}});
  auto dialogs = app.services().file_dialogs();
  // Exactly one dialog is recorded, because save was invoked once.
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_TRUE(dialogs[0].save);
  EXPECT_EQ(dialogs[0].title, "Export");
  // defaultPath is split: its parent becomes the directory and its last part becomes the file
  // name.
  EXPECT_EQ(dialogs[0].directory, real);
  EXPECT_EQ(dialogs[0].file_name, "Kestrelon.ics");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].name, "Calendar Files");
  EXPECT_EQ(dialogs[0].filters[0].extensions, std::vector<std::string>{"ics"});
  // The parent window is the label of the calling web view, which is main for PluginApp's calls.
  EXPECT_EQ(dialogs[0].parent_window, "main");
  EXPECT_FALSE(dialogs[0].can_create_directories);

  // A filter without extensions rejects the whole call before any dialog opens.
  EXPECT_EQ(rejection_of(app.invoke("plugin:dialog|save", Json{{"options", {{"filters", {{{"name", "x"}}}}}}})),
            "invalid save options: filters: each filter needs a name and a list of extensions");
  // This refusal comes from the access list, not from the plug-in: the page the tests call from is
  // not granted dialog|open.
  EXPECT_EQ(rejection_of(app.invoke("plugin:dialog|open", Json{{"options", Json::object()}})),
            "Command plugin:dialog|open not allowed by ACL");
}

// The save command answers only when its dialog closes, not when the command runs.
TEST_F(DialogFsTest, TheDialogAnswersWhenTheUserClosesIt) {
  auto pending = app.headless().send_command("main", std::string(test_support::APP_PAGE_URL), "plugin:dialog|save",
                                             Json::object());
  // Pumping runs the command; it opens the dialog but leaves the call unanswered.
  app.headless().pump();
  EXPECT_FALSE(pending->answered());
  EXPECT_EQ(app.services().open_file_dialogs(), 1u);
  // Closing the one open dialog with a path answers the pending call with that path.
  ASSERT_TRUE(app.services().answer_file_dialog(real / "late.ics"));
  ASSERT_TRUE(pending->answered());
  EXPECT_EQ(json_of(*pending->reply()), Json((real / "late.ics").string()));
}

TEST_F(DialogFsTest, OpenOptionsAreCheckedAndRelativePathsAreNeverAllowed) {
  choose(real / "agenda.ics");
  auto path = (real / "agenda.ics").string();
  struct Case {
    Json options;
    std::string text;
  };
  // Each case fails on a different rule: create without write or append, append with truncate, a
  // non-boolean flag, a mode above 07777 (octal 070000 is 28672, more than 4095), and any non-null
  // baseDir.
  const Case cases[] = {
      {Json{{"create", true}}, "invalid open options: creating or truncating a file needs write or append access"},
      {Json{{"append", true}, {"truncate", true}}, "invalid open options: a file opened for appending cannot be truncated"},
      {Json{{"write", "yes"}}, "invalid open options: write: invalid type: string \"yes\", expected a boolean"},
      {Json{{"write", true}, {"mode", 070000}}, "invalid open options: mode: not a file mode"},
      {Json{{"write", true}, {"baseDir", 7}}, "forbidden path: " + path},
  };
  for (const auto& [options, text] : cases) EXPECT_EQ(rejection_of(open(path, options)), text) << options.dump();
  // A relative path is forbidden even though its name matches the chosen file.
  EXPECT_EQ(rejection_of(open("agenda.ics", write_options())), "forbidden path: agenda.ics");
  // Reading a file that does not exist yet fails with the system's reason.
  auto rejected = rejection_of(open(path, nullptr));
  // Null options mean read-only access without create, so a missing file fails. Only the start of
  // the text is compared because the rest is the system's message.
  EXPECT_TRUE(rejected.starts_with("failed to open file at path: " + path)) << rejected;
}

// createNew adds O_CREAT and O_EXCL, so an existing file fails to open even though it was chosen,
// and its content stays.
TEST_F(DialogFsTest, CreateNewRefusesAnExistingFile) {
  choose(real / "agenda.ics");
  std::ofstream(real / "agenda.ics") << "existing";
  auto rejected = rejection_of(open((real / "agenda.ics").string(), Json{{"write", true}, {"createNew", true}}));
  EXPECT_TRUE(rejected.starts_with("failed to open file at path: ")) << rejected;
  EXPECT_EQ(read_all(real / "agenda.ics"), "existing");
}

}  // namespace
}  // namespace shell
