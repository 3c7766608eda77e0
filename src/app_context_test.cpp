// The generated application context against config/ and the web build it was made from.
#include "app_context.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>

#include "bridge_test_support.hpp"

namespace fs = std::filesystem;
using mail_desktop_bridge::testing::read_file;

namespace {

// "'sha256-", 43 base64 characters, "='": the form a script hash takes in the page's policy.
bool is_policy_sha256(std::string_view hash) {
  constexpr std::string_view head = "'sha256-", tail = "='";
  if (hash.size() != head.size() + 43 + tail.size() || !hash.starts_with(head) || !hash.ends_with(tail))
    return false;
  const auto digest = hash.substr(head.size(), 43);
  return std::ranges::all_of(digest, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

std::string decompress(const window_shell::Asset& asset) {
  std::string out(asset.raw_size, '\0');
  std::size_t size = out.size();
  const auto status = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  EXPECT_EQ(status, BROTLI_DECODER_RESULT_SUCCESS) << asset.key;
  out.resize(size);
  return out;
}

TEST(AppContext, ConfigurationAndWindow) {
  const auto context = pavo_mail::run::inner();
  EXPECT_EQ(context.product_name, "PAVO Mail");
  EXPECT_EQ(context.version, "0.1.1");
  EXPECT_EQ(context.package_name, "pavo-mail");
  EXPECT_EQ(context.package_description, "PAVO Mail desktop \xE2\x80\x94 local email daemon GUI");
  EXPECT_EQ(context.package_authors, "");
  ASSERT_EQ(context.windows.size(), 1u);
  EXPECT_EQ(context.windows[0].label, "main");
  EXPECT_EQ(context.windows[0].url, "index.html");
  EXPECT_EQ(context.windows[0].title, "PAVO Mail");
  EXPECT_EQ(context.windows[0].width, 1100.0);
  EXPECT_EQ(context.windows[0].height, 720.0);
  EXPECT_EQ(context.icon_width, 32u);
  EXPECT_EQ(context.icon_height, 32u);
  EXPECT_EQ(context.icon_rgba.size(), 4096u);
}

TEST(AppContext, AssetsAreTheWebBuildOutput) {
  const auto context = pavo_mail::run::inner();
  const fs::path dist = fs::path(PAVO_SOURCE_DIR) / "web" / "dist";
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) on_disk.insert("/" + fs::relative(entry.path(), dist).generic_string());
  }
  std::set<std::string> embedded;
  for (const auto& asset : context.assets) {
    embedded.insert(std::string(asset.key));
    EXPECT_EQ(decompress(asset), read_file(dist / std::string(asset.key).substr(1))) << asset.key;
  }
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
  EXPECT_EQ(std::set<std::string>(context.script_hashes.begin(), context.script_hashes.end()).size(), 3u);
}

TEST(AppContext, AccessList) {
  const auto context = pavo_mail::run::inner();
  EXPECT_EQ(context.access.size(), 96u);
  std::size_t window_commands = 0;
  for (const auto& [command, grants] : context.access) {
    const bool window = command.starts_with("plugin:window|");
    window_commands += window ? 1 : 0;
    ASSERT_EQ(grants.size(), window ? 2u : 1u) << command;
    for (const auto& grant : grants) {
      EXPECT_EQ(grant.windows, (std::vector<std::string>{"main", "google-oauth"})) << command;
      EXPECT_TRUE(grant.webviews.empty());
      EXPECT_TRUE(grant.local_only);
      EXPECT_EQ(grant.scope.has_value(),
                command == "plugin:opener|open_path" || command == "plugin:opener|reveal_item_in_dir")
          << command;
    }
  }
  EXPECT_EQ(window_commands, 26u);
  for (const char* own : {"gui_api_base", "gui_session", "login_google", "pavo_auth_login", "pavo_identity",
                          "pavo_logout", "plugin:opener|reveal_item_in_dir"}) {
    EXPECT_TRUE(context.access.contains(own)) << own;
  }
  for (const char* refused : {"plugin:opener|open_url", "plugin:window|close", "plugin:fs|read_file"}) {
    EXPECT_FALSE(context.access.contains(refused)) << refused;
  }
  const int scope = *context.access.find("plugin:opener|open_path")->second[0].scope;
  EXPECT_EQ(context.access.find("plugin:opener|reveal_item_in_dir")->second[0].scope, scope);
  ASSERT_TRUE(context.scopes.contains(scope));
  EXPECT_EQ(context.scopes.at(scope).allow, (std::vector<std::string>{"$DOWNLOAD/**"}));
  EXPECT_TRUE(context.scopes.at(scope).deny.empty());
  EXPECT_EQ(context.scopes.size(), 1u);
}

}  // namespace
