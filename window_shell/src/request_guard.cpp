#include "request_guard.hpp"

#include "assets.hpp"

namespace window_shell {

using nlohmann::json;

bool on_guarded_origin(std::string_view url, std::string_view origin) {
  return !origin.empty() && url.size() > origin.size() && url.starts_with(origin) && url[origin.size()] == '/';
}

std::pair<std::string, json> guard_command(const std::string& request_id, const GuardVerdict& verdict,
                                           std::string_view page_origin) {
  switch (verdict.kind) {
    case GuardVerdict::Kind::go_on:
      return {"Fetch.continueRequest", {{"requestId", request_id}}};
    case GuardVerdict::Kind::unreachable:
      return {"Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "ConnectionRefused"}}};
    case GuardVerdict::Kind::refused:
      break;
  }
  const std::string body = json{{"error", verdict.words}}.dump(-1, ' ', false, json::error_handler_t::replace);
  json headers = json::array({
      {{"name", "Content-Type"}, {"value", "application/json"}},
      {{"name", "Cache-Control"}, {"value", "no-store"}},
      {{"name", "Access-Control-Allow-Origin"}, {"value", std::string(page_origin)}},
  });
  return {"Fetch.fulfillRequest",
          {{"requestId", request_id}, {"responseCode", 403}, {"responseHeaders", std::move(headers)}, {"body", base64_encode(body)}}};
}

}  // namespace window_shell
