#pragma once
// Bodies of the shell's page commands that talk to the daemon and the identity cache.
// Each runs as its own task on the worker pool; a failure is the one message the page sees.
#include <string>

#include <nlohmann/json.hpp>

#include "pavo/result.hpp"
#include "pavo/runtime.hpp"

namespace mail_desktop_bridge {

// The daemon's GUI session token, after verifying the identity, the daemon and the owner.
pavo::runtime::Task<pavo::Result<std::string>> gui_session();
// The signed-in identity as JSON (keys in the order email, name, username, sub, expires_at), or null.
pavo::runtime::Task<pavo::Result<nlohmann::ordered_json>> pavo_identity();
// Signs out everywhere; succeeds with nothing.
pavo::runtime::Task<pavo::Result<void>> pavo_logout();
// The fixed answer of `login_google`: Gmail is connected with a 16-character app password.
inline constexpr const char* GMAIL_APP_PASSWORD_NOTICE =
    "Gmail은 Google 계정 > 보안 > 앱 비밀번호의 16자리로 연결하세요. 별도 로그인 창을 띄우지 않습니다.";

// Checks the owner binding, then always fails with GMAIL_APP_PASSWORD_NOTICE.
pavo::runtime::Task<pavo::Result<void>> login_google(std::string url);

}  // namespace mail_desktop_bridge
