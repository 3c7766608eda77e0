/*
 * Tests the private-file writer, the GUI session token reader, and the setting and clearing of the
 * owner file, each against files in a temporary folder. The writer tests check the content, a 0600
 * mode whatever the umask or the old mode, and bare system error text. The fixture points
 * MAIL_MCP_GUI_SESSION_PATH into its folder, so session_token and the owner functions all work
 * there. The cases cover trimming, invalid UTF-8, planted links, foreign owners, oversized files
 * and concurrent writes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include "bridge_test_support.hpp"
#include "desktop_bridge.hpp"
#include "result_matchers.hpp"

using pavo::testing::FailsWith;

namespace mail_desktop_bridge {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(WritePrivateFile, CreatesWithOwnerOnlyMode) {
  TempDir dir;
  ::umask(0);  // a permissive mask must not widen the file
  auto written = write_private_file(dir / "client.json", "{\"a\":1}");
  ::umask(022);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_file(dir / "client.json"), "{\"a\":1}");
  EXPECT_EQ(mode_of(dir / "client.json"), 0600u);
}

TEST(WritePrivateFile, TruncatesAnExistingFileAndTightensItsMode) {
  TempDir dir;
  // The old content is longer than the new one, so any bytes not truncated would show up in the
  // read below.
  write_file(dir / "f", "a much longer old content");
  ::chmod((dir / "f").c_str(), 0644);
  ASSERT_TRUE(write_private_file(dir / "f", "new"));
  EXPECT_EQ(read_file(dir / "f"), "new");
  EXPECT_EQ(mode_of(dir / "f"), 0600u);
}

TEST(WritePrivateFile, ReportsTheSystemTextAlone) {
  TempDir dir;
  // A missing parent folder makes the open fail; the expected text is the system message with no
  // prefix of its own.
  auto written = write_private_file(dir / "missing" / "f", "x");
  ASSERT_FALSE(written);
  EXPECT_THAT(written, FailsWith("No such file or directory"));
}

}  // namespace
}  // namespace mail_desktop_bridge

namespace mail_desktop_bridge {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A gui session file of our own choosing; the owner file is it + ".owner".
class TokenAndOwner : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path session = dir / "gui-session";
  std::filesystem::path owner = dir / "gui-session.owner";
  ScopedEnv env{"MAIL_MCP_GUI_SESSION_PATH", session.string()};
};

TEST_F(TokenAndOwner, TokenIsTheTrimmedFile) {
  write_file(session, "  tok-123\n");
  EXPECT_EQ(session_token().value(), "tok-123");
  write_file(session, "\xE3\x80\x80tok-456\xC2\xA0\n");  // ideographic and no-break spaces around it
  EXPECT_EQ(session_token().value(), "tok-456");
  write_file(session, "  \n\n ");
  EXPECT_THAT(session_token(), FailsWith("PAVO Mail GUI session unavailable"));
  // A line holding only a multi-byte blank that trim drops counts as empty too, not as a token.
  write_file(session, "\xE2\x80\x83\n");
  EXPECT_THAT(session_token(), FailsWith("PAVO Mail GUI session unavailable"));
  // Bytes that are not UTF-8 are refused before trimming, under the "Mail GUI session: " prefix.
  write_file(session, "\xff\xfe");
  EXPECT_THAT(session_token(), FailsWith(::testing::StartsWith("Mail GUI session: ")));
  std::filesystem::remove(session);
  EXPECT_THAT(session_token(), FailsWith("Mail GUI session: No such file or directory"));
  // A relative path is refused before any file is read.
  ScopedEnv relative("MAIL_MCP_GUI_SESSION_PATH", "relative/session");
  EXPECT_THAT(session_token(), FailsWith("MAIL_MCP_GUI_SESSION_PATH must be an absolute file path"));
}

// The token file may sit in a folder others can write to (MAIL_MCP_GUI_SESSION_PATH, or beside a
// database in a shared place). Only a file of ours is trusted: a link (to a token of theirs or
// to any file), a file of another user and an oversized file are refused unread. (FIFOs and
// devices: PlantedFiles.TheTokenIsReadOnlyFromARegularFile.)
TEST_F(TokenAndOwner, WhatAnotherUserCouldPutInItsPlaceIsRefusedUnread) {
  write_file(dir / "planted", "planted-token\n");
  struct Case {
    const char* name;
    std::function<bool()> plant;  // false: cannot be set up here (skipped)
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a link to a token", [&] { return ::symlink((dir / "planted").c_str(), session.c_str()) == 0; },
       "Mail GUI session: is a symbolic link"},
      {"a file of another user",
       [&] {
         write_file(session, "planted-token\n");
         // Changing the owner only works as root; for any other user, plant returns false and the
         // case is skipped rather than failed.
         return ::geteuid() == 0 && ::chown(session.c_str(), 65534, 65534) == 0;
       },
       "Mail GUI session: owned by another user"},
      {"an oversized file", [&] { write_file(session, std::string(200 * 1024, 'x')); return true; },
       "Mail GUI session: larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    // Removing the file first gives each case a fresh slot, so a link or file left by the previous
    // case cannot affect the next.
    std::filesystem::remove(session);
    if (!c.plant()) {
      std::cout << "[ SKIPPED ] " << c.name << ": cannot be set up here (uid " << ::geteuid() << ")\n";
      continue;
    }
    EXPECT_THAT(session_token(), FailsWith(c.error)) << c.name;
  }
  std::filesystem::remove(session);
  // A plain file of ours is still read, so the refusals above came from the planted kinds alone.
  write_file(session, "own-token\n");
  EXPECT_EQ(session_token().value(), "own-token");
}

TEST_F(TokenAndOwner, BindWritesTheSubjectAndALineFeedWithOwnerOnlyMode) {
  write_file(owner, "old\n");
  ::chmod(owner.c_str(), 0644);
  // Blanks around the subject are kept; only a blank-only subject is refused.
  ASSERT_TRUE(set_active_owner(" sub with blanks "));
  EXPECT_EQ(read_file(owner), " sub with blanks \n");
  EXPECT_EQ(mode_of(owner), 0600u);
  // Only the owner file remains, so the replacement leaves no temporary file in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "temporary file left";
}

TEST_F(TokenAndOwner, InvalidSubjectsTouchNothing) {
  write_file(owner, "kept\n");
  // "ab\n" fails as well: a CR or LF anywhere is refused, even a trailing one, and the kept file
  // must stay unchanged.
  for (const char* subject : {"", "   ", "\xC2\xA0\xE3\x80\x80", "a\nb", "a\rb", "ab\n"}) {
    EXPECT_THAT(set_active_owner(subject), FailsWith("PAVO identity has no valid subject")) << subject;
  }
  EXPECT_EQ(read_file(owner), "kept\n");
}

TEST_F(TokenAndOwner, WriteAndClearFailuresCarryTheSystemText) {
  // A folder where the owner file should be; a file where its folder should be.
  std::filesystem::create_directories(owner / "inside");
  // Unlinking a directory fails, and its errno text follows the prefix.
  EXPECT_THAT(clear_active_owner(), FailsWith("clear Mail owner: Is a directory"));
  write_file(dir / "plain", "x");
  ScopedEnv below_a_file{"MAIL_MCP_GUI_SESSION_PATH", (dir / "plain" / "gui-session").string()};
  // One level of the owner path is a plain file, so the write stage fails with ENOTDIR before any
  // rename.
  EXPECT_THAT(set_active_owner("s"), FailsWith("write Mail owner: Not a directory"));
}

TEST_F(TokenAndOwner, RenameOntoAFolderFailsAsActivate) {
  // The temporary file is written, but renaming it onto a non-empty folder fails, hence the
  // "activate" prefix.
  std::filesystem::create_directories(owner / "inside");
  EXPECT_THAT(set_active_owner("s"), FailsWith(::testing::StartsWith("activate Mail owner: ")));
}

TEST_F(TokenAndOwner, ClearingTwiceSucceeds) {
  write_file(owner, "s\n");
  EXPECT_TRUE(clear_active_owner());
  EXPECT_FALSE(std::filesystem::exists(owner));
  // ENOENT on the second unlink counts as success.
  EXPECT_TRUE(clear_active_owner());
}

TEST_F(TokenAndOwner, OverlappingBindsNeverLeaveAWrongOrMissingFile) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // 8 threads of 200 writes each give 1600 overlapping replacements; every one must succeed, and
  // the file must end holding exactly one line.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (!set_active_owner("same-sub")) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(read_file(owner), "same-sub\n");
}

}  // namespace
}  // namespace mail_desktop_bridge
