// A daemon of a test's own (node_exporter, Prometheus) on 127.0.0.1: started
// detached on a free port, ready once it answers over HTTP, stopped by its
// process id, and talked to with plain HTTP/1.0.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.h"

namespace tarvelo::testing {

// A port on 127.0.0.1 that nothing listens on just now.
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// GET `path` from 127.0.0.1:`port` over HTTP/1.0; the body if the answer is 200.
inline bool http_get(int port, const std::string& path, std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char chunk[65536];
      for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) response.append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
  size_t header_end = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.", 0) != 0 || response.find(" 200 ") > response.find("\r\n") ||
      header_end == std::string::npos) {
    return false;
  }
  body = response.substr(header_end + 4);
  return true;
}

// Polls `done` every 50 ms until it holds or `seconds` have passed.
inline bool wait_until(int seconds, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class LabDaemon {
 public:
  // `log` takes the daemon's output, appended over its starts.
  LabDaemon(std::string binary, std::filesystem::path log) : binary_(std::move(binary)), log_(std::move(log)) {}
  ~LabDaemon() { stop(); }
  LabDaemon(const LabDaemon&) = delete;
  LabDaemon& operator=(const LabDaemon&) = delete;

  // Starts the daemon with `arguments(port)` and waits until `ready_path`
  // answers; a port taken in the meantime by another program costs one more
  // try. False, with the daemon stopped, if it never answered.
  bool start(const std::function<std::vector<std::string>(int port)>& arguments, const std::string& ready_path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = free_port();
      int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      pid_ = start_detached(binary_.c_str(), arguments(port_), log, log);
      close(log);
      bool ended = false;
      std::string body;
      bool ready = wait_until(20, [&] {
        int status;
        ended = ended || waitpid(pid_, &status, WNOHANG) == pid_;
        return ended || http_get(port_, ready_path, body);
      });
      if (ready && !ended) return true;
      if (ended) pid_ = -1;  // it ended: try another port
      stop();
    }
    return false;
  }

  // SIGTERM, up to 5 s to end, then SIGKILL.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    bool ended = wait_until(5, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  bool get(const std::string& path, std::string& body) const { return http_get(port_, path, body); }
  int port() const { return port_; }
  const std::filesystem::path& log() const { return log_; }

 private:
  std::string binary_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = -1;
};

// node_exporter with only its textfile collector, reading `textfiles`.
inline std::vector<std::string> node_exporter_arguments(int port, const std::filesystem::path& textfiles) {
  return {"--web.listen-address=127.0.0.1:" + std::to_string(port), "--collector.disable-defaults",
          "--collector.textfile", "--collector.textfile.directory=" + textfiles.string()};
}

}  // namespace tarvelo::testing
