#pragma once
// A fake media origin for the proxy's tests and benchmark, on the scripted loopback HttpServer:
// files answered with single byte ranges (206 and Content-Range), redirects, bodies that stall
// (and notice when the reader goes away) or are cut short, and a count of requests per path.
//
//   FakeUpstream origin;
//   origin.file("/show/master.m3u8", text, "application/vnd.apple.mpegurl");
//   origin.redirect("/moved.m3u8", "/show/master.m3u8");
//   origin.stalling("/slow.ts", 1 << 20, 4096);   // declares 1 MiB, sends 4 KiB, then trickles
//   origin.requests("/show/master.m3u8");          // how many times it was asked for
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/http_server.h"

namespace zephra_desktop::testing {

class FakeUpstream {
  public:
    FakeUpstream();
    ~FakeUpstream();

    // A body served with Range support; `headers` are added to every answer.
    void file(const std::string& path, std::string body, std::string content_type, HeaderList headers = {});
    // A body sent without Content-Length (chunked).
    void unsized(const std::string& path, std::string body, std::string content_type);
    // 302 to `target` (a path on this origin or a full URL).
    void redirect(const std::string& path, const std::string& target);
    // Declares `declared` bytes, sends `first` of them, then one byte every 50 ms until the reader
    // goes away or the origin stops.
    void stalling(const std::string& path, std::uint64_t declared, std::size_t first);
    // Declares the body's length, sends half of it and closes the connection.
    void cut(const std::string& path, std::string body);
    // A fixed status and body.
    void status(const std::string& path, int status, std::string body, HeaderList headers = {});

    std::size_t requests(const std::string& path) const;
    // Stalling bodies still being written (the reader has not gone away).
    int open_stalls() const { return open_stalls_.load(); }
    HttpServer& server() { return server_; }
    std::string url(const std::string& path) const { return server_.url(path); }
    void stop() { server_.stop(); }

  private:
    void count(const std::string& path);
    HttpServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> requests_;
    std::atomic<int> open_stalls_{0};
};

}  // namespace zephra_desktop::testing
