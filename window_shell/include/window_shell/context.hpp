#pragma once
// The compiled-in description of the application that the shell runs: generated at build
// time from config/ and the web build, constructed once at start-up, constant afterwards.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace window_shell {

// One embedded asset, keyed by its request path ("/index.html"); bytes are brotli-compressed.
struct Asset {
  std::string_view key;
  std::span<const std::uint8_t> brotli;
  std::size_t raw_size = 0;
};

struct WindowConfig {
  std::string label;  // "main"
  std::string url;    // an asset path relative to the app origin: "index.html"
  std::string title;
  double width = 800;
  double height = 600;
};

// One permission grant of a command.
struct Grant {
  std::vector<std::string> windows;   // glob patterns matched against the invoking window label
  std::vector<std::string> webviews;  // glob patterns; empty = none
  std::optional<int> scope;           // id into Context::scopes
  bool local_only = true;             // only pages served from the app origin
};

// A command scope: path patterns allowed and denied ("$DOWNLOAD/**").
struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string package_description;
  std::string package_authors;
  std::vector<WindowConfig> windows;
  std::span<const Asset> assets;
  std::vector<std::string> script_hashes;   // "'sha256-...'" CSP source form
  // Sent as the Content-Security-Policy of every HTML document of the app origin; empty: none.
  std::string content_security_policy;
  std::vector<std::string_view> global_scripts;  // injected into every page, in order
  std::span<const std::uint8_t> icon_rgba;  // default window icon
  std::uint32_t icon_width = 0;
  std::uint32_t icon_height = 0;
  std::map<std::string, std::vector<Grant>, std::less<>> access;  // command name -> grants
  std::map<int, Scope> scopes;

  const Asset* find_asset(std::string_view key) const;
};

}  // namespace window_shell
