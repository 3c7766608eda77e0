#pragma once
// Answers a paused request of the page to a guarded origin (see window_shell/request_guard.hpp)
// with what became of it: the server's answer, or the failure.
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "carrier.hpp"
#include "window_shell/request_guard.hpp"

namespace window_shell {

// True when `url` is on `origin`: the origin followed by "/".
bool on_guarded_origin(std::string_view url, std::string_view origin);

// The browser command, method and parameters, that carries out `verdict` for the paused request
// `request_id` (`request` as the browser reports it). A refusal is answered with status 403 and
// the JSON object {"error": words}, readable by a page of `page_origin`; the browser's CORS
// preflight before it is answered with a permission, so that the page's request itself comes to
// be refused and the page reads why.
std::pair<std::string, nlohmann::json> guard_command(const std::string& request_id, const GuardVerdict& verdict,
                                                     std::string_view page_origin, const nlohmann::json& request);

// Fetch.fulfillRequest's params, as JSON text, handing `answer` to the paused request `request_id`.
std::string fulfill_params(const std::string& request_id, const CarriedAnswer& answer);

// The browser command that ends the paused request `request_id` (`request` as the browser
// reports it) for `failure`: a refusal is answered as above, an unreachable server as a refused
// connection, anything else as a failed one.
std::pair<std::string, nlohmann::json> failure_command(const std::string& request_id, const CarryFailure& failure,
                                                       std::string_view page_origin, const nlohmann::json& request);

}  // namespace window_shell
