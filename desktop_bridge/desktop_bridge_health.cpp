// The daemon's /health check: running, not running, or a message.
#include <unistd.h>

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "daemon_guard.hpp"
#include "desktop_bridge.hpp"
#include "desktop_instance.hpp"
#include "devtools_proxy/peer_uid.hpp"
#include "health_validation.hpp"
#include "http.hpp"
#include "sys_util.hpp"
#include "text_util.hpp"

namespace desktop_instance {
namespace {

bool is_true(const nlohmann::json& health, const char* key) {
  if (!health.is_object()) return false;
  auto it = health.find(key);
  return it != health.end() && it->is_boolean() && it->get<bool>();
}

bool is_string(const nlohmann::json& health, const char* key, std::string_view expected) {
  if (!health.is_object()) return false;
  auto it = health.find(key);
  return it != health.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

pavo::Result<void> validate_health(const DaemonHealth& health, const std::filesystem::path& database) {
  if (!is_true(health, "ok") || !is_string(health, "service", "email") || !is_true(health, "gui"))
    return pavo::fail("selected GUI endpoint is not a compatible PAVO Mail daemon");
  if (!is_true(health, "ownerIsolation"))
    return pavo::fail("selected GUI endpoint is an older Mail daemon without PAVO owner isolation; restart PAVO Mail");
  if (!pavo_local_session::is_valid_utf8(database.native())) return pavo::fail("mail database path is not valid UTF-8");
  if (!is_string(health, "databasePath", database.native()))
    return pavo::fail(
        "selected GUI endpoint belongs to a different mail database; choose separate MAIL_MCP_GUI_HTTP_ADDR and "
        "MAIL_MCP_DAEMON_ADDR values. Default sessions are isolated automatically; an explicit "
        "MAIL_MCP_GUI_SESSION_PATH must also be unique");
  return {};
}

}  // namespace desktop_instance

namespace mail_desktop_bridge {
namespace {

namespace http = pavo_local_session::http;

std::string status_error(long status, const std::string& url) {
  const std::string reason(http::reason_phrase(status));
  return std::string("HTTP status ") + (status < 500 ? "client" : "server") + " error (" + std::to_string(status) +
         (reason.empty() ? "" : " " + reason) + ") for url (" + url + ")";
}

// The request alone, on a blocking thread: the answer, or the error the health check reports.
// Only a daemon of this user is spoken to: a port of another user's program (one that took the
// address first, say) gets no request, and `answerer` tells whose it was.
std::expected<http::Response, http::Error> fetch_health(
    const std::string& url, std::chrono::milliseconds limit,
    std::shared_ptr<window_shell::devtools_proxy::ServerOwner> answerer) {
  http::Request request;
  request.url = url;
  request.connect_timeout = limit;
  request.total_timeout = limit;
  // The daemon is on loopback: a proxy from the environment must never carry this request.
  request.bypass_proxy = true;
  request.admit_attempt = window_shell::devtools_proxy::admit_attempt_only_ours(answerer);
  request.admit = window_shell::devtools_proxy::admit_only_ours(std::move(answerer), limit);
  return http::send(request);
}

}  // namespace

pavo::Result<bool> health_failure(const http::Error& e, const std::string& url) {
  // An error status decides as soon as the head is in, even when its body then fails.
  if (e.head_received && e.status >= 400 && e.status <= 599)
    return pavo::fail("PAVO Mail health failed: " + status_error(e.status, url));
  if (e.head_received) return pavo::fail("PAVO Mail health response: " + e.message);
  if (e.kind == http::ErrorKind::client) return pavo::fail("PAVO Mail health client: " + e.message);
  if (e.kind == http::ErrorKind::connect || e.kind == http::ErrorKind::timeout) return false;
  return pavo::fail("PAVO Mail health failed: " + e.message);
}

pavo::runtime::Task<pavo::Result<bool>> health_ok(std::string base, std::chrono::milliseconds limit) {
  const std::string url = base + "/health";
  auto answerer = std::make_shared<window_shell::devtools_proxy::ServerOwner>();
  auto fetch = [url, limit, answerer] { return fetch_health(url, limit, answerer); };
  auto answer = co_await pavo::runtime::run_blocking(std::move(fetch));
  // Our daemon did not take the connection within the limit, as with one that never answers, or
  // its listener went away meanwhile, as with nothing listening: not running.
  if (answerer->unaccepted() || answerer->ended()) co_return false;
  if (answerer->not_ours()) {
    std::string endpoint = base.starts_with("http://") ? base.substr(7) : base;
    co_return pavo::fail(endpoint_not_ours(endpoint, answerer->uid()));
  }
  if (!answer) co_return health_failure(answer.error(), url);
  if (answer->status >= 400 && answer->status <= 599)
    co_return pavo::fail("PAVO Mail health failed: " + status_error(answer->status, url));

  desktop_instance::DaemonHealth health;
  try {
    health = desktop_instance::DaemonHealth::parse(answer->body);
  } catch (const nlohmann::json::exception& e) {
    co_return pavo::fail(std::string("PAVO Mail health response: ") + e.what());
  }
  auto database = desktop_instance::database_path();
  if (!database) co_return pavo::fail(database.error());
  if (auto valid = desktop_instance::validate_health(health, *database); !valid) co_return pavo::fail(valid.error());
  co_return true;
}

}  // namespace mail_desktop_bridge
