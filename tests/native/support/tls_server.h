#pragma once
// An HTTPS server on 127.0.0.1 inside the test process, on a thread and main
// context of its own, so blocking clients on the test's thread can reach it.
// Answers are set per path; every request's path is logged.

#include <glib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvane::testing {

struct ServedAnswer {
  unsigned status = 200;
  std::shared_ptr<GBytes> body;  // shared, so a large body is never copied
  std::string location;          // for a redirect
  bool chunked = false;          // no Content-Length
  bool stall = false;            // chunked: sends the body, then neither more nor the end
  std::uint64_t declared = 0;    // with stall: a Content-Length of this many bytes instead
};

std::shared_ptr<GBytes> bytes_of(std::string text);

class TlsServer {
 public:
  TlsServer(const std::string& certificate_file, const std::string& key_file);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string origin() const { return origin_; }
  void answer(const std::string& path, ServedAnswer answer);
  std::vector<std::string> requests() const;

  struct State;  // shared with the server's thread

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::string origin_;
};

}  // namespace halvane::testing
