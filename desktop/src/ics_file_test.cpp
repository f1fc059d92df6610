// GCC 12 at -O3 reports a false -Wfree-nonheap-object inside the standard library's std::future result of
// std::expected<Bytes, std::string> (read_within below); the warning is placed in the library's headers, so it is
// silenced for this file from its top.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#include "ics_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "shell_headless/headless.hpp"
#include "test_app.hpp"
#include "window.hpp"

namespace kestrelon_desktop_lib::ics_file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The same target that ics_file.cpp logs under, so errors() sees only its lines.
constexpr std::string_view LOG_TARGET = "kestrelon_desktop_lib::ics_file";

// A temporary directory made from a unique mkdtemp pattern, and removed with everything in it when
// the object is destroyed; removal errors are ignored.
class Folder {
 public:
  Folder() {
    char pattern[] = "/tmp/kestrelon-ics-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A file of `size` bytes whose content tells every position apart.
  fs::path file(const std::string& name, std::size_t size) const {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('A' + (i * 7 + i / 251) % 26);
    // The stream is a temporary, so the file is flushed and closed before the path is returned.
    std::ofstream(path_ / name, std::ios::binary) << content;
    return path_ / name;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads up to size bytes straight from disk as the expected value; gcount trims the buffer when
// the file is shorter.
shell::Bytes prefix_of(const fs::path& file, std::size_t size) {
  std::ifstream in(file, std::ios::binary);
  shell::Bytes bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Runs a read on another thread, so that a read that blocks fails the test instead of hanging it.
std::expected<shell::Bytes, std::string> read_within(const fs::path& path, std::chrono::seconds limit) {
  // launch::async forces a new thread, and wait_for bounds how long the test waits for it.
  auto reading = std::async(std::launch::async, [path] { return read_ics_file(path); });
  if (reading.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "reading " << path << " blocked";
    std::abort();  // the reader cannot be abandoned safely
  }
  return reading.get();
}

// ---- reading ----------------------------------------------------------------------------------------------------

struct SizeCase {
  const char* name;
  std::size_t size;
  // The number of bytes expected back from read_ics_file.
  std::size_t held;
};

class Sizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(Sizes, AreHeldUpToTheLimit) {
  Folder folder;
  const auto file = folder.file("a.ics", GetParam().size);
  auto bytes = read_ics_file(file);
  ASSERT_TRUE(bytes) << bytes.error();
  ASSERT_EQ(bytes->size(), GetParam().held);
  EXPECT_TRUE(*bytes == prefix_of(file, GetParam().held));
}

// The rows cover an empty file, one byte, exactly 10 MiB, the limit itself, and a 20 MiB file,
// which is cut to its first ICS_READ_LIMIT bytes.
INSTANTIATE_TEST_SUITE_P(Table, Sizes,
                         ::testing::Values(SizeCase{"Empty", 0, 0}, SizeCase{"OneByte", 1, 1},
                                           SizeCase{"TenMiB", 10'485'760, 10'485'760},
                                           SizeCase{"TheLimit", 10'485'761, 10'485'761},
                                           SizeCase{"TwentyMiB", 20 * 1024 * 1024, ICS_READ_LIMIT}),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO without a writer would block a plain open, and /dev/zero would never reach end of file.
// The FIFO and both devices get the fixed text, the directory gets EISDIR's text, and the missing
// file gets open's own error text.
TEST(ReadIcsFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  Folder folder;
  const auto fifo = folder.path() / "pipe.ics";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_within(fifo, 5s), std::unexpected(std::string("not a regular file")));
  EXPECT_EQ(read_within("/dev/null", 5s), std::unexpected(std::string("not a regular file")));
  EXPECT_EQ(read_within("/dev/zero", 5s), std::unexpected(std::string("not a regular file")));
  EXPECT_EQ(read_within(folder.path(), 5s), std::unexpected(std::string("Is a directory")));
  EXPECT_EQ(read_within(folder.path() / "missing.ics", 5s), std::unexpected(std::string("No such file or directory")));
}

// open follows the link, so fstat sees the regular target and all 5 of its bytes are read.
TEST(ReadIcsFile, FollowsALinkToARegularFile) {
  Folder folder;
  const auto file = folder.file("real.ics", 5);
  fs::create_symlink(file, folder.path() / "link.ics");
  auto bytes = read_ics_file(folder.path() / "link.ics");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 5u);
}

// ---- the pending file ---------------------------------------------------------------------------------------------

TEST(PendingIcsFileOrder, AFileThatArrivedEarlierNeverReplacesALaterOne) {
  PendingIcsFile pending;
  // Both tickets are issued before either store, as with two files whose reads finish in reverse
  // order.
  const auto first = pending.next_ticket();
  const auto second = pending.next_ticket();
  EXPECT_TRUE(pending.store(second, {IcsFileSource::Menu, {2}}));
  EXPECT_FALSE(pending.store(first, {IcsFileSource::OpenWith, {1}}));
  EXPECT_EQ(pending.source(), IcsFileSource::Menu);
  // Taking does not let the stale one in either.
  EXPECT_EQ(pending.take()->bytes, shell::Bytes{2});
  EXPECT_FALSE(pending.store(first, {IcsFileSource::OpenWith, {1}}));
  EXPECT_EQ(pending.take(), std::nullopt);
  // A ticket issued after the take is higher than the stored one, so its store is accepted.
  const auto third = pending.next_ticket();
  EXPECT_TRUE(pending.store(third, {IcsFileSource::OpenWith, {3}}));
  EXPECT_EQ(pending.source(), IcsFileSource::OpenWith);
}

// ---- holding ----------------------------------------------------------------------------------------------------

class Holding : public ::testing::Test {
 protected:
  // Each test starts a fresh application with PendingIcsFile registered, so held files and events
  // do not carry over.
  static shell::Application start() {
    auto builder = testing::builder_with_window_flags();
    builder.register_managed_state<PendingIcsFile>();
    return testing::start_app(std::move(builder));
  }
  void SetUp() override { testing::open_probe_window(handle()); }

  const shell::ShellHandle& handle() const { return app_.handle(); }
  shell::headless::Headless& headless() { return shell::headless::of(handle()); }
  // Dereferenced without a check, because start() registers the state.
  PendingIcsFile& pending() { return *shell::managed_state<PendingIcsFile>(handle()); }
  // How many "ics-file-opened" events (with null) arrived; any other event fails the test.
  std::size_t events() {
    const auto events = testing::probe_events(handle());
    for (const auto& event : events) EXPECT_EQ(event, "ics-file-opened null");
    return events.size();
  }
  // Waits, without running the main thread's queue, until a file is held.
  bool held_without_pumping() {
    // Polls every millisecond for up to 5 seconds and returns false if nothing is held in time.
    // Since nothing pumps meanwhile, a held file proves the store ran off the main thread.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pending().source()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  Lines errors() { return testing::logged(headless(), shell::LogLevel::Error, LOG_TARGET); }

  // Declared before app_, so the folder is made first and is removed only after the application
  // has been destroyed.
  Folder folder_;
  shell::Application app_ = start();
};

TEST_F(Holding, AFileOpenedOnTheMainThreadIsReadElsewhereAndStoredBeforeTheEvent) {
  const auto file = folder_.file("a.ics", 3);
  hold_ics_file(handle(), file, IcsFileSource::OpenWith);
  // The call returned before the file was announced; the emission waits for the main thread.
  ASSERT_TRUE(held_without_pumping());
  EXPECT_EQ(events(), 0u);
  // pump_until runs the main thread's queue until the predicate holds, here until the single event
  // has arrived.
  EXPECT_TRUE(headless().pump_until([&] { return events() == 1; }));
  EXPECT_EQ(pending_ics_file_source(handle()), "open_with");
  // The take returns the file's 3 bytes and empties the slot, so the source turns null and a
  // second take is empty.
  EXPECT_EQ(take_pending_ics_file(handle()), prefix_of(file, 3));
  EXPECT_EQ(pending_ics_file_source(handle()), nullptr);
  EXPECT_EQ(take_pending_ics_file(handle()), shell::Bytes{});
  EXPECT_TRUE(errors().empty());
}

// An empty file is still a regular file: it is held, announced and taken as zero bytes, and only
// the source shows that anything was held.
TEST_F(Holding, AnEmptyFileIsHeldAndTakenAsAnEmptyBody) {
  hold_ics_file(handle(), folder_.file("empty.ics", 0), IcsFileSource::OpenWith);
  ASSERT_TRUE(headless().pump_until([&] { return events() == 1; }));
  EXPECT_EQ(pending_ics_file_source(handle()), "open_with");
  EXPECT_EQ(take_pending_ics_file(handle()), shell::Bytes{});
  EXPECT_EQ(pending_ics_file_source(handle()), nullptr);
}

// Each file brings its own event. The second file, with the higher ticket, replaces the first, so
// the take returns 2 bytes.
TEST_F(Holding, TwoFilesInARowLeaveTheSecondAndTwoEvents) {
  hold_ics_file(handle(), folder_.file("one.ics", 1), IcsFileSource::OpenWith);
  ASSERT_TRUE(headless().pump_until([&] { return events() == 1; }));
  hold_ics_file(handle(), folder_.file("two.ics", 2), IcsFileSource::OpenWith);
  ASSERT_TRUE(headless().pump_until([&] { return events() == 2; }));
  EXPECT_EQ(take_pending_ics_file(handle()).size(), 2u);
}

TEST_F(Holding, AFileThatCannotBeReadKeepsTheEarlierOneAndSendsNothing) {
  hold_ics_file(handle(), folder_.file("kept.ics", 4), IcsFileSource::OpenWith);
  ASSERT_TRUE(headless().pump_until([&] { return events() == 1; }));
  const auto fifo = folder_.path() / "pipe.ics";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // From a thread that is not the main one the read runs on the caller: a FIFO must not hold it up.
  auto refused = std::async(std::launch::async, [&] {
    hold_ics_file(handle(), fifo, IcsFileSource::Menu);
    hold_ics_file(handle(), folder_.path() / "gone.ics", IcsFileSource::Menu);
    hold_ics_file(handle(), folder_.path(), IcsFileSource::Menu);
  });
  // A read that blocked would keep the task from finishing within 5 seconds.
  ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
  // Pumping gives any queued event the chance to arrive before the count is checked.
  headless().pump();
  EXPECT_EQ(errors(), (Lines{"Failed to read the ICS file to import: not a regular file",
                             "Failed to read the ICS file to import: No such file or directory",
                             "Failed to read the ICS file to import: Is a directory"}));
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(pending_ics_file_source(handle()), "open_with");
  // The first file's 4 bytes are still the ones held.
  EXPECT_EQ(take_pending_ics_file(handle()).size(), 4u);
}

// Before finish_startup the file is held and announced, but no main window opens. After it, the
// next file opens a visible main window.
TEST_F(Holding, TheMainWindowOpensOnlyOnceStartUpHasFinished) {
  hold_ics_file(handle(), folder_.file("a.ics", 1), IcsFileSource::OpenWith);
  ASSERT_TRUE(headless().pump_until([&] { return events() == 1; }));
  EXPECT_EQ(headless().window(window::MAIN_WINDOW_LABEL), nullptr);

  testing::finish_startup(handle());
  hold_ics_file(handle(), folder_.file("b.ics", 1), IcsFileSource::OpenWith);
  ASSERT_TRUE(headless().pump_until([&] { return events() == 2; }));
  auto main = headless().window(window::MAIN_WINDOW_LABEL);
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->geometry.visible);
}

TEST_F(Holding, AFailedEmissionIsLoggedAndTheFileStaysHeld) {
  // The failure is set before the hold, so the emission fails. The error is logged, and the bytes,
  // stored before the emission, can still be taken.
  headless().set_failure(shell::headless::Operation::Emit, "no page");
  hold_ics_file(handle(), folder_.file("a.ics", 2), IcsFileSource::OpenWith);
  ASSERT_TRUE(headless().pump_until([&] { return !errors().empty(); }));
  EXPECT_EQ(errors(), Lines{"Failed to emit ics-file-opened event: no page"});
  EXPECT_EQ(take_pending_ics_file(handle()).size(), 2u);
}

// ---- the import dialog ------------------------------------------------------------------------------------------

TEST_F(Holding, TheImportDialogAsksForOneCalendarFile) {
  // The scripted answer nullopt plays the user's cancel.
  headless().services().script_file_dialog(std::nullopt);
  choose_file_to_import(handle());
  headless().pump();
  const auto dialogs = headless().services().file_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  // A single open (not save) dialog, with only the calendar filter and no title, directory or file
  // name.
  EXPECT_FALSE(dialogs[0].save);
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].name, "Calendar Files");
  EXPECT_EQ(dialogs[0].filters[0].extensions, Lines{"ics"});
  EXPECT_EQ(dialogs[0].title, std::nullopt);
  EXPECT_EQ(dialogs[0].directory, std::nullopt);
  EXPECT_EQ(dialogs[0].file_name, std::nullopt);
  // No main window: no parent. The cancel changes nothing.
  EXPECT_EQ(dialogs[0].parent_window, std::nullopt);
  headless().pump();
  EXPECT_EQ(pending_ics_file_source(handle()), nullptr);
  EXPECT_EQ(events(), 0u);
}

// Once the main window exists, the dialog is parented to its label.
TEST_F(Holding, TheImportDialogBelongsToTheMainWindowWhenThereIsOne) {
  ASSERT_TRUE(window::open_main_window(handle()));
  headless().services().script_file_dialog(std::nullopt);
  choose_file_to_import(handle());
  headless().pump();
  const auto dialogs = headless().services().file_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].parent_window, window::MAIN_WINDOW_LABEL);
  EXPECT_EQ(pending_ics_file_source(handle()), nullptr);
}

TEST_F(Holding, AChosenFileIsReadOnTheDialogsWaitingThread) {
  const auto file = folder_.file("chosen.ics", 6);
  // With no scripted answer the dialog stays open, so the test can answer it and then check that
  // the read finished before the main thread ran anything.
  choose_file_to_import(handle());
  headless().pump();
  // Exactly one dialog is open and waiting.
  ASSERT_EQ(headless().services().open_file_dialogs(), 1u);
  // The user picks the file; from here on the main thread runs nothing until the emission.
  ASSERT_TRUE(headless().services().answer_file_dialog(file));
  ASSERT_TRUE(held_without_pumping());
  EXPECT_EQ(events(), 0u);
  EXPECT_TRUE(headless().pump_until([&] { return events() == 1; }));
  EXPECT_EQ(pending_ics_file_source(handle()), "menu");
  EXPECT_EQ(take_pending_ics_file(handle()), prefix_of(file, 6));
}

TEST_F(Holding, NoDialogOnceTheLoopHasEnded) {
  // After the loop has ended, the dialog call's result is discarded: no dialog is recorded and
  // nothing is logged.
  headless().end_loop();
  choose_file_to_import(handle());
  EXPECT_TRUE(headless().services().file_dialogs().empty());
  EXPECT_TRUE(headless().log_records().empty());
}

}  // namespace
}  // namespace kestrelon_desktop_lib::ics_file
