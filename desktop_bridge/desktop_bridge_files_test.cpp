#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bridge_test_support.hpp"
#include "desktop_bridge.hpp"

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
  write_file(dir / "f", "a much longer old content");
  ::chmod((dir / "f").c_str(), 0644);
  ASSERT_TRUE(write_private_file(dir / "f", "new"));
  EXPECT_EQ(read_file(dir / "f"), "new");
  EXPECT_EQ(mode_of(dir / "f"), 0600u);
}

TEST(WritePrivateFile, ReportsTheSystemTextAlone) {
  TempDir dir;
  auto written = write_private_file(dir / "missing" / "f", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "No such file or directory");
}

}  // namespace
}  // namespace mail_desktop_bridge
