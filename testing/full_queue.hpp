#pragma once
// A listener on 127.0.0.1 whose queue is full: it takes nothing (`listen(0)`) and two connections
// of its own process fill its queue, so that the kernel drops the first packet of any other
// connection made to it. Of this process's user, or of uid 65534 (through setpriv), in a process
// of its own that ends with the object.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace pavo::testing {

class FullQueue {
 public:
  explicit FullQueue(bool theirs) {
    // Told to stop, it takes what its queue holds and prints how many bytes those connections
    // had been sent.
    static constexpr const char* kScript =
        "import select,socket,sys\n"
        "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(0); port=s.getsockname()[1]\n"
        "own=[socket.socket() for _ in range(2)]\n"
        "for c in own: c.setblocking(False); c.connect_ex(('127.0.0.1',port))\n"
        "stop=socket.socket(); stop.bind(('127.0.0.1',0)); stop.listen(1)\n"
        "print(port, stop.getsockname()[1], flush=True)\n"
        "select.select([stop],[],[],60)\n"
        "s.setblocking(False); n=0\n"
        "while True:\n"
        "  try: c,_=s.accept()\n"
        "  except OSError: break\n"
        "  c.setblocking(False)\n"
        "  try: n+=len(c.recv(65536))\n"
        "  except OSError: pass\n"
        "print(n, flush=True)\n";
    ::setenv("PAVO_TEST_SCRIPT", kScript, 1);
    const std::string as = theirs ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    pipe_ = ::popen((as + "/usr/bin/python3 -c \"$PAVO_TEST_SCRIPT\"").c_str(), "r");
    char line[64] = {};
    if (pipe_ && std::fgets(line, sizeof line, pipe_)) std::sscanf(line, "%d %d", &port_, &stop_);
  }
  ~FullQueue() {
    (void)bytes_received();  // its last line read, it ends on its own
    if (pipe_) ::pclose(pipe_);
  }
  FullQueue(const FullQueue&) = delete;
  FullQueue& operator=(const FullQueue&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Stops the listener: the number of bytes that the connections it held had been sent ("" when
  // it cannot tell).
  std::string bytes_received() {
    if (!stop()) return "";
    char line[64] = {};
    if (!std::fgets(line, sizeof line, pipe_)) return "";
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

 private:
  bool stop() {
    if (!pipe_ || stop_ <= 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(stop_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::close(fd);
    }
    stop_ = 0;
    return true;
  }

  FILE* pipe_ = nullptr;
  int port_ = 0;
  int stop_ = 0;
};

}  // namespace pavo::testing
