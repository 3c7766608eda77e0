#include "assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

namespace window_shell {

const Asset* Context::find_asset(std::string_view key) const {
  for (const auto& asset : assets)
    if (asset.key == key) return &asset;
  return nullptr;
}

pavo::Result<std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t raw_size) {
  std::string out(raw_size, '\0');
  std::size_t out_size = raw_size;
  // One byte of room more than expected, so that a longer stream is noticed.
  out.resize(raw_size + 1);
  out_size = out.size();
  auto result = BrotliDecoderDecompress(data.size(), data.data(), &out_size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != raw_size)
    return pavo::fail("embedded asset is damaged (brotli data does not decode to " +
                      std::to_string(raw_size) + " bytes)");
  out.resize(out_size);
  return out;
}

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml; charset=utf-8"},
      {".xml", "application/xml; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json; charset=utf-8"},
  }};
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext;
    for (char c : name.substr(dot)) ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (const auto& [suffix, type] : kTypes)
      if (suffix == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::string asset_key_for_path(std::string_view path) {
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") return "/index.html";
  return std::string(path);
}

std::optional<std::string> icon_file(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > 256 || height > 256 || rgba.size() != std::size_t{width} * height * 4)
    return std::nullopt;
  std::string out;
  auto u16 = [&](std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  const std::uint32_t mask_row = (width + 31) / 32 * 4;
  const std::uint32_t image = 40 + width * height * 4 + mask_row * height;
  u16(0), u16(1), u16(1);  // icon file with one image
  out.push_back(static_cast<char>(width & 0xff));
  out.push_back(static_cast<char>(height & 0xff));
  out.push_back(0), out.push_back(0);
  u16(1), u16(32), u32(image), u32(22);
  u32(40), u32(width), u32(height * 2), u16(1), u16(32), u32(0), u32(image - 40), u32(0), u32(0), u32(0), u32(0);
  for (std::uint32_t row = height; row-- > 0;) {  // bottom-up, blue-green-red-alpha
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* px = &rgba[(std::size_t{row} * width + x) * 4];
      out.push_back(static_cast<char>(px[2]));
      out.push_back(static_cast<char>(px[1]));
      out.push_back(static_cast<char>(px[0]));
      out.push_back(static_cast<char>(px[3]));
    }
  }
  out.append(std::size_t{mask_row} * height, '\0');  // transparency comes from alpha
  return out;
}

ServedAsset AssetServer::serve(std::string_view path) {
  std::string key = asset_key_for_path(path);
  const Asset* asset = context_.find_asset(key);
  if (!asset && key == "/favicon.ico") {
    // The window's icon, for a page that brings none of its own.
    if (auto icon = icon_file(context_.icon_rgba, context_.icon_width, context_.icon_height))
      return {200, "image/x-icon", std::move(*icon), {}};
  }
  if (!asset) return {404, "text/plain; charset=utf-8", "Not found: " + key, {}};
  std::lock_guard lock(mutex_);
  auto cached = cache_.find(key);
  if (cached == cache_.end()) {
    auto raw = brotli_decompress(asset->brotli, asset->raw_size);
    if (!raw) return {500, "text/plain; charset=utf-8", raw.error(), {}};
    cached = cache_.emplace(key, std::move(*raw)).first;
  }
  ServedAsset served{200, content_type_for(key), cached->second, {}};
  if (served.content_type.starts_with("text/html")) served.content_security_policy = context_.content_security_policy;
  return served;
}

std::shared_ptr<const EncodedAsset> AssetServer::encoded(std::string_view path) {
  const std::string key = asset_key_for_path(path);
  {
    std::lock_guard lock(mutex_);
    if (auto found = encoded_.find(key); found != encoded_.end()) return found->second;
  }
  ServedAsset asset = serve(key);
  nlohmann::json head{{"responseCode", asset.status},
                      {"responseHeaders", nlohmann::json::array({{{"name", "Content-Type"}, {"value", asset.content_type}},
                                                                 {{"name", "Cache-Control"}, {"value", "no-cache"}}})}};
  if (!asset.content_security_policy.empty())
    head["responseHeaders"].push_back({{"name", "Content-Security-Policy"}, {"value", asset.content_security_policy}});
  std::string members = head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  members = members.substr(1, members.size() - 2);  // without the braces
  members.append(",\"body\":\"").append(base64_encode(asset.body)).append("\"");
  auto made = std::make_shared<const EncodedAsset>(EncodedAsset{asset.status, std::move(asset.content_type), std::move(members)});
  std::lock_guard lock(mutex_);
  return encoded_.emplace(key, std::move(made)).first->second;
}

void AssetServer::warm_up() {
  encoded("/index.html");
  for (const auto& asset : context_.assets) encoded(asset.key);
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= std::uint8_t(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace window_shell
