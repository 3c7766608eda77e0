// Files the shell writes beside the user's data never follow or write through what someone
// else put in their place (links, FIFOs, hard links), and are private whatever the umask.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "bridge_test_support.hpp"
#include "client.hpp"
#include "desktop_bridge.hpp"
#include "desktop_instance.hpp"
#include "pavo/private_files.hpp"
#include "result_matchers.hpp"

using pavo::testing::FailsWith;

namespace mail_desktop_bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::mode_of;
using testing::read_file;
using testing::returns_promptly;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

bool is_regular_not_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file of the user's that a planted link points at.
struct Victim {
  fs::path path;
  explicit Victim(fs::path p) : path(std::move(p)) {
    write_file(path, "the user's own file\n");
    ::chmod(path.c_str(), 0644);
  }
  void expect_untouched() const {
    EXPECT_EQ(read_file(path), "the user's own file\n");
    EXPECT_EQ(mode_of(path), 0644u);
  }
};

class PlantedFiles : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path session = dir / "gui-session";
  fs::path owner = dir / "gui-session.owner";
  ScopedEnv env{"MAIL_MCP_GUI_SESSION_PATH", session.string()};
  Victim victim{dir / "victim.txt"};
  // The temporary name that a writer without random names would use.
  fs::path guessable_temp = dir / ("gui-session.owner.tmp-" + std::to_string(::getpid()));
};

TEST_F(PlantedFiles, OwnerFileReplacesLinksInsteadOfWritingThroughThem) {
  fs::create_symlink(victim.path, guessable_temp);
  fs::create_symlink(victim.path, owner);
  ASSERT_TRUE(set_active_owner("subject-1"));
  victim.expect_untouched();
  EXPECT_TRUE(is_regular_not_link(owner)) << "the owner path is still a link";
  EXPECT_EQ(read_file(owner), "subject-1\n");
  EXPECT_EQ(mode_of(owner), 0600u);

  // A hard link to the user's file in the owner's place: replaced, the file itself untouched.
  fs::remove(owner);
  fs::create_hard_link(victim.path, owner);
  ASSERT_TRUE(set_active_owner("subject-2"));
  victim.expect_untouched();
  EXPECT_EQ(read_file(owner), "subject-2\n");
}

TEST_F(PlantedFiles, FifosDoNotStallTheOwnerWrite) {
  ASSERT_EQ(::mkfifo(guessable_temp.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(owner.c_str(), 0600), 0);
  pavo::Result<void> bound;
  EXPECT_TRUE(returns_promptly([&] { bound = set_active_owner("subject-1"); }, {guessable_temp, owner}));
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_TRUE(is_regular_not_link(owner));
  EXPECT_EQ(read_file(owner), "subject-1\n");
}

TEST_F(PlantedFiles, TheTokenIsReadOnlyFromARegularFile) {
  ASSERT_EQ(::mkfifo(session.c_str(), 0600), 0);
  pavo::Result<std::string> token;
  EXPECT_TRUE(returns_promptly([&] { token = session_token(); }, {session}));
  EXPECT_THAT(token, FailsWith("Mail GUI session: not a regular file"));

  fs::remove(session);
  fs::create_symlink("/dev/zero", session);  // would be read for ever
  EXPECT_TRUE(returns_promptly([&] { token = session_token(); }, {}));
  EXPECT_THAT(token, FailsWith("Mail GUI session: is a symbolic link"));
}

TEST_F(PlantedFiles, FailuresLeaveNoTemporaryFile) {
  fs::create_directories(owner / "inside");
  EXPECT_THAT(set_active_owner("s"), FailsWith("activate Mail owner: Is a directory"));
  // A name at the file system's limit leaves no room for the temporary name.
  const fs::path long_session = dir / std::string(240, 'n');
  ScopedEnv long_env{"MAIL_MCP_GUI_SESSION_PATH", long_session.string()};
  EXPECT_THAT(set_active_owner("s"), FailsWith("write Mail owner: File name too long"));
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) entries += entry.path().filename().string().find(".tmp-") != std::string::npos;
  EXPECT_EQ(entries, 0u);
}

TEST_F(PlantedFiles, RegisteredClientFileReplacesALinkInsteadOfWritingThroughIt) {
  ScopedEnv session_path{"PAVO_SESSION_PATH", (dir / "pavo" / "session").string()};
  fs::create_directories(dir / "pavo");
  const fs::path client = dir / "pavo" / "tolva-desktop-client.json";
  fs::create_symlink(victim.path, client);
  ASSERT_TRUE(pavo_session::save_client({"https://issuer.test", "client-1", "http://127.0.0.1:1234/callback"}));
  victim.expect_untouched();
  EXPECT_TRUE(is_regular_not_link(client));
  EXPECT_EQ(mode_of(client), 0600u);
  EXPECT_EQ(read_file(client),
            R"({"issuer":"https://issuer.test","client_id":"client-1","redirect_uri":"http://127.0.0.1:1234/callback"})");
}

TEST_F(PlantedFiles, RegisteredClientFolderIsCreatedPrivate) {
  UmaskGuard mask(002);
  ScopedEnv session_path{"PAVO_SESSION_PATH", (dir / "new" / "pavo" / "session").string()};
  ASSERT_TRUE(pavo_session::save_client({"https://issuer.test", "c", "http://127.0.0.1:1/callback"}));
  EXPECT_EQ(mode_of(dir / "new"), 0700u);
  EXPECT_EQ(mode_of(dir / "new" / "pavo"), 0700u);
  EXPECT_EQ(mode_of(dir / "new" / "pavo" / "tolva-desktop-client.json"), 0600u);
}

TEST_F(PlantedFiles, ReadyMarkerLinkIsRefusedWithAMessage) {
  const fs::path lock = dir / "local.db.desktop-9854.lock";
  auto held = desktop_instance::Instance::claim(lock);
  ASSERT_TRUE(held && *held) << (held ? "" : held.error());
  const fs::path marker = (*held)->ready_path();
  fs::create_symlink(victim.path, marker);  // planted after the claim removed the old marker
  auto ready = (*held)->ready();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error(), marker.string() + " is a symbolic link; the ready marker was not written");
  victim.expect_untouched();

  fs::remove(marker);
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
  pavo::Result<void> written;
  EXPECT_TRUE(returns_promptly([&] { written = (*held)->ready(); }, {marker}));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_file(marker), "ready\n");
}

TEST_F(PlantedFiles, DesktopLockLinkIsRefusedWithAMessage) {
  const fs::path lock = dir / "local.db.desktop-9854.lock";
  fs::create_symlink(victim.path, lock);
  auto held = desktop_instance::Instance::claim(lock);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), lock.string() + " is a symbolic link; it is not followed");
  victim.expect_untouched();
}

// A lock file of another user beside a database in a shared folder: whoever holds its lock would
// decide whether this program runs (a held lock reads as "another window serves this database"
// and the start ends quietly). It is refused with a message instead, and left as it is.
TEST_F(PlantedFiles, DesktopLockOfAnotherUserIsRefusedWithAMessage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  const fs::path lock = dir / "local.db.desktop-9854.lock";
  write_file(lock, "");
  ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
  ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
  auto held = desktop_instance::Instance::claim(lock);
  ASSERT_FALSE(held) << "claimed: " << (held->has_value() ? "held" : "another instance");
  EXPECT_EQ(held.error(), lock.string() + " belongs to another user; it is not used");
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST(PrivateModes, ClaimFilesAndCreatedFoldersAreOwnerOnlyWhateverTheUmask) {
  // 0277 takes the owner's own write and run bits: what is created must get them back.
  for (mode_t mask : {mode_t(002), mode_t(022), mode_t(0), mode_t(077), mode_t(0277)}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    ScopedEnv home{"HOME", dir.path().string()};
    ScopedEnv db{"MAIL_MCP_DB_PATH", (dir / "data" / "mail" / "local.db").string()};
    ScopedEnv addr{"MAIL_MCP_GUI_HTTP_ADDR", std::nullopt};
    fs::create_directories(dir / "data");
    ::chmod((dir / "data").c_str(), 0755);  // already there: keeps its mode
    UmaskGuard guard(mask);
    auto lock = desktop_instance::path();
    ASSERT_TRUE(lock) << lock.error();
    auto held = desktop_instance::Instance::claim(*lock);
    ASSERT_TRUE(held && *held);
    ASSERT_TRUE((*held)->ready());
    EXPECT_EQ(mode_of(dir / "data"), 0755u);
    EXPECT_EQ(mode_of(dir / "data" / "mail"), 0700u);
    EXPECT_EQ(mode_of(*lock), 0600u);
    EXPECT_EQ(mode_of((*held)->ready_path()), 0600u);
  }
}

TEST(PrivateModes, PrivateFoldersAreCreatedOwnerOnlyAndExistingOnesKeepTheirMode) {
  for (mode_t mask : {mode_t(0), mode_t(077), mode_t(0277)}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    fs::create_directories(dir / "kept");
    ::chmod((dir / "kept").c_str(), 0755);
    write_file(dir / "file", "x");
    UmaskGuard guard(mask);
    EXPECT_FALSE(pavo::create_private_folders(dir / "kept" / "a" / "b"));
    EXPECT_EQ(mode_of(dir / "kept"), 0755u);
    EXPECT_EQ(mode_of(dir / "kept" / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "kept" / "a" / "b"), 0700u);
    ASSERT_TRUE(pavo::write_private_file(dir / "kept" / "a" / "b" / "private", "p"));
    EXPECT_EQ(mode_of(dir / "kept" / "a" / "b" / "private"), 0600u);
    EXPECT_EQ(pavo::create_private_folders(dir / "file" / "sub"), std::make_error_code(std::errc::not_a_directory));
    EXPECT_EQ(pavo::create_private_folders(dir / "file"), std::make_error_code(std::errc::not_a_directory));
  }
}

}  // namespace
}  // namespace mail_desktop_bridge
