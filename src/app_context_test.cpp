// The generated application context against config/ and the web build it was made from.
#include "app_context.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_test_support.hpp"

namespace fs = std::filesystem;
using mail_desktop_bridge::testing::read_file;

namespace {

// "'sha256-", 43 base64 characters, "='": the form a script hash takes in the page's policy.
bool is_policy_sha256(std::string_view hash) {
  constexpr std::string_view head = "'sha256-", tail = "='";
  // The length is 8 + 43 + 2 = 53: the base64 of a 32-byte digest is 43 characters plus one '=' of
  // padding.
  if (hash.size() != head.size() + 43 + tail.size() || !hash.starts_with(head) || !hash.ends_with(tail))
    return false;
  const auto digest = hash.substr(head.size(), 43);
  // Only the standard base64 alphabet is accepted; the URL-safe '-' and '_' are refused.
  return std::ranges::all_of(digest, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

std::string decompress(const window_shell::Asset& asset) {
  // The output is sized to raw_size and size is passed in as the room available. The decoder fails
  // if the data would need more room, and size comes back as the length actually written.
  std::string out(asset.raw_size, '\0');
  std::size_t size = out.size();
  const auto status = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // A failed decode is recorded but does not stop the test; the shortened text then also fails the
  // comparison.
  EXPECT_EQ(status, BROTLI_DECODER_RESULT_SUCCESS) << asset.key;
  out.resize(size);
  return out;
}

nlohmann::json config_file(const char* name) {
  // Config files come from the source tree, and invalid JSON throws, which fails the test.
  return nlohmann::json::parse(read_file(fs::path(PAVO_SOURCE_DIR) / "config" / name));
}

TEST(AppContext, ConfigurationAndWindow) {
  const auto context = pavo_mail::run::inner();
  const auto app = config_file("app.json");
  EXPECT_EQ(context.product_name, app.at("productName"));
  EXPECT_EQ(context.version, app.at("version"));
  EXPECT_EQ(context.package_name, app.at("package").at("name"));
  EXPECT_EQ(context.package_description, app.at("package").at("description"));
  EXPECT_EQ(context.package_authors, app.at("package").at("authors"));
  const auto& windows = app.at("app").at("windows");
  ASSERT_EQ(context.windows.size(), windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE(windows[i].dump());
    EXPECT_EQ(context.windows[i].label, windows[i].at("label"));
    EXPECT_EQ(context.windows[i].url, windows[i].at("url"));
    EXPECT_EQ(context.windows[i].title, windows[i].at("title"));
    EXPECT_EQ(context.windows[i].width, windows[i].at("width").get<double>());
    EXPECT_EQ(context.windows[i].height, windows[i].at("height").get<double>());
  }
  EXPECT_EQ(context.icon_width, 32u);
  EXPECT_EQ(context.icon_height, 32u);
  // A 32 by 32 RGBA icon takes 32 × 32 × 4 = 4096 bytes.
  EXPECT_EQ(context.icon_rgba.size(), 4096u);
}

TEST(AppContext, AssetsAreTheWebBuildOutput) {
  const auto context = pavo_mail::run::inner();
  const fs::path dist = fs::path(PAVO_SOURCE_DIR) / "web" / "dist";
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    // Keys are "/" plus the path relative to dist with forward slashes, which is the form the
    // embedded asset keys use.
    if (entry.is_regular_file()) on_disk.insert("/" + fs::relative(entry.path(), dist).generic_string());
  }
  std::set<std::string> embedded;
  for (const auto& asset : context.assets) {
    embedded.insert(std::string(asset.key));
    // substr(1) drops the key's leading slash so it joins under dist.
    EXPECT_EQ(decompress(asset), read_file(dist / std::string(asset.key).substr(1))) << asset.key;
  }
  // Equal sets mean that no built file is missing from the embedded assets and no embedded asset
  // lacks a built file.
  EXPECT_EQ(embedded, on_disk);
  EXPECT_TRUE(embedded.contains("/index.html"));
  EXPECT_TRUE(embedded.contains("/pavo-mail-ui.json"));
}

TEST(AppContext, ScriptHashesAndGlobalScripts) {
  const auto context = pavo_mail::run::inner();
  const fs::path scripts = fs::path(PAVO_SOURCE_DIR) / "window_shell" / "scripts";
  ASSERT_EQ(context.global_scripts.size(), 2u);
  EXPECT_EQ(context.global_scripts[0], read_file(scripts / "global-api.js"));
  EXPECT_EQ(context.global_scripts[1], read_file(scripts / "opener-api.js"));
  ASSERT_EQ(context.script_hashes.size(), 3u);
  for (const auto& hash : context.script_hashes) {
    EXPECT_EQ(hash.size(), 53u);
    EXPECT_TRUE(is_policy_sha256(hash)) << hash;
  }
  // The three hashes must also all differ.
  EXPECT_EQ(std::set<std::string>(context.script_hashes.begin(), context.script_hashes.end()).size(), 3u);
}

// The access list is config/permissions.json expanded: one grant per listing of a command, in
// the order listed, each with the file's windows, web views, locality and the entry's scope.
TEST(AppContext, AccessList) {
  const auto context = pavo_mail::run::inner();
  const auto permissions = config_file("permissions.json");
  const auto windows = permissions.at("windows").get<std::vector<std::string>>();
  const auto webviews = permissions.value("webviews", std::vector<std::string>{});
  // The file may leave out webviews (then empty) and local (then true).
  const bool local = permissions.value("local", true);
  std::map<std::string, std::vector<window_shell::Grant>> expected;
  for (const auto& set : permissions.at("permissions")) {
    for (const auto& entry : set.at("commands")) {
      // A command entry is either a bare name or an object with "command" and an optional "scope".
      const std::string command = entry.is_string() ? entry.get<std::string>() : entry.at("command").get<std::string>();
      std::optional<int> scope;
      if (entry.is_object() && entry.contains("scope")) scope = entry.at("scope").get<int>();
      // Grants are grouped by command, so a command listed in several sets gets one grant per
      // listing, in file order.
      expected[command].push_back(window_shell::Grant{windows, webviews, scope, local});
    }
  }
  ASSERT_EQ(context.access.size(), expected.size());
  for (const auto& [command, grants] : expected) {
    SCOPED_TRACE(command);
    auto found = context.access.find(command);
    ASSERT_NE(found, context.access.end());
    ASSERT_EQ(found->second.size(), grants.size());
    for (std::size_t i = 0; i < grants.size(); ++i) {
      EXPECT_EQ(found->second[i].windows, grants[i].windows);
      EXPECT_EQ(found->second[i].webviews, grants[i].webviews);
      EXPECT_EQ(found->second[i].scope, grants[i].scope);
      EXPECT_EQ(found->second[i].local_only, grants[i].local_only);
    }
  }
  const auto& scopes = permissions.at("scopes");
  ASSERT_EQ(context.scopes.size(), scopes.size());
  for (const auto& [id, scope] : scopes.items()) {
    SCOPED_TRACE("scope " + id);
    // Scope ids are object keys, which are strings, so they are converted to the integer keys the
    // context uses.
    auto found = context.scopes.find(std::stoi(id));
    ASSERT_NE(found, context.scopes.end());
    std::vector<std::string> allow, deny;
    for (const auto& p : scope.at("allow")) allow.push_back(p.at("path"));
    for (const auto& p : scope.at("deny")) deny.push_back(p.at("path"));
    EXPECT_EQ(found->second.allow, allow);
    EXPECT_EQ(found->second.deny, deny);
  }

  // What the application relies on, whatever else the file lists: its own commands are there,
  // the ones it must never offer are not, and opening or revealing a path is held to the
  // downloads folder.
  for (const char* own : {"gui_api_base", "gui_session", "login_google", "pavo_auth_login", "pavo_identity",
                          "pavo_logout", "plugin:opener|reveal_item_in_dir", "plugin:opener|open_url"}) {
    EXPECT_TRUE(context.access.contains(own)) << own;
  }
  for (const char* refused : {"plugin:window|close", "plugin:fs|read_file"}) {
    EXPECT_FALSE(context.access.contains(refused)) << refused;
  }
  for (const char* held : {"plugin:opener|open_path", "plugin:opener|reveal_item_in_dir"}) {
    SCOPED_TRACE(held);
    // reveal_item_in_dir appears both as one of the application's own commands and here, so it
    // must be present and have exactly one grant whose scope allows only the downloads pattern.
    const auto& grants = context.access.at(held);
    ASSERT_EQ(grants.size(), 1u);
    ASSERT_TRUE(grants[0].scope);
    EXPECT_EQ(context.scopes.at(*grants[0].scope).allow, (std::vector<std::string>{"$DOWNLOAD/**"}));
  }
}

}  // namespace
