// The path table and the single-instance claim, against a temporary HOME.
#include "desktop_instance.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <vector>

#include "bridge_test_support.hpp"
#include "result_matchers.hpp"

using pavo::testing::FailsWith;

namespace fs = std::filesystem;
using desktop_instance::Instance;
using mail_desktop_bridge::testing::read_file;
using mail_desktop_bridge::testing::ScopedEnv;
using mail_desktop_bridge::testing::TempDir;

namespace {

// A temporary HOME and none of the shell's variables set; everything restored afterwards.
class EnvFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path());
    home_ = root_ / "home";
    fs::create_directories(home_);
    env_.emplace_back(std::make_unique<ScopedEnv>("HOME", home_.native()));
    for (const char* name : {"MAIL_MCP_GUI_HTTP_ADDR", "MAIL_MCP_DB_PATH", "MAIL_MCP_GUI_SESSION_PATH"}) {
      env_.emplace_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
  TempDir tmp_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  fs::path root_;
  fs::path home_;
};

using GuiAddressTest = EnvFixture;

TEST_F(GuiAddressTest, AcceptsLoopbackAndRejectsTheRest) {
  struct Case {
    const char* value;  // nullptr = unset
    std::string expected;  // socket-address text, or the message
  };
  const std::string loopback = "MAIL_MCP_GUI_HTTP_ADDR must be a loopback IP:port";
  const std::string nonzero = "MAIL_MCP_GUI_HTTP_ADDR must be a nonzero loopback IP:port";
  const Case cases[] = {
      {nullptr, "127.0.0.1:9854"},
      {"\xff\xfe", "127.0.0.1:9854"},  // not UTF-8 counts as unset
      {"127.1.2.3:80", "127.1.2.3:80"},
      {"127.0.0.1:09854", "127.0.0.1:9854"},
      {"[::1]:9900", "[::1]:9900"},
      {"[0:0:0:0:0:0:0:1]:9900", "[::1]:9900"},
      {"0.0.0.0:9854", nonzero},
      {"10.0.0.1:9854", nonzero},
      {"127.0.0.1:0", nonzero},
      {"[::ffff:127.0.0.1]:9854", nonzero},
      {"[::]:9854", nonzero},
      {"::1:9900", loopback},
      {"", loopback},
      {"127.0.0.1", loopback},
      {"127.0.0.1:65536", loopback},
      {"127.0.0.01:9854", loopback},
      {"localhost:9854", loopback},
      {" 127.0.0.1:9854", loopback},
      {"127.0.0.1:+80", loopback},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("MAIL_MCP_GUI_HTTP_ADDR", c.value, 1);
    } else {
      unsetenv("MAIL_MCP_GUI_HTTP_ADDR");
    }
    auto address = desktop_instance::gui_address();
    const std::string got = address ? address->to_string() : address.error();
    EXPECT_EQ(got, c.expected) << "value: " << (c.value ? c.value : "(unset)");
  }
}

using PathsTest = EnvFixture;

TEST_F(PathsTest, DerivedNamesFollowDatabaseAndAddress) {
  const fs::path dir = home_ / ".mail-mcp";
  struct Case {
    const char* address;
    fs::path session;
    fs::path lock;
  };
  const Case cases[] = {
      {nullptr, dir / "gui-session", dir / "local.db.desktop-9854.lock"},
      {"127.0.0.1:9900", dir / "local.db.gui-127.0.0.1-9900.session", dir / "local.db.desktop-9900.lock"},
      {"[::1]:9854", dir / "local.db.gui-__1-9854.session", dir / "local.db.desktop-9854.lock"},
      {"[::1]:9900", dir / "local.db.gui-__1-9900.session", dir / "local.db.desktop-9900.lock"},
      {"127.0.0.2:9854", dir / "local.db.gui-127.0.0.2-9854.session", dir / "local.db.desktop-9854.lock"},
  };
  for (const auto& c : cases) {
    if (c.address) {
      setenv("MAIL_MCP_GUI_HTTP_ADDR", c.address, 1);
    } else {
      unsetenv("MAIL_MCP_GUI_HTTP_ADDR");
    }
    SCOPED_TRACE(c.address ? c.address : "(default)");
    EXPECT_EQ(desktop_instance::database_path().value(), dir / "local.db");
    EXPECT_EQ(desktop_instance::session_path().value(), c.session);
    EXPECT_EQ(desktop_instance::owner_path().value(), fs::path(c.session.native() + ".owner"));
    EXPECT_EQ(desktop_instance::path().value(), c.lock);
  }
}

TEST_F(PathsTest, ExplicitOrSymlinkedDefaultDatabaseKeepsTheDefaultSessionFile) {
  const fs::path db = home_ / ".mail-mcp" / "local.db";
  setenv("MAIL_MCP_DB_PATH", db.c_str(), 1);
  EXPECT_EQ(desktop_instance::session_path().value(), home_ / ".mail-mcp" / "gui-session");

  std::ofstream(db) << "";
  const fs::path link = root_ / "elsewhere.db";
  fs::create_symlink(db, link);
  setenv("MAIL_MCP_DB_PATH", link.c_str(), 1);
  EXPECT_EQ(desktop_instance::database_path().value(), db);
  EXPECT_EQ(desktop_instance::session_path().value(), home_ / ".mail-mcp" / "gui-session");
  EXPECT_EQ(desktop_instance::path().value(), home_ / ".mail-mcp" / "local.db.desktop-9854.lock");
}

TEST_F(PathsTest, RelativeDatabaseResolvesAgainstTheWorkingFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  setenv("MAIL_MCP_DB_PATH", "mail.db", 1);
  auto db = desktop_instance::database_path();
  setenv("MAIL_MCP_DB_PATH", "sub/dir/./mail.db/", 1);
  auto nested = desktop_instance::database_path();
  auto session = desktop_instance::session_path();
  fs::current_path(before);
  EXPECT_EQ(db.value(), root_ / "mail.db");
  EXPECT_EQ(nested.value(), root_ / "sub" / "dir" / "mail.db");
  EXPECT_EQ(session.value(), root_ / "sub" / "dir" / "mail.db.gui-127.0.0.1-9854.session");
}

TEST_F(PathsTest, OtherDatabaseStillCreatesTheHomeMailFolder) {
  setenv("MAIL_MCP_DB_PATH", (root_ / "other" / "x.db").c_str(), 1);
  EXPECT_EQ(desktop_instance::session_path().value(), root_ / "other" / "x.db.gui-127.0.0.1-9854.session");
  EXPECT_TRUE(fs::is_directory(home_ / ".mail-mcp"));
  EXPECT_EQ(desktop_instance::path().value(), root_ / "other" / "x.db.desktop-9854.lock");
}

TEST_F(PathsTest, DatabasePathErrors) {
  std::ofstream(root_ / "plain") << "x";
  struct Case {
    std::string value;
    std::string message;
  };
  const Case cases[] = {
      {"", "MAIL_MCP_DB_PATH must name a file"},
      {"/", "MAIL_MCP_DB_PATH must name a file"},
      {(root_ / "a" / "..").native(), "MAIL_MCP_DB_PATH must name a file"},
      {(root_ / "plain" / "sub" / "local.db").native(), "Not a directory"},
  };
  for (const auto& c : cases) {
    setenv("MAIL_MCP_DB_PATH", c.value.c_str(), 1);
    SCOPED_TRACE(c.value);
    EXPECT_THAT(desktop_instance::database_path(), FailsWith(c.message));
    EXPECT_THAT(desktop_instance::path(), FailsWith(c.message));
  }
}

TEST_F(PathsTest, ExplicitSessionPath) {
  fs::create_directories(root_ / "folder");
  const std::string bad = "MAIL_MCP_GUI_SESSION_PATH must be an absolute file path";
  for (const std::string& value : {std::string("relative/session"), std::string(""), std::string("/"),
                                   (root_ / "folder").native(), (root_ / "folder" / "..").native()}) {
    setenv("MAIL_MCP_GUI_SESSION_PATH", value.c_str(), 1);
    EXPECT_THAT(desktop_instance::session_path(), FailsWith(bad)) << value;
    EXPECT_THAT(desktop_instance::owner_path(), FailsWith(bad)) << value;
  }
  const fs::path fresh = root_ / "not" / "yet" / "token";
  setenv("MAIL_MCP_GUI_SESSION_PATH", fresh.c_str(), 1);
  EXPECT_EQ(desktop_instance::session_path().value(), fresh);
  EXPECT_EQ(desktop_instance::owner_path().value(), root_ / "not" / "yet" / "token.owner");
  EXPECT_FALSE(fs::exists(root_ / "not"));
  EXPECT_FALSE(fs::exists(home_ / ".mail-mcp"));
}

using ClaimTest = EnvFixture;

TEST_F(ClaimTest, OneHolderAtATimeAndMarkerLifecycle) {
  const fs::path lock = root_ / "db" / "local.db.desktop-9854.lock";
  const fs::path marker = root_ / "db" / "local.db.desktop-9854.ready";
  fs::create_directories(lock.parent_path());
  std::ofstream(lock) << "left by someone else";
  std::ofstream(marker) << "ready\n";

  auto first = Instance::claim(lock);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->ready_path(), marker);
  EXPECT_FALSE(fs::exists(marker)) << "a stale marker is removed at claim";

  ASSERT_TRUE((*first)->ready().has_value());
  EXPECT_EQ(read_file(marker), "ready\n");

  auto second = Instance::claim(lock);  // another open file of the same lock
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(read_file(marker), "ready\n") << "a losing claim leaves the marker alone";

  auto other_port = Instance::claim(root_ / "db" / "local.db.desktop-9900.lock");
  ASSERT_TRUE(other_port.has_value() && other_port->has_value());

  first->reset();  // release
  EXPECT_EQ(read_file(marker), "ready\n") << "the marker stays after release";
  EXPECT_EQ(read_file(lock), "left by someone else");

  auto third = Instance::claim(lock);
  ASSERT_TRUE(third.has_value() && third->has_value());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ClaimTest, CreatesMissingFoldersAndAnEmptyLockFile) {
  const fs::path lock = root_ / "a" / "b" / "x.db.desktop-1.lock";
  auto held = Instance::claim(lock);
  ASSERT_TRUE(held.has_value() && held->has_value());
  EXPECT_EQ(fs::file_size(lock), 0u);
}

TEST_F(ClaimTest, UnremovableMarkerFailsAndGivesTheLockUp) {
  const fs::path lock = root_ / "x.db.desktop-1.lock";
  fs::create_directories(root_ / "x.db.desktop-1.ready" / "inside");
  auto failed = Instance::claim(lock);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed, FailsWith("Is a directory"));
  fs::remove_all(root_ / "x.db.desktop-1.ready");
  auto retry = Instance::claim(lock);
  ASSERT_TRUE(retry.has_value() && retry->has_value());
}

TEST_F(ClaimTest, UnopenableLockFileIsTheSystemText) {
  std::ofstream(root_ / "plain") << "x";
  auto failed = Instance::claim(root_ / "plain" / "x.lock");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed, FailsWith("Not a directory"));
}

}  // namespace
