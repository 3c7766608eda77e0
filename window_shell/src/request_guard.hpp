#pragma once
// Carries out a guard's verdict on a paused request of the page (see window_shell/request_guard.hpp).
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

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

}  // namespace window_shell
