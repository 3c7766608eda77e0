#pragma once
// Test fixtures for code that talks to the identity service: the sandbox identity service
// (tools/sandbox/identity/server.mjs) as a real child process on a port the OS picks, a
// temporary session file, and a way to run a task to its end.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "auth.hpp"
#include "http.hpp"
#include "lib.hpp"
#include "pavo/runtime.hpp"
#include "session_test_support.hpp"

namespace pavo_local_session::testing {

// Runs `task` on the worker pool and waits for its result.
template <class T>
T run(pavo::runtime::Task<T> task) {
  return asio::co_spawn(pavo::runtime::workers().get_executor(), std::move(task), asio::use_future).get();
}

// The sandbox identity service, started with `node` and stopped when dropped.
class IdentitySandbox {
 public:
  IdentitySandbox() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    std::string script = std::string(PAVO_SOURCE_DIR) + "/tools/sandbox/identity/server.mjs";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      ::execlp("node", "node", script.c_str(), "--port", "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (pid_ < 0 || line.empty()) throw std::runtime_error("sandbox identity service did not start");
    port_ = std::stoi(line);
  }
  ~IdentitySandbox() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  IdentitySandbox(const IdentitySandbox&) = delete;
  IdentitySandbox& operator=(const IdentitySandbox&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A context aimed at this service, with short time-outs.
  [[nodiscard]] auth::Context context() const {
    auth::Context context;
    context.issuer = base();
    context.connect_timeout = std::chrono::milliseconds(2000);
    context.request_timeout = std::chrono::milliseconds(5000);
    return context;
  }

  // One request to the control API; its JSON answer (null when empty).
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) const {
    http::Request request;
    request.method = method;
    request.url = base() + "/__control" + path;
    request.bypass_proxy = true;
    if (!body.is_null()) {
      request.body = body.dump();
      request.headers = {{"Content-Type", "application/json"}};
    }
    auto response = http::send(request);
    if (!response || response->status >= 300) throw std::runtime_error("control request failed: " + path);
    return response->body.empty() ? nlohmann::json() : nlohmann::json::parse(response->body);
  }

  // Answers the next requests to `path` with these entries ({status, body, headers, delay_ms}).
  void script(const std::string& path, const nlohmann::json& responses) const {
    control("POST", "/script", {{"path", path}, {"responses", responses}});
  }
  // Requests received at `path`, oldest first.
  [[nodiscard]] nlohmann::json requests(const std::string& path) const {
    return control("GET", "/requests?path=" + http::form_encode(path));
  }
  // A token pair for the sandbox user, as a sign-in would have stored it.
  [[nodiscard]] nlohmann::json mint(const nlohmann::json& request = nlohmann::json::object()) const {
    return control("POST", "/tokens", request);
  }
  void revoke(const std::string& access_token) const {
    control("POST", "/revoke", {{"access_token", access_token}});
  }
  void set_user(const nlohmann::json& user) const { control("POST", "/user", user); }

  // A signed-in session for the sandbox user, valid for an hour.
  [[nodiscard]] PavoSession session() const {
    auto tokens = mint();
    PavoSession s;
    s.v = 1;
    s.iss = base();
    s.sub = "sandbox-user-1";
    s.email = "user@sandbox.test";
    s.name = "Sandbox User";
    s.username = "sandbox";
    s.access_token = tokens["access_token"];
    s.refresh_token = tokens["refresh_token"];
    s.client_id = tokens["client_id"];
    s.expires_at = chrono_now_ms() + 3600 * 1000;
    return s;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A temporary home whose session file PAVO_SESSION_PATH names while it lives.
class TempSessionFile {
 public:
  TempSessionFile() { home_.env.set("PAVO_SESSION_PATH", path().string()); }

  [[nodiscard]] std::filesystem::path path() const { return home_.path() / "session"; }

  void write(const PavoSession& session) const { write_file(path(), session_file_text(session)); }
  [[nodiscard]] std::optional<PavoSession> read() const {
    auto loaded = load_at(path());
    if (!loaded) throw std::runtime_error(loaded.error());
    return *loaded;
  }
  [[nodiscard]] std::string text() const { return read_file(path()); }
  // Identity of the file on disk: changes whenever it is replaced.
  [[nodiscard]] ino_t inode() const {
    struct stat st {};
    return ::stat(path().c_str(), &st) == 0 ? st.st_ino : 0;
  }

 private:
  TempHome home_;
};

}  // namespace pavo_local_session::testing
