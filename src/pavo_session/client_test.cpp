/*
 * Tests the saved-registration file and the registration request, using temporary folders and a
 * sandbox identity service. The ClientFile fixture points PAVO_SESSION_PATH into a fresh temporary
 * folder, so client_path resolves to the path held in its file member. Each test then checks that
 * file directly. The cases cover the exact stored text and mode, strict parsing, a FIFO in the
 * file's place, worded save failures, a user without a home folder and the request body with its
 * failure messages. A last case checks that a server run by another user is sent nothing.
 */
#include "client.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge_test_support.hpp"
#include "auth_test_support.hpp"
#include "other_user.hpp"

namespace pavo_session {
namespace {

using mail_desktop_bridge::testing::read_file;
using mail_desktop_bridge::testing::ScopedEnv;
using mail_desktop_bridge::testing::TempDir;

// Issuer passed to registered_callback_port; one row differs from it only by a trailing slash.
constexpr std::string_view kIssuer = "https://id.example.test";

TEST(RegisteredCallbackPort, OnlyTheExactLoopbackFormGivesAPort) {
  // Each row is a record and the port expected for it. The rows after the first three each change
  // one detail and must give none.
  const std::vector<std::pair<RegisteredClient, std::optional<std::uint16_t>>> cases = {
      {{std::string(kIssuer), "c", "http://127.0.0.1:5000/callback"}, 5000},
      {{std::string(kIssuer), " ", "HTTP://127.0.0.1:5000/callback"}, 5000},
      {{std::string(kIssuer), "c", "http://127.1:5000/x/../callback"}, 5000},
      {{std::string(kIssuer) + "/", "c", "http://127.0.0.1:5000/callback"}, std::nullopt},
      {{std::string(kIssuer), "", "http://127.0.0.1:5000/callback"}, std::nullopt},
      {{std::string(kIssuer), "c", "http://localhost:5000/callback"}, std::nullopt},
      {{std::string(kIssuer), "c", "https://127.0.0.1:5000/callback"}, std::nullopt},
      {{std::string(kIssuer), "c", "http://127.0.0.1:5000/callback/"}, std::nullopt},
      {{std::string(kIssuer), "c", "http://127.0.0.1:5000/callback?"}, std::nullopt},
      {{std::string(kIssuer), "c", "http://127.0.0.1:5000/callback#"}, std::nullopt},
      {{std::string(kIssuer), "c", "http://u@127.0.0.1:5000/callback"}, std::nullopt},
      {{std::string(kIssuer), "c", "http://:p@127.0.0.1:5000/callback"}, std::nullopt},
      {{std::string(kIssuer), "c", "http://127.0.0.1/callback"}, std::nullopt},
      {{std::string(kIssuer), "c", "http://127.0.0.1:80/callback"}, std::nullopt},
      {{std::string(kIssuer), "c", "127.0.0.1:5000/callback"}, std::nullopt},
  };
  for (const auto& [client, port] : cases) {
    SCOPED_TRACE(client.issuer + " " + client.client_id + " " + client.redirect_uri);
    EXPECT_EQ(registered_callback_port(client, kIssuer), port);
  }
}

class ClientFile : public ::testing::Test {
 protected:
  TempDir dir;
  // Declared after dir, so the temporary folder exists before the variable names a path inside it.
  ScopedEnv session{"PAVO_SESSION_PATH", (dir / "pavo/session").string()};
  // Must be the path client_path derives from "pavo/session": the session file's folder with the
  // client file name.
  std::filesystem::path file = dir / "pavo/tolva-desktop-client.json";

  void write(const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    // Binary mode writes the text exactly, so the tests control every byte of the file, including
    // a trailing newline.
    std::ofstream(file, std::ios::binary) << text;
  }
};

TEST_F(ClientFile, SavedAsOneCompactLineWithMode0600) {
  // Quotes in the client id check that the JSON escaping survives a save and read round trip.
  ASSERT_TRUE(save_client({"https://i", "id \"1\"", "http://127.0.0.1:7/callback"}));
  EXPECT_EQ(read_file(file), R"({"issuer":"https://i","client_id":"id \"1\"","redirect_uri":"http://127.0.0.1:7/callback"})");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared; the file-type bits are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_client(), (RegisteredClient{"https://i", "id \"1\"", "http://127.0.0.1:7/callback"}));
  EXPECT_EQ(saved_callback_port("https://i"), 7);
  // Same file, other issuer: the issuer check makes the saved port unusable.
  EXPECT_EQ(saved_callback_port("https://other"), std::nullopt);
}

TEST_F(ClientFile, ReadingIsStrictAndNeverFails) {
  EXPECT_EQ(read_client(), std::nullopt);  // no file
  // Leading space, a trailing newline, an extra key and a different key order are all accepted.
  write(R"( {"redirect_uri":"r","extra":[1],"client_id":"c","issuer":"i"}
)");
  EXPECT_EQ(read_client(), (RegisteredClient{"i", "c", "r"}));
  // Rejected in turn: a missing key, a null value, a duplicate key, trailing text, an array, an
  // empty file and an invalid UTF-8 byte.
  for (std::string bad : {R"({"issuer":"i","client_id":"c"})", R"({"issuer":"i","client_id":"c","redirect_uri":null})",
                          R"({"issuer":"i","issuer":"i","client_id":"c","redirect_uri":"r"})",
                          R"({"issuer":"i","client_id":"c","redirect_uri":"r"} x)", R"(["i","c","r"])", "",
                          "{\"issuer\":\"\xFF\",\"client_id\":\"c\",\"redirect_uri\":\"r\"}"}) {
    SCOPED_TRACE(bad);
    write(bad);
    EXPECT_EQ(read_client(), std::nullopt);
    EXPECT_EQ(saved_callback_port(), std::nullopt);
  }
}

TEST_F(ClientFile, AFifoInItsPlaceReadsAsNoneAtOnce) {
  std::filesystem::create_directories(file.parent_path());
  // Opening a FIFO for reading can block until a writer appears; returns_promptly makes a hang
  // fail the test.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Starts holding a value, so the final check proves read_client really returned none.
  std::optional<RegisteredClient> read{RegisteredClient{}};
  EXPECT_TRUE(mail_desktop_bridge::testing::returns_promptly([&] { read = read_client(); }, {file}));
  EXPECT_EQ(read, std::nullopt);
}

TEST_F(ClientFile, SaveFailuresAreWorded) {
  std::filesystem::create_directories(dir.path());
  // A plain file where the folder belongs makes folder creation fail before anything is
  // serialized.
  std::ofstream(dir / "pavo") << "a file where the folder belongs";
  EXPECT_EQ(save_client({"i", "c", "r"}), pavo::fail("OAuth client directory unavailable"));
  std::filesystem::remove(dir / "pavo");
  // The folder now exists and serialization succeeds, so only the final write can fail.
  std::filesystem::create_directories(file);  // a folder where the file belongs
  EXPECT_EQ(save_client({"i", "c", "r"}), pavo::fail("OAuth client could not be saved"));
  std::filesystem::remove(file);
  // The folder exists again, so only serialization fails, because of the invalid UTF-8 byte.
  EXPECT_EQ(save_client({"i", "\xFF", "r"}), pavo::fail("OAuth client serialization failed"));
}

// Without HOME the user database still knows the account's own home folder, so saving would write
// into the real home of whoever runs the tests. A home folder is unknown only to a user without a
// passwd entry: the check runs in a child process under such a user id and never writes anything.
TEST_F(ClientFile, SaveWithoutAHomeFolderIsWorded) {
  // Skipped unless this uid really lacks a passwd entry; that lookup failing is what the expected
  // message depends on.
  constexpr uid_t kStranger = 54321;
  if (::geteuid() != 0 || ::getpwuid(kStranger) != nullptr)
    GTEST_SKIP() << "needs root and a user id without a passwd entry";
  ScopedEnv no_home("HOME", std::nullopt);
  // A blank session path is not used as a path; per the expected message, the lookup falls back to
  // the home folder.
  ScopedEnv no_path("PAVO_SESSION_PATH", "  ");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // _exit leaves the child at once, without the test framework's exit handling; each code names
    // one outcome for the parent to report.
    if (::setuid(kStranger) != 0) ::_exit(10);
    auto result = save_client({"i", "c", "r"});
    if (result) ::_exit(11);
    if (result.error() != "home directory not found") ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A signal or crash in the child fails here instead of being read as an exit code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setuid failed, 11: saved without a home folder, 12: other message";
}

TEST_F(ClientFile, BareSessionFileNamePutsTheClientBesideIt) {
  ScopedEnv bare("PAVO_SESSION_PATH", "session");
  // A bare session file name gives a client path with no folder part.
  EXPECT_EQ(client_path(), std::filesystem::path("tolva-desktop-client.json"));
}

// Registration at the sandbox service: the request's exact JSON, and each way it can fail.
TEST_F(ClientFile, RegistrationRequestAndOutcomes) {
  pavo_local_session::testing::IdentitySandbox service;
  auto context = service.context();
  // A client of its own for each registration, as a sign-in has: its time budget covers the
  // requests of one registration, not those of the whole table.
  auto run = [&]() -> pavo::Result<RegisteredClient> {
    // A fresh HTTP client for each run, so each registration gets its own time budget.
    auto http = pavo_local_session::auth::client(context);
    if (!http) return std::unexpected(http.error());
    return pavo_local_session::testing::run(register_client(context, *http, "http://127.0.0.1:9/callback"));
  };
  auto ok = run();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->issuer, service.base());
  // A prefix that the sandbox service gives its client ids.
  EXPECT_TRUE(ok->client_id.starts_with("client-"));
  EXPECT_EQ(ok->redirect_uri, "http://127.0.0.1:9/callback");
  EXPECT_EQ(read_client(), *ok);
  // Exactly one request so far: the failure table below runs after this check.
  auto seen = service.requests("/oauth2/register");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen[0]["body"],
            R"({"client_name":"Tolva Desktop","grant_types":["authorization_code","refresh_token"],)"
            R"("redirect_uris":["http://127.0.0.1:9/callback"],"response_types":["code"],)"
            R"("scope":"openid profile email offline_access","token_endpoint_auth_method":"none"})");

  // Each row is the answer scripted for the next registration and the exact message expected for
  // it.
  const std::vector<std::pair<nlohmann::json, std::string>> failures = {
      {{{"status", 400}, {"body", {{"error", "invalid_client_metadata"}}}},
       "OAuth client registration failed (400 Bad Request)"},
      {{{"status", 503}}, "OAuth client registration failed (503 Service Unavailable)"},
      {{{"status", 302}}, "OAuth client registration failed (302 Found)"},
      {{{"status", 200}, {"body", "not json"}}, "Invalid OAuth registration response"},
      {{{"status", 201}, {"body", {{"client_id", 7}}}}, "Invalid OAuth registration response"},
      {{{"status", 200}, {"body", R"({"client_id":"a","client_id":"b"})"}}, "Invalid OAuth registration response"},
      {{{"status", 201}, {"body", {{"client_id", ""}}}}, "OAuth registration returned an empty client ID"},
      {{{"drop", true}}, "OAuth client registration unavailable"},
      // The status stands even when the body breaks off after the head.
      {{{"status", 500}, {"body", "cut"}, {"headers", {{"Content-Length", "100"}}}},
       "OAuth client registration failed (500 Internal Server Error)"},
      {{{"status", 201}, {"body", R"({"client_id":"x")"}, {"headers", {{"Content-Length", "100"}}}},
       "Invalid OAuth registration response"},
  };
  for (const auto& [answer, message] : failures) {
    SCOPED_TRACE(message);
    // Replaces the script before each run, so every row answers exactly one request.
    service.script("/oauth2/register", nlohmann::json::array({answer}));
    EXPECT_EQ(run(), pavo::fail(message));
  }
  // The earlier successful record is still on disk, because save_client is reached only after
  // every check passes.
  EXPECT_EQ(read_client(), *ok);  // failures leave the saved registration alone
}

// Another user's program on the identity service's address is never asked to register us (it
// would then hold our client); the failure names the address and its owner.
TEST_F(ClientFile, RegistrationAtAnAddressOfAnotherUserSendsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user (setpriv)";
  const std::string body = R"({"client_id":"client-of-theirs"})";
  // Would return a valid 201 registration, so only the ownership check can make the call fail.
  pavo::testing::ServerProcess theirs("nobody", "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
                                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_GT(theirs.port(), 0);
  pavo_local_session::auth::Context context;
  context.issuer = theirs.base();
  auto http = pavo_local_session::auth::client(context);
  ASSERT_TRUE(http);
  auto result = pavo_local_session::testing::run(register_client(context, *http, "http://127.0.0.1:9/callback"));
  EXPECT_EQ(result, pavo::fail("OAuth client registration unavailable: identity service address 127.0.0.1:" +
                               std::to_string(theirs.port()) +
                               " belongs to a program of another user (uid 65534); it was sent nothing"));
  // The server reports a count of zero bytes: not even the request head reached it.
  EXPECT_EQ(theirs.bytes_received(), "0");
  // No record was saved for the refused registration.
  EXPECT_FALSE(std::filesystem::exists(*client_path()));
}

}  // namespace
}  // namespace pavo_session
