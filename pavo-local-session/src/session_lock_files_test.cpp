// The session lock file is never reached through a link or a FIFO, and is private whatever
// the umask.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "lib.hpp"

namespace pavo_local_session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Dir {
  fs::path path;
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "pavo-lockfile-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(SessionLockFile, ALinkInItsPlaceIsRefusedAndItsTargetKept) {
  Dir dir;
  const fs::path victim = dir.path / "victim.txt";
  std::ofstream(victim) << "the user's own file\n";
  fs::create_symlink(victim, dir.path / "session.lock");
  auto lock = SessionLock::acquire_at(dir.path / "session");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), "open PAVO session lock: " + (dir.path / "session.lock").string() +
                              " is a symbolic link; it is not followed");
  EXPECT_EQ(read(victim), "the user's own file\n");
}

TEST(SessionLockFile, AFifoInItsPlaceIsRefusedAtOnce) {
  Dir dir;
  ASSERT_EQ(::mkfifo((dir.path / "session.lock").c_str(), 0600), 0);
  auto attempt = std::async(std::launch::async, [&] { return SessionLock::acquire_at(dir.path / "session"); });
  if (attempt.wait_for(5s) != std::future_status::ready) {
    int fd = ::open((dir.path / "session.lock").c_str(), O_WRONLY | O_NONBLOCK);  // let it go
    ADD_FAILURE() << "acquiring stalled on the FIFO";
    attempt.wait();
    if (fd >= 0) ::close(fd);
    return;
  }
  auto lock = attempt.get();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), "open PAVO session lock: " + (dir.path / "session.lock").string() + " is not a regular file");
}

TEST(SessionLockFile, CreatedOwnerOnlyWhateverTheUmaskAndAnExistingOneKeepsItsMode) {
  Dir dir;
  mode_t old = ::umask(0);
  {
    auto lock = SessionLock::acquire_at(dir.path / "a" / "session");
    ASSERT_TRUE(lock) << lock.error();
  }
  EXPECT_EQ(mode_of(dir.path / "a" / "session.lock"), 0600u);
  EXPECT_EQ(mode_of(dir.path / "a"), 0700u);
  std::ofstream(dir.path / "b.lock") << "7";
  ::chmod((dir.path / "b.lock").c_str(), 0640);
  {
    auto lock = SessionLock::acquire_at(dir.path / "b");
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(lock->generation().value(), 7u);
  }
  EXPECT_EQ(mode_of(dir.path / "b.lock"), 0640u);
  ::umask(old);
}

}  // namespace
}  // namespace pavo_local_session
