// The user-info request: who a token belongs to.
#include "auth.hpp"
#include "sys_util.hpp"

namespace pavo_local_session::auth {

pavo::runtime::Task<Maybe<UserInfo>> userinfo_with(const Client& client, std::string base,
                                                   std::string access_token) {
  if (is_blank(access_token)) co_return std::nullopt;
  // A token that cannot stand in a header line is no token the service could have issued;
  // sending it would let it add header lines of its own.
  if (!header_safe(access_token)) co_return std::nullopt;
  http::Request request;
  request.url = base + "/userinfo";
  request.headers = {{"Authorization", "Bearer " + access_token}};
  auto response = co_await client.send(std::move(request));
  switch (outcome_of(response)) {
    case Outcome::refused: co_return std::nullopt;
    case Outcome::unavailable: co_return pavo::fail(unanswered("PAVO identity validation unavailable", response));
    case Outcome::unreadable: co_return pavo::fail("Invalid PAVO identity response");
    case Outcome::readable: break;
  }
  auto info = parse_userinfo(response->body);
  if (!info) co_return pavo::fail("Invalid PAVO identity response");
  if (is_blank(info->sub)) co_return std::nullopt;
  co_return std::move(*info);
}

pavo::runtime::Task<Maybe<UserInfo>> userinfo(Context context, std::string access_token) {
  auto built = client(context);
  if (!built) co_return pavo::fail(built.error());
  co_return co_await userinfo_with(*built, context.issuer, std::move(access_token));
}

pavo::runtime::Task<Maybe<UserInfo>> userinfo(std::string access_token) {
  co_return co_await userinfo(default_context(), std::move(access_token));
}

}  // namespace pavo_local_session::auth
