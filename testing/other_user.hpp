#pragma once
// Running a client or a server as another user (uid/gid 65534), for tests of what other users
// on this machine get. Needs root; callers skip otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace pavo::testing {

// Runs a bash script as uid/gid 65534 with `args` after it and returns what it printed, without
// the trailing blanks and newlines.
inline std::string run_as_nobody(const std::string& script, const std::string& args) {
  std::string command =
      "setpriv --reuid=65534 --regid=65534 --clear-groups /bin/bash -c '" + script + "' " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A one-request HTTP server in its own process, run as `user` ("self", or "nobody": uid 65534
// through setpriv): it prints its port, takes its one connection `accept_after_ms` after it
// arrived (a busy server), answers one request with `reply` as soon as the head is in (or when
// the client leaves), then prints how many bytes it was sent.
class ServerProcess {
 public:
  ServerProcess(const std::string& user, const std::string& reply, int accept_after_ms = 0) {
    static constexpr const char* kScript =
        "import os,select,socket,sys,time\n"
        "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(4)\n"
        "print(s.getsockname()[1], flush=True)\n"
        "select.select([s],[],[],60); time.sleep(int(os.environ['PAVO_TEST_ACCEPT_AFTER'])/1000)\n"
        "s.settimeout(60); c,_=s.accept(); c.settimeout(10); got=b''\n"
        "try:\n"
        "  while b'\\r\\n\\r\\n' not in got:\n"
        "    d=c.recv(4096)\n"
        "    if not d: break\n"
        "    got+=d\n"
        "except OSError: pass\n"
        "try: c.sendall(os.environ['PAVO_TEST_REPLY'].encode()); c.close()\n"
        "except OSError: pass\n"
        "print(len(got), flush=True)\n";
    ::setenv("PAVO_TEST_SCRIPT", kScript, 1);
    ::setenv("PAVO_TEST_REPLY", reply.c_str(), 1);
    ::setenv("PAVO_TEST_ACCEPT_AFTER", std::to_string(accept_after_ms).c_str(), 1);
    std::string command = std::string(user == "nobody" ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                          "/usr/bin/python3 -c \"$PAVO_TEST_SCRIPT\" 2>&1";
    pipe_ = ::popen(command.c_str(), "r");
    if (pipe_) port_ = std::atoi(line().c_str());
  }
  ~ServerProcess() {
    if (pipe_) ::pclose(pipe_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The number of bytes the server was sent (it prints it once its one connection ended).
  std::string bytes_received() { return line(); }

 private:
  std::string line() {
    char buffer[256] = {};
    if (!std::fgets(buffer, sizeof buffer, pipe_)) return "";
    std::string text(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  FILE* pipe_ = nullptr;
  int port_ = 0;
};

}  // namespace pavo::testing
