/*
 * Turns what became of a paused request into a DevTools Fetch command, as a method name with its
 * parameters. guard_command maps a verdict to a continue, a failure or a fulfilled answer.
 * fulfill_params builds the fulfill parameters for a server answer that was carried, and
 * failure_command maps a carry failure onto guard_command or onto a plain failure. A refusal
 * becomes a 403 JSON body that a page of page_origin can read, and a CORS preflight of a refused
 * request is granted first so that the page gets as far as reading it.
 */
#include "request_guard.hpp"

#include <optional>

#include "assets.hpp"
#include "http_text.hpp"

namespace window_shell {

using nlohmann::json;

bool on_guarded_origin(std::string_view url, std::string_view origin) {
  return !origin.empty() && url.size() > origin.size() && url.starts_with(origin) && url[origin.size()] == '/';
}

namespace {

// The value of a request header (names compared without regard to case), when it is there.
std::optional<std::string> header(const json& request, std::string_view name) {
  // A missing "headers" yields an empty object, and the next line turns away a value that is not
  // an object.
  const json& headers = request.value("headers", json::object());
  if (!headers.is_object()) return std::nullopt;
  for (const auto& [key, value] : headers.items()) {
    // Values that are not strings are skipped, and the first matching key in the object's
    // iteration order wins.
    if (value.is_string() && same_ignoring_case(key, name))
      return value.get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::string, json> guard_command(const std::string& request_id, const GuardVerdict& verdict,
                                           std::string_view page_origin, const json& request) {
  // Only a refusal falls through to the code below; the other verdicts are answered here at once.
  switch (verdict.kind) {
    case GuardVerdict::Kind::go_on:
      return {"Fetch.continueRequest", {{"requestId", request_id}}};
    case GuardVerdict::Kind::unreachable:
      return {"Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "ConnectionRefused"}}};
    case GuardVerdict::Kind::refused:
      break;
  }
  const auto asked_method = header(request, "Access-Control-Request-Method");
  // A preflight is an OPTIONS that carries Access-Control-Request-Method; a plain OPTIONS of the
  // page gets the 403 below.
  if (request.value("method", "") == "OPTIONS" && asked_method) {
    // The asked method is echoed back, and Max-Age 0 keeps the browser from caching this
    // permission, so each later request is asked about again.
    json allowed = json::array({
        {{"name", "Access-Control-Allow-Origin"}, {"value", std::string(page_origin)}},
        {{"name", "Access-Control-Allow-Methods"}, {"value", *asked_method}},
        {{"name", "Access-Control-Max-Age"}, {"value", "0"}},
    });
    if (auto asked_headers = header(request, "Access-Control-Request-Headers"))
      allowed.push_back({{"name", "Access-Control-Allow-Headers"}, {"value", *asked_headers}});
    return {"Fetch.fulfillRequest", {{"requestId", request_id}, {"responseCode", 204}, {"responseHeaders", std::move(allowed)}}};
  }
  // The replace handler turns invalid UTF-8 in the words into U+FFFD rather than throwing; the
  // body goes out base64-encoded.
  const std::string body = json{{"error", verdict.words}}.dump(-1, ' ', false, json::error_handler_t::replace);
  json headers = json::array({
      {{"name", "Content-Type"}, {"value", "application/json"}},
      {{"name", "Cache-Control"}, {"value", "no-store"}},
      {{"name", "Access-Control-Allow-Origin"}, {"value", std::string(page_origin)}},
  });
  return {"Fetch.fulfillRequest",
          {{"requestId", request_id}, {"responseCode", 403}, {"responseHeaders", std::move(headers)}, {"body", base64_encode(body)}}};
}

std::string fulfill_params(const std::string& request_id, const CarriedAnswer& answer) {
  json headers = json::array();
  for (const auto& [name, value] : answer.headers) headers.push_back({{"name", name}, {"value", value}});
  std::string params = json{{"requestId", request_id}, {"responseCode", answer.status}, {"responseHeaders", std::move(headers)}}
                           .dump(-1, ' ', false, json::error_handler_t::replace);
  // Drops the closing '}' of the dumped object so the "body" member can be appended as raw text;
  // base64 output needs no JSON escaping.
  params.pop_back();
  params.append(",\"body\":\"").append(base64_encode(answer.body)).append("\"}");
  return params;
}

std::pair<std::string, json> failure_command(const std::string& request_id, const CarryFailure& failure,
                                             std::string_view page_origin, const json& request) {
  // A refusal reuses guard_command, preflight handling included, and an unreachable server becomes
  // ConnectionRefused.
  switch (failure.kind) {
    case CarryFailure::Kind::refused:
      return guard_command(request_id, {GuardVerdict::Kind::refused, failure.words}, page_origin, request);
    case CarryFailure::Kind::unreachable:
      return guard_command(request_id, {GuardVerdict::Kind::unreachable, {}}, page_origin, request);
    case CarryFailure::Kind::dropped:
      return {"Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Aborted"}}};
    case CarryFailure::Kind::broken:
    case CarryFailure::Kind::unsendable:
      break;
  }
  // Reached by broken and unsendable failures, and by any kind the switch does not name.
  return {"Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}}};
}

}  // namespace window_shell
