// Browser runtime detection and the order of the candidate search.
#include "cef_path.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "bridge_test_support.hpp"

namespace fs = std::filesystem;
using mail_desktop_bridge::testing::TempDir;

namespace {

// Each test gets a fresh tree with an empty root/app/bin folder. The executable bin/pavo-mail is
// never created, because locate uses only its parent folder. root_ is made canonical so that
// expected paths compare equal to the canonical paths the wrapper below returns.
class CefPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path());
    bin_ = root_ / "app" / "bin";
    fs::create_directories(bin_);
  }
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
  }
  void runtime_in(const fs::path& folder) { touch(folder / "libcef.so"); }
  // Candidates keep their ".." parts, so a result is made weakly canonical before it is compared.
  // For example, bin/../Frameworks becomes root/app/Frameworks.
  std::optional<fs::path> locate(std::optional<std::string> current = std::nullopt) {
    auto found = cef_path::locate(current, bin_ / "pavo-mail");
    if (found) return fs::weakly_canonical(*found);
    return found;
  }
  TempDir tmp_;
  fs::path root_;
  fs::path bin_;
};

// The dangling link counts as absent because stat follows links. "libcef.so.1" does not count,
// because only the exact three names are checked.
TEST_F(CefPathTest, PresentWhenAnyRuntimeEntryExists) {
  touch(root_ / "so" / "libcef.so");
  touch(root_ / "dll" / "libcef.dll");
  fs::create_directories(root_ / "fw" / "Chromium Embedded Framework.framework");
  fs::create_directories(root_ / "link");
  fs::create_symlink(root_ / "so" / "libcef.so", root_ / "link" / "libcef.so");
  fs::create_directories(root_ / "dangling");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling" / "libcef.so");
  touch(root_ / "other" / "libcef.so.1");

  EXPECT_TRUE(cef_path::cef_present(root_ / "so"));
  EXPECT_TRUE(cef_path::cef_present(root_ / "dll"));
  EXPECT_TRUE(cef_path::cef_present(root_ / "fw"));
  EXPECT_TRUE(cef_path::cef_present(root_ / "link"));
  EXPECT_FALSE(cef_path::cef_present(root_ / "dangling"));
  EXPECT_FALSE(cef_path::cef_present(root_ / "other"));
  EXPECT_FALSE(cef_path::cef_present(root_ / "missing"));
}

// Only one folder is made under ../lib, since a directory iterator's order is unspecified and
// several entries could come in any order.
TEST_F(CefPathTest, CandidatesInFixedOrder) {
  fs::create_directories(root_ / "app" / "lib" / "only");
  const auto list = cef_path::candidates(bin_);
  const std::vector<fs::path> expected = {
      bin_,
      bin_ / "resources/cef",
      bin_ / "../resources/cef",
      bin_ / "../Resources/resources/cef",
      bin_ / "Frameworks",
      bin_ / "../Frameworks",
      bin_ / "../lib/only/resources/cef",
  };
  EXPECT_EQ(list, expected);
}

// Each runtime added sits earlier in the list than the last one found. bin/../Frameworks is sixth,
// bin/resources/cef second and bin first, so the result moves forward each time.
TEST_F(CefPathTest, EarlierCandidateWins) {
  runtime_in(root_ / "app" / "Frameworks");
  EXPECT_EQ(locate(), root_ / "app" / "Frameworks");
  runtime_in(bin_ / "resources" / "cef");
  EXPECT_EQ(locate(), bin_ / "resources" / "cef");
  runtime_in(bin_);
  EXPECT_EQ(locate(), bin_);
}

// The ../lib entries come after the six fixed folders, so they are used only when none of those
// holds the runtime.
TEST_F(CefPathTest, LibEntriesAreSearchedLast) {
  runtime_in(root_ / "app" / "lib" / "pkg" / "resources" / "cef");
  EXPECT_EQ(locate(), root_ / "app" / "lib" / "pkg" / "resources" / "cef");
}

// A current value that holds the runtime gives no result, meaning CEF_PATH stays as it is even
// though bin holds a runtime too.
TEST_F(CefPathTest, CurrentValueStaysWhenItHoldsTheRuntime) {
  touch(root_ / "mine" / "libcef.dll");
  runtime_in(bin_);
  EXPECT_EQ(locate((root_ / "mine").native()), std::nullopt);
}

// The first value fails the UTF-8 check. The second names a folder that doesn't exist, so
// cef_present is false for it.
TEST_F(CefPathTest, InvalidOrEmptyCurrentValueIsReplacedWhenSomethingIsFound) {
  runtime_in(bin_);
  EXPECT_EQ(locate(std::string("\xff/not-utf8")), bin_);
  EXPECT_EQ(locate((root_ / "empty").native()), bin_);
}

// With no runtime anywhere, no result comes back whatever the current value is.
TEST_F(CefPathTest, NothingFoundLeavesTheValueAlone) {
  EXPECT_EQ(locate((root_ / "empty").native()), std::nullopt);
  EXPECT_EQ(locate(), std::nullopt);
}

}  // namespace
