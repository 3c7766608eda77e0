/*
 * Keeps this desktop client's OAuth registration in a small JSON file beside the session file, and
 * registers a new public client with the identity service. register_client posts the client
 * metadata to the issuer, checks the reply and stores the result through save_client. read_client
 * loads the file back through parse_client. registered_callback_port and saved_callback_port
 * accept a record only for the same issuer and an exact loopback redirect. Reading and writing
 * both get the location from client_path, so they always agree on one file.
 */
#include "client.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "desktop_bridge.hpp"
#include "lib.hpp"
#include "pavo/private_files.hpp"
#include "strict_json.hpp"
#include "web_url.hpp"

namespace pavo_session {
namespace {

// Takes the place of the session file's own name, so the record sits in the same folder as the
// session.
constexpr std::string_view client_file_name = "tolva-desktop-client.json";

// Missing keys, non-string values or a text that is not a single object give none; keys beyond
// these three are not read.
std::optional<RegisteredClient> parse_client(std::string_view text) {
  auto object = strict_json_object(text);
  if (!object) return std::nullopt;
  auto issuer = string_member(*object, "issuer");
  auto client_id = string_member(*object, "client_id");
  auto redirect_uri = string_member(*object, "redirect_uri");
  if (!issuer || !client_id || !redirect_uri) return std::nullopt;
  return RegisteredClient{std::move(*issuer), std::move(*client_id), std::move(*redirect_uri)};
}

}  // namespace

pavo::Result<std::filesystem::path> client_path() {
  auto session = pavo_local_session::session_path();
  if (!session) return pavo::fail(session.error());
  // Like the session file's own name: trailing separators do not make an empty last component.
  std::string text = session->native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // A bare "session" has no folder part, so the result is just the file name, relative to the
  // working directory.
  return std::filesystem::path(text).replace_filename(client_file_name);
}

std::optional<RegisteredClient> read_client() {
  auto path = client_path();
  if (!path) return std::nullopt;
  // Every read failure ends in none; read_client has no error result, so callers cannot tell an
  // absent file from a damaged one.
  auto bytes = pavo::read_regular_file(*path);
  if (!bytes) return std::nullopt;
  return parse_client(*bytes);
}

pavo::Result<void> save_client(const RegisteredClient& client) {
  auto path = client_path();
  if (!path) return pavo::fail(path.error());
  // A truthy return from create_private_folders is handled as failure; an empty parent means the
  // file is in the working directory and needs no folder.
  if (auto parent = path->parent_path(); !parent.empty()) {
    if (pavo::create_private_folders(parent)) return pavo::fail("OAuth client directory unavailable");
  }
  std::string text;
  try {
    // ordered_json keeps insertion order, so the stored text always lists issuer, client_id and
    // redirect_uri in that order.
    nlohmann::ordered_json record = {
        {"issuer", client.issuer}, {"client_id", client.client_id}, {"redirect_uri", client.redirect_uri}};
    // dump() without an indent gives one compact line. It throws on strings that are not valid
    // UTF-8, which is the case caught below.
    text = record.dump();
  } catch (const nlohmann::json::exception&) {
    return pavo::fail("OAuth client serialization failed");  // text that is not UTF-8
  }
  if (!mail_desktop_bridge::write_private_file(*path, text)) return pavo::fail("OAuth client could not be saved");
  return {};
}

std::optional<std::uint16_t> registered_callback_port(const RegisteredClient& client, std::string_view issuer) {
  if (client.issuer != issuer || client.client_id.empty()) return std::nullopt;
  auto url = parse_web_url(client.redirect_uri);
  if (!url || url->scheme != "http" || url->host != "127.0.0.1" || url->path != "/callback") return std::nullopt;
  if (url->query || url->fragment || !url->username.empty() || !url->password.empty()) return std::nullopt;
  // The parsed port is returned as it is. The tests expect none both for a missing port and for an
  // explicit ":80".
  return url->port;
}

std::optional<std::uint16_t> registered_callback_port(const RegisteredClient& client) {
  return registered_callback_port(client, pavo_local_session::auth::default_context().issuer);
}

std::optional<std::uint16_t> saved_callback_port(std::string_view issuer) {
  auto client = read_client();
  if (!client) return std::nullopt;
  return registered_callback_port(*client, issuer);
}

std::optional<std::uint16_t> saved_callback_port() {
  return saved_callback_port(pavo_local_session::auth::default_context().issuer);
}

// strict_json_object also refuses duplicate keys, so a body with client_id twice is invalid.
std::optional<RegistrationResponse> parse_registration_response(std::string_view body) {
  auto object = strict_json_object(body);
  if (!object) return std::nullopt;
  auto client_id = string_member(*object, "client_id");
  if (!client_id) return std::nullopt;
  return RegistrationResponse{std::move(*client_id)};
}

pavo::runtime::Task<pavo::Result<RegisteredClient>> register_client(const pavo_local_session::auth::Context& context,
                                                                    const pavo_local_session::auth::Client& http,
                                                                    std::string redirect_uri) {
  namespace h = pavo_local_session::http;
  // A public client: token_endpoint_auth_method "none" registers it without a secret.
  // offline_access asks for the refresh tokens that the refresh_token grant uses.
  nlohmann::ordered_json body = {
      {"client_name", "Tolva Desktop"},
      {"grant_types", nlohmann::ordered_json::array({"authorization_code", "refresh_token"})},
      {"redirect_uris", nlohmann::ordered_json::array({redirect_uri})},
      {"response_types", nlohmann::ordered_json::array({"code"})},
      {"scope", "openid profile email offline_access"},
      {"token_endpoint_auth_method", "none"},
  };
  h::Request request;
  request.method = "POST";
  request.url = context.issuer + "/oauth2/register";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  // The failure side of reply still carries an HTTP status, which is below 200 when no final head
  // arrived.
  auto reply = co_await http.send(std::move(request));
  // No final head (an interim 1xx is none): no answer.
  if (!reply && reply.error().status < 200)
    co_return pavo::fail(pavo_local_session::auth::unanswered("OAuth client registration unavailable", reply));
  // A refusal counts as such even when its body broke off after the head.
  if (long code = reply ? reply->status : reply.error().status; code < 200 || code > 299) {
    // Example: 503 gives "503 Service Unavailable"; a code without a known reason phrase shows the
    // number alone.
    std::string status = std::to_string(code);
    if (auto reason = h::reason_phrase(code); !reason.empty()) status += " " + std::string(reason);
    co_return pavo::fail("OAuth client registration failed (" + status + ")");
  }
  // Reached only by a 2xx head whose body broke off, so there is no complete body to parse.
  if (!reply) co_return pavo::fail("Invalid OAuth registration response");
  auto registration = parse_registration_response(reply->body);
  if (!registration) co_return pavo::fail("Invalid OAuth registration response");
  if (registration->client_id.empty()) co_return pavo::fail("OAuth registration returned an empty client ID");
  RegisteredClient client{context.issuer, std::move(registration->client_id), std::move(redirect_uri)};
  // A failed save fails the whole registration, even though the service has already registered the
  // client.
  if (auto saved = save_client(client); !saved) co_return pavo::fail(saved.error());
  co_return client;
}

}  // namespace pavo_session
