// The HTTP side of orvand-serve (libmicrohttpd): a thread per connection,
// bounded connections, header and idle timeouts, request bodies capped, and
// the service's replies sent as they are (documents chunked while scanned).
#pragma once

#include "escl_service.h"

#include <cstdint>
#include <string>

struct MHD_Daemon;

namespace orvand::serve {

struct Listen {
    std::string address = "127.0.0.1"; // an IPv4 or IPv6 address
    uint16_t port = 8090;              // 0: any free port
};

inline constexpr unsigned kMaxConnections = 16;
inline constexpr unsigned kIdleTimeoutSeconds = 30;    // also bounds waiting for a request's headers
inline constexpr size_t kConnectionMemory = 32 * 1024; // bounds the request line and headers

class HttpServer {
  public:
    explicit HttpServer(Service &service) : service_(service) {}
    ~HttpServer() { Stop(); }
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Starts accepting; false with `error` when the address cannot be bound.
    bool Start(const Listen &listen, std::string &error);
    // The port accepted on, and the URL of the page ("http://127.0.0.1:8090/").
    uint16_t Port() const { return port_; }
    std::string Url() const;
    void Stop();

    Service &service() { return service_; }

  private:
    Service &service_;
    MHD_Daemon *daemon_ = nullptr;
    std::string address_;
    bool ipv6_ = false;
    uint16_t port_ = 0;
};

} // namespace orvand::serve
