// Stand-in until the browser sign-in lands; replaced by auth_login.cpp.
#include "auth_login.hpp"

namespace pavo_session {

pavo::runtime::Task<pavo::Result<nlohmann::ordered_json>> pavo_auth_login() { co_return pavo::fail("sign-in is not available yet"); }

}  // namespace pavo_session
