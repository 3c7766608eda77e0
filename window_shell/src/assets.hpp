#pragma once
// Serving the embedded assets: the decompressed bytes and the content type of each request path.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pavo/result.hpp"
#include "window_shell/context.hpp"

namespace window_shell {

struct ServedAsset {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string content_security_policy = {};  // for documents, when the app has one
};

// Decompresses brotli data that must come out at exactly `raw_size` bytes.
[[nodiscard]] pavo::Result<std::string> brotli_decompress(std::span<const std::uint8_t> data,
                                                          std::size_t raw_size);

// The content type for a request path, with "; charset=utf-8" for text.
std::string content_type_for(std::string_view path);

// Turns a URL on the app origin into its asset key: no query or fragment, "/" is "/index.html".
std::string asset_key_for_path(std::string_view path);

// An answer ready for the browser: the members of Fetch.fulfillRequest's params after the
// request id, as JSON text (status, headers, the body in base64).
struct EncodedAsset {
  int status = 200;
  std::string content_type;
  std::string fulfill_members;
};

class AssetServer {
 public:
  explicit AssetServer(const Context& context) : context_(context) {}
  // The answer for a path on the app origin (an unknown key is a 404).
  ServedAsset serve(std::string_view path);
  // The same answer, encoded once and kept.
  std::shared_ptr<const EncodedAsset> encoded(std::string_view path);
  // Encodes every asset ahead of its request, the start document first (safe on any thread).
  void warm_up();

 private:
  const Context& context_;
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> cache_;
  std::map<std::string, std::shared_ptr<const EncodedAsset>, std::less<>> encoded_;
};

std::string base64_encode(std::string_view bytes);

// An icon file (.ico) holding the RGBA image; none when the size and the data do not agree.
std::optional<std::string> icon_file(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

}  // namespace window_shell
