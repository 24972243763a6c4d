// The HTTP side of orvand-serve (libmicrohttpd): a thread per connection,
// bounded connections (per address, in all, the idle ones dropped first), a
// bounded time to deliver a request, request bodies capped, and the service's
// replies sent as they are (documents chunked while scanned).
#pragma once

#include "escl_service.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct MHD_Daemon;

namespace orvand::serve {

struct Listen {
    std::string address = "127.0.0.1"; // an IPv4 or IPv6 address; "::" serves both families
    uint16_t port = 8090;              // 0: any free port
    std::string certPem, keyPem;       // both given: HTTPS with this certificate
};

// What a client may hold. A connection waiting for a request (connected,
// sending its headers or body, or idle between requests) is "idle"; one being
// answered is busy. An idle connection has `requestTime` to deliver its whole
// request; when fewer than `keepFree` of the `maxConnections` slots are left,
// the idle connection waiting longest is dropped for the new one. One address
// holds at most `perAddress` connections.
struct Limits {
    unsigned maxConnections = 64;
    unsigned perAddress = 8;
    unsigned keepFree = 16;
    std::chrono::milliseconds requestTime{5000};
    unsigned sendTimeoutSeconds = 30; // a busy connection that takes no byte for this long is closed
};

inline constexpr size_t kConnectionMemory = 32 * 1024; // bounds the request line and headers

class HttpServer {
  public:
    using Clock = std::chrono::steady_clock;
    explicit HttpServer(Service &service, Limits limits = {}) : service_(service), limits_(limits) {}
    ~HttpServer() { Stop(); }
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Starts accepting; false with `error` when the address cannot be bound.
    bool Start(const Listen &listen, std::string &error);
    // The port accepted on, and the URL of the page ("http://127.0.0.1:8090/",
    // "https://..." with TLS; its loopback URL when listening everywhere).
    uint16_t Port() const { return port_; }
    std::string Url() const;
    // The URLs a user can open: Url(), or when listening everywhere one per
    // address of each interface (never 0.0.0.0 or [::]).
    std::vector<std::string> Urls() const;
    // Whether the server listens on every address ("0.0.0.0" or "::").
    bool Everywhere() const { return everywhere_; }
    // The address families its listening socket takes ("::": both).
    bool ServesIpv4() const { return servesIpv4_; }
    bool ServesIpv6() const { return servesIpv6_; }
    void Stop();

    Service &service() { return service_; }

    // Drops the idle connections whose request is not in by `now` (the
    // guard's thread calls it as time passes; tests call it with a later
    // time). Returns how many it dropped.
    size_t Sweep(Clock::time_point now);
    // Waits (a minute at most) until the number of open connections
    // satisfies `done`; false when it does not.
    bool AwaitConnections(const std::function<bool(size_t)> &done);

    // The connection table, kept by the HTTP layer's callbacks.
    struct Slot {
        int fd = -1;
        Clock::time_point since;
        bool busy = false;
    };
    void Opened(void *connection, int fd);
    void Closed(void *connection);
    void Busy(void *connection, bool busy);
    // A message of the HTTP library: to standard error, at most
    // kLibraryMessages a minute.
    void LibraryMessage(const char *format, va_list args);
    static constexpr unsigned kLibraryMessages = 10;

  private:
    void Guard();

    Service &service_;
    Limits limits_;
    MHD_Daemon *daemon_ = nullptr;
    std::string address_;
    bool ipv6_ = false;
    bool everywhere_ = false;
    bool servesIpv4_ = false, servesIpv6_ = false;
    std::string certPem_, keyPem_; // TLS: kept while the daemon runs
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<void *, Slot> slots_;
    bool stopping_ = false;
    std::thread guard_;
    std::mutex logMutex_;
    Clock::time_point logWindow_{};
    unsigned logCount_ = 0, logSuppressed_ = 0;
};

} // namespace orvand::serve
