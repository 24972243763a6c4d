// libmicrohttpd glue. A request's state lives in the connection's slot from
// its first call to its completion: the body gathered up to the cap, then the
// service's reply queued once.
#include "http_server.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace orvand::serve {

namespace {

// What one request gathers between its calls: OnRequest allocates it on the first call and leaves
// it in the connection's slot, and OnCompleted deletes it. The body never grows past kMaxBody,
// because a piece that would pass the cap is dropped whole.
struct Pending {
    std::string body;
    // Once set it stays set: later pieces are read and discarded, and the request ends in a 413.
    bool tooLarge = false;
};

// What MHD pulls a streamed document through.
struct Sending {
    // A share of the stream, so that it outlives the Reply, which is gone when OnRequest returns
    // while the page is still being sent.
    std::shared_ptr<DocumentStream> stream;
    std::string buffer;
    // Bytes of `buffer` already handed out; equal to its size when a new piece is needed, as at
    // the start.
    size_t offset = 0;
};

// Hands MHD at most `max` bytes a call and pulls again only when the last piece is used up. With a
// piece of 100,000 bytes and a `max` of 60,000, one call copies 60,000, the next 40,000, and the
// third pulls. The position is ignored because the bytes are only ever read in order.
ssize_t ReadDocument(void *cls, uint64_t /*pos*/, char *buf, size_t max) {
    auto *s = static_cast<Sending *>(cls);
    // A loop, not a single test: a pull that added nothing is followed by another, so the copy
    // below has at least one byte.
    while (s->offset == s->buffer.size()) {
        s->buffer.clear();
        s->offset = 0;
        switch (s->stream->Pull(s->buffer)) {
        case DocumentStream::Step::More:
            break;
        case DocumentStream::Step::End:
            return MHD_CONTENT_READER_END_OF_STREAM;
        case DocumentStream::Step::Error:
            // MHD then cuts the connection without the closing chunk, so the client can tell a
            // broken page from a complete one.
            return MHD_CONTENT_READER_END_WITH_ERROR;
        }
    }
    const size_t n = std::min(max, s->buffer.size() - s->offset);
    std::memcpy(buf, s->buffer.data() + s->offset, n);
    s->offset += n;
    return static_cast<ssize_t>(n);
}

// The connection is done with the document: complete or not, the stream is
// closed here (an incomplete page cancels its scan).
void FreeDocument(void *cls) {
    auto *s = static_cast<Sending *>(cls);
    s->stream->Close();
    delete s;
}

// Turns the service's reply into an MHD response and queues it. A streamed document goes out
// through ReadDocument; everything else, and any reply to HEAD, is sent from the body string.
MHD_Result Queue(MHD_Connection *connection, const Reply &reply, bool head) {
    MHD_Response *response = nullptr;
    if (reply.stream && !head) {
        // Owned by the response from here on: MHD calls FreeDocument when the response's last
        // reference goes.
        auto *s = new Sending{reply.stream, {}, 0};
        response =
            MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, ReadDocument, s, FreeDocument);
        // Without a response MHD will never call FreeDocument, so the stream is closed and the
        // state freed here.
        if (response == nullptr) {
            FreeDocument(s);
            return MHD_NO;
        }
    } else {
        if (reply.stream) {
            reply.stream->Close(); // HEAD: nothing is scanned
        }
        // The body belongs to the caller's Reply, which does not live until the sending ends,
        // hence the copy. It is also why casting away const does no harm: MHD only reads it.
        response = MHD_create_response_from_buffer(reply.body.size(), const_cast<char *>(reply.body.data()),
                                                   MHD_RESPMEM_MUST_COPY);
    }
    for (const auto &[name, value] : reply.headers) {
        MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    MHD_add_response_header(response, "Server", "orvand-serve");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    // Drops only this function's reference; a queued response holds its own until it has been sent
    // or the connection ends.
    MHD_destroy_response(response);
    return result;
}

// An absent header and an empty one both come back as "", which is how Request describes absence.
std::string HeaderOf(MHD_Connection *connection, const char *name) {
    const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value != nullptr ? value : "";
}

// The address the client connected to, as text: "192.0.2.7", "fe80::1"
// (an IPv4 client of a dual-stack socket as its IPv4 address).
std::string LocalAddress(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) {
        return {};
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(info->connect_fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        return {};
    }
    char text[INET6_ADDRSTRLEN] = "";
    if (local.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&local)->sin_addr, text, sizeof text);
    } else if (local.ss_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<sockaddr_in6 *>(&local)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &a, text, sizeof text);
        }
    }
    return text;
}

// A body over kMaxBody, declared or sent: answered 413 without a look at it.
MHD_Result RefuseTooLarge(HttpServer &server, MHD_Connection *connection) {
    // Marked busy before the reply is queued, so that neither Sweep nor Opened shuts the
    // connection down while the 413 is on its way.
    server.Busy(connection, true);
    Reply reply;
    reply.status = 413;
    reply.body = "request body too large\n";
    return Queue(connection, reply, false);
}

// MHD calls this several times per request: first with the headers only, then once per piece of
// body, and last with an upload size of 0, when the reply is made. `*slot` carries the Pending
// from call to call.
MHD_Result OnRequest(void *cls, MHD_Connection *connection, const char *url, const char *method,
                     const char * /*version*/, const char *upload, size_t *uploadSize, void **slot) {
    auto *server = static_cast<HttpServer *>(cls);
    if (*slot == nullptr) {
        const char *length =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        auto pending = std::make_unique<Pending>();
        // Refuses early by the declared length: 16384 passes, 16385 does not. A missing length (a
        // chunked body) or one that does not parse counts as 0 here, and the running count below
        // applies the cap instead.
        pending->tooLarge = length != nullptr && std::strtoull(length, nullptr, 10) > kMaxBody;
        const bool refused = pending->tooLarge;
        *slot = pending.release();
        // The slot is already filled, so OnCompleted frees the Pending on the refused path too.
        return refused ? RefuseTooLarge(*server, connection) : MHD_YES;
    }
    auto *pending = static_cast<Pending *>(*slot);
    if (*uploadSize != 0) {
        // With 16,000 bytes held, a piece of 500 makes 16,500 and sets the flag. A following piece
        // of 100 would fit again, but the flag keeps it out, so a body with a hole in it is never
        // passed on.
        if (pending->body.size() + *uploadSize > kMaxBody) {
            pending->tooLarge = true;
        } else if (!pending->tooLarge) {
            pending->body.append(upload, *uploadSize);
        }
        *uploadSize = 0;
        return MHD_YES;
    }
    if (pending->tooLarge) {
        return RefuseTooLarge(*server, connection);
    }
    Request request;
    request.method = method;
    request.path = url;
    request.host = HeaderOf(connection, MHD_HTTP_HEADER_HOST);
    request.contentType = HeaderOf(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
    request.origin = HeaderOf(connection, "Origin");
    request.fetchSite = HeaderOf(connection, "Sec-Fetch-Site");
    request.local = LocalAddress(connection);
    request.body = std::move(pending->body);
    // From here the request is in, and its time limit no longer applies however long Handle or the
    // sending takes.
    server->Busy(connection, true);
    const Reply reply = server->service().Handle(request);
    return Queue(connection, reply, request.method == "HEAD");
}

// Ends a request, answered or cut short. Clearing busy restarts the idle time, so a kept-alive
// connection gets a full requestTime for its next request.
void OnCompleted(void *cls, MHD_Connection *connection, void **slot, MHD_RequestTerminationCode /*code*/) {
    delete static_cast<Pending *>(*slot);
    *slot = nullptr;
    static_cast<HttpServer *>(cls)->Busy(connection, false);
}

// libmicrohttpd's messages (one per connection a client cut short, among
// others) at most 10 a minute, so that no client can fill the log.
void OnLibraryMessage(void *cls, const char *format, va_list args) {
    static_cast<HttpServer *>(cls)->LibraryMessage(format, args);
}

void OnConnection(void *cls, MHD_Connection *connection, void ** /*context*/,
                  MHD_ConnectionNotificationCode code) {
    auto *server = static_cast<HttpServer *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo *fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        // A slot with fd -1 is still counted, but Sweep and Opened pass over it.
        server->Opened(connection, fd != nullptr ? fd->connect_fd : -1);
    } else {
        server->Closed(connection);
    }
}

} // namespace

// Parses the address (numeric only, no host names), starts the daemon, then reads back the port
// and families really bound, and starts the guard last. On failure `daemon_` stays null and no
// guard runs, so Stop has nothing to undo.
bool HttpServer::Start(const Listen &listen, std::string &error) {
    sockaddr_storage storage{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    if (inet_pton(AF_INET, listen.address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(listen.port);
        ipv6_ = false;
        everywhere_ = v4->sin_addr.s_addr == htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET6, listen.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(listen.port);
        ipv6_ = true;
        everywhere_ = IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr);
    } else {
        error = "not an IPv4 or IPv6 address: " + listen.address;
        return false;
    }
    // A thread per connection lets ReadDocument block in Pull for as long as the scanner needs
    // without holding up other clients.
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
    if (ipv6_) {
        // "::" takes IPv4 clients too (as mapped addresses); another IPv6
        // address only its own family.
        flags |= everywhere_ ? MHD_USE_DUAL_STACK : MHD_USE_IPv6;
    }
    // HTTPS takes a certificate and its key; either alone is plain HTTP.
    const bool secure = !listen.certPem.empty() && !listen.keyPem.empty();
    // Both are emptied unless HTTPS is on, because Url and Urls choose the scheme by whether
    // `certPem_` is empty.
    certPem_ = secure ? listen.certPem : std::string();
    keyPem_ = secure ? listen.keyPem : std::string();
    std::vector<MHD_OptionItem> tls;
    if (secure) {
        flags |= MHD_USE_TLS;
        tls.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, keyPem_.data()});
        tls.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, certPem_.data()});
    }
    // The terminator MHD looks for; without TLS it is the array's only entry.
    tls.push_back({MHD_OPTION_END, 0, nullptr});
    // Shared by the first attempt and the IPv4 retry, which differ only in flags and address.
    const auto start = [&](unsigned withFlags, sockaddr *address) {
        return MHD_start_daemon(withFlags, listen.port, nullptr, nullptr, OnRequest, this, //
                                MHD_OPTION_EXTERNAL_LOGGER, OnLibraryMessage, this,        //
                                MHD_OPTION_ARRAY, tls.data(),                              //
                                MHD_OPTION_SOCK_ADDR, address,                             //
                                MHD_OPTION_CONNECTION_LIMIT, limits_.maxConnections,       //
                                MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits_.perAddress,    //
                                MHD_OPTION_CONNECTION_TIMEOUT, limits_.sendTimeoutSeconds, //
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,     //
                                MHD_OPTION_NOTIFY_COMPLETED, OnCompleted, this,            //
                                MHD_OPTION_NOTIFY_CONNECTION, OnConnection, this,          //
                                MHD_OPTION_END);
    };
    daemon_ = start(flags, reinterpret_cast<sockaddr *>(&storage));
    // Only "::" falls back; a specific IPv6 address that cannot be bound is an error.
    if (daemon_ == nullptr && ipv6_ && everywhere_) {
        // A system without IPv6: every IPv4 address instead.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(listen.port);
        daemon_ =
            start(flags & ~static_cast<unsigned>(MHD_USE_DUAL_STACK), reinterpret_cast<sockaddr *>(&any));
        ipv6_ = false;
    }
    if (daemon_ == nullptr) {
        error = "cannot listen on " + listen.address + " port " + std::to_string(listen.port);
        return false;
    }
    // With port 0 the system picks one, so the bound port has to be asked for.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : listen.port;
    // The families served, as the listening socket has them.
    servesIpv4_ = !ipv6_;
    servesIpv6_ = false;
    const MHD_DaemonInfo *fd = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_LISTEN_FD);
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (fd != nullptr &&
        getsockname(fd->listen_fd, reinterpret_cast<sockaddr *>(&bound), &boundLength) == 0 &&
        bound.ss_family == AF_INET6) {
        // Starts at 1 so that, if the option cannot be read, IPv4 is not claimed.
        int only = 1;
        socklen_t onlyLength = sizeof only;
        getsockopt(fd->listen_fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &onlyLength);
        servesIpv6_ = true;
        servesIpv4_ = everywhere_ && only == 0;
    }
    address_ = listen.address;
    {
        // Reset before the guard starts; left true by an earlier Stop, it would end the new guard
        // at once.
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    guard_ = std::thread([this] { Guard(); });
    return true;
}

std::string HttpServer::Url() const {
    const std::string scheme = certPem_.empty() ? "http://" : "https://";
    // The wildcard address is not one to open in a browser, so the loopback one stands in for it.
    if (everywhere_) {
        return scheme + "127.0.0.1:" + std::to_string(port_) + "/";
    }
    // An IPv6 host needs brackets to keep its colons apart from the port's: "[::1]:8090".
    const std::string host = ipv6_ ? "[" + address_ + "]" : address_;
    return scheme + host + ":" + std::to_string(port_) + "/";
}

std::vector<std::string> HttpServer::Urls() const {
    if (!everywhere_) {
        return {Url()};
    }
    // Listening everywhere: every address of every interface that is up, the
    // IPv4 ones first; a link-local IPv6 address with its zone ("%25" + the
    // interface), as a URL writes it.
    std::vector<std::string> v4, v6;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
            // getifaddrs lists interfaces without an address too, with a null `ifa_addr`.
            if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) {
                continue;
            }
            char text[INET6_ADDRSTRLEN] = "";
            const std::string port = ":" + std::to_string(port_) + "/";
            const std::string scheme = certPem_.empty() ? "http://" : "https://";
            if (i->ifa_addr->sa_family == AF_INET && servesIpv4_) {
                inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr, text,
                          sizeof text);
                v4.push_back(scheme);
                v4.back().append(text).append(port);
            } else if (i->ifa_addr->sa_family == AF_INET6 && servesIpv6_) {
                const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr)->sin6_addr;
                inet_ntop(AF_INET6, &a, text, sizeof text);
                // For example, fe80::1 on eth0 becomes "[fe80::1%25eth0]".
                const std::string zone = IN6_IS_ADDR_LINKLOCAL(&a) ? "%25" + std::string(i->ifa_name) : "";
                v6.push_back(scheme);
                v6.back().append("[").append(text).append(zone).append("]").append(port);
            }
        }
        freeifaddrs(list);
    }
    std::vector<std::string> urls;
    for (auto *family : {&v4, &v6}) {
        for (std::string &u : *family) {
            // The same address can sit on several interfaces; a linear search drops repeats and
            // keeps the order, IPv4 first.
            if (std::find(urls.begin(), urls.end(), u) == urls.end()) {
                urls.push_back(std::move(u));
            }
        }
    }
    return urls;
}

// Enters a new connection in the table, first making room if needed. With the default limits that
// starts at 48 open connections (48 + 16 >= 64). If all the others are busy none is dropped, and
// MHD's own connection limit is what remains.
void HttpServer::Opened(void *connection, int fd) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // Too few slots left: the idle connection waiting longest makes room.
    if (slots_.size() + limits_.keepFree >= limits_.maxConnections) {
        Slot *oldest = nullptr;
        for (auto &[key, slot] : slots_) {
            if (!slot.busy && slot.fd >= 0 && (oldest == nullptr || slot.since < oldest->since)) {
                oldest = &slot;
            }
        }
        if (oldest != nullptr) {
            // Shut down, not closed: MHD owns the descriptor and closes it itself. The slot stays
            // in the table until Closed removes it.
            shutdown(oldest->fd, SHUT_RDWR);
            oldest->fd = -1; // closing: neither dropped again nor counted as waiting
        }
    }
    // Added after the search, so the newcomer is never the one dropped.
    slots_[connection] = Slot{fd, now, false};
    changed_.notify_all();
}

void HttpServer::Closed(void *connection) {
    std::lock_guard lock(mutex_);
    slots_.erase(connection);
    changed_.notify_all();
}

// Both changes renew `since`, so for an idle connection it is the moment it opened or finished its
// last request. A connection no longer in the table is ignored.
void HttpServer::Busy(void *connection, bool busy) {
    std::lock_guard lock(mutex_);
    const auto it = slots_.find(connection);
    if (it != slots_.end()) {
        it->second.busy = busy;
        it->second.since = Clock::now();
    }
}

// Of 25 messages in one window, 10 are printed and 15 counted; the line about the 15 appears only
// with the first message of a later window.
void HttpServer::LibraryMessage(const char *format, va_list args) {
    std::lock_guard lock(logMutex_);
    const auto now = Clock::now();
    if (now - logWindow_ >= std::chrono::minutes(1)) {
        if (logSuppressed_ != 0) {
            std::fprintf(stderr, "orvand-serve: %u more messages of the HTTP library not shown\n",
                         logSuppressed_);
        }
        logWindow_ = now;
        logCount_ = 0;
        logSuppressed_ = 0;
    }
    if (logCount_ < kLibraryMessages) {
        ++logCount_;
        std::vfprintf(stderr, format, args);
    } else {
        ++logSuppressed_;
    }
}

// `since` is not renewed by arriving bytes, so sending a request slowly does not extend its time.
size_t HttpServer::Sweep(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    size_t dropped = 0;
    for (auto &[connection, slot] : slots_) {
        if (!slot.busy && slot.fd >= 0 && now - slot.since >= limits_.requestTime) {
            shutdown(slot.fd, SHUT_RDWR);
            // Keeps the next sweep from shutting down and counting the same connection again
            // before MHD reports it closed.
            slot.fd = -1;
            ++dropped;
        }
    }
    return dropped;
}

// `done` runs with `mutex_` held, so it must not call back into methods that take it, such as
// Sweep or Busy.
bool HttpServer::AwaitConnections(const std::function<bool(size_t)> &done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return done(slots_.size()); });
}

// Sweeps a tenth of the request time apart, so that a slow request is
// dropped within 1.1 request times of its start.
void HttpServer::Guard() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // No predicate is needed: Opened and Closed also wake this wait, and an early wake merely
        // sweeps sooner. With the default of 5000 ms the wait is 500 ms.
        changed_.wait_for(lock, limits_.requestTime / 10);
        if (stopping_) {
            break;
        }
        // Sweep locks `mutex_` itself, and the mutex is not recursive.
        lock.unlock();
        Sweep(Clock::now());
        lock.lock();
    }
}

// The order matters. The guard is joined outside the lock, since it needs the mutex to see
// `stopping_`. AbortAll then makes readers waiting for a scan get Error, so that MHD_stop_daemon,
// which waits for the connection threads, can finish. A second call, as from the destructor, finds
// `daemon_` null and does nothing.
void HttpServer::Stop() {
    if (daemon_ != nullptr) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        guard_.join();
        service_.AbortAll();
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
}

} // namespace orvand::serve
