// Avahi's threaded poll runs the client; the entry group is (re)made whenever
// the daemon reports the client running, and a name collision picks Avahi's
// alternative name.
#include "mdns.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <net/if.h>

namespace orvand::serve {

namespace {

// How many alternative names are tried before giving up.
constexpr int kNameAttempts = 32;

// Keeps the service advertised for as long as the object lives. Start creates the event loop, then
// the client on it, then runs the loop's thread; from there Avahi's callbacks do the work.
// OnClient publishes when the daemon is running and withdraws the entries while the host name is
// being settled; OnGroup renames and publishes again on a network collision. The callbacks change
// name_, group_ and the TXT records without a lock, relying on the loop to run them one at a time.
class AvahiMdns : public Mdns {
  public:
    AvahiMdns(Advertisement ad, std::function<void(const std::string &)> log)
        : ad_(std::move(ad)), log_(std::move(log)), name_(avahi_strdup(ad_.name.c_str())) {}
    ~AvahiMdns() override {
        // The loop's thread is stopped first, so no callback runs during the teardown, and the
        // loop is freed last because the client is still attached to it. The null checks cover a
        // Start that failed partway.
        if (poll_ != nullptr) {
            avahi_threaded_poll_stop(poll_);
        }
        if (client_ != nullptr) {
            avahi_client_free(client_); // frees the group too
        }
        if (poll_ != nullptr) {
            avahi_threaded_poll_free(poll_);
        }
        avahi_free(name_);
    }
    AvahiMdns(const AvahiMdns &) = delete;
    AvahiMdns &operator=(const AvahiMdns &) = delete;

    bool Start() {
        poll_ = avahi_threaded_poll_new();
        if (poll_ == nullptr) {
            return Unavailable("cannot create its event loop");
        }
        int error = 0;
        // AVAHI_CLIENT_NO_FAIL gives a client even without a daemon, in the connecting state, to
        // go on once one appears. OnClient can run inside this call, before client_ is set, so it
        // must use the client it is handed.
        client_ =
            avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, OnClient, this, &error);
        if (client_ == nullptr) {
            return Unavailable(avahi_strerror(error));
        }
        if (avahi_client_get_state(client_) == AVAHI_CLIENT_CONNECTING) {
            Say("mDNS: no Avahi daemon is running; not advertised (clients can be given the URL)");
        }
        return avahi_threaded_poll_start(poll_) == 0 || Unavailable("cannot start its event loop");
    }

  private:
    bool Unavailable(const std::string &why) {
        Say("mDNS: not advertised (" + why + "); clients can be given the URL");
        return false;
    }
    void Say(const std::string &line) {
        if (!said_ && log_) {
            log_(line);
        }
        said_ = true;
    }

    static void OnClient(AvahiClient *c, AvahiClientState state, void *self) {
        auto *m = static_cast<AvahiMdns *>(self);
        if (state == AVAHI_CLIENT_S_RUNNING) {
            const char *host = avahi_client_get_host_name_fqdn(c);
            if (host != nullptr) {
                // The URLs are rewritten before Publish, which hands these records to Avahi.
                if (m->ad_.urlsOfHostName) {
                    NameTxtUrls(m->ad_.txt, "http", host, m->ad_.port);
                    NameTxtUrls(m->ad_.tlsTxt, "https", host, m->ad_.tlsPort);
                }
                if (m->ad_.hostName) {
                    m->ad_.hostName(host);
                }
            }
            m->Publish(c);
        } else if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
            if (m->group_ != nullptr) {
                // The entries are tied to a host name that is no longer settled; the next running
                // state publishes them again.
                avahi_entry_group_reset(m->group_);
            }
        }
    }

    static void OnGroup(AvahiEntryGroup *g, AvahiEntryGroupState state, void *self) {
        auto *m = static_cast<AvahiMdns *>(self);
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            // The new name is made from the old one before that is freed; Publish then starts over
            // with it, so both service types are renamed together.
            char *alt = avahi_alternative_service_name(m->name_);
            avahi_free(m->name_);
            m->name_ = alt;
            m->Publish(avahi_entry_group_get_client(g));
        } else if (state == AVAHI_ENTRY_GROUP_ESTABLISHED && m->log_) {
            m->log_(std::string("mDNS: advertised as \"") + m->name_ + "\" (_uscan._tcp" +
                    (m->ad_.tlsPort != 0 ? ", _uscans._tcp)" : ")"));
        }
    }

    void Publish(AvahiClient *c) {
        if (group_ == nullptr) {
            group_ = avahi_entry_group_new(c, OnGroup, this);
            if (group_ == nullptr) {
                return;
            }
        }
        const AvahiIfIndex iface =
            ad_.loopbackOnly ? static_cast<AvahiIfIndex>(if_nametoindex("lo")) : AVAHI_IF_UNSPEC;
        // A name another service of this host holds is a local collision,
        // answered at once: the next alternative is tried.
        int rc = AVAHI_ERR_COLLISION;
        for (int attempt = 0; attempt < kNameAttempts && rc == AVAHI_ERR_COLLISION; ++attempt) {
            if (attempt > 0) {
                char *alt = avahi_alternative_service_name(name_);
                avahi_free(name_);
                name_ = alt;
            }
            // Clears what an earlier attempt or publication left: if _uscan._tcp was added and
            // _uscans._tcp then collided, both must go in again under the new name.
            avahi_entry_group_reset(group_);
            rc = AddService(iface, "_uscan._tcp", ad_.port, ad_.txt);
            if (rc == 0 && ad_.tlsPort != 0) {
                rc = AddService(iface, "_uscans._tcp", ad_.tlsPort, ad_.tlsTxt);
            }
        }
        if (rc == 0) {
            avahi_entry_group_commit(group_);
        } else if (log_) {
            log_(std::string("mDNS: cannot advertise: ") + avahi_strerror(rc));
        }
    }

    int AddService(AvahiIfIndex iface, const char *type, uint16_t port,
                   const std::vector<std::pair<std::string, std::string>> &pairs) {
        AvahiStringList *txt = nullptr;
        for (const auto &[k, v] : pairs) {
            txt = avahi_string_list_add_pair(txt, k.c_str(), v.c_str());
        }
        // The null domain and host leave both to the daemon's defaults. The list is freed whatever
        // the result, as the call does not take it over.
        const int rc = avahi_entry_group_add_service_strlst(
            group_, iface, AVAHI_PROTO_UNSPEC, AvahiPublishFlags{}, name_, type, nullptr, nullptr, port, txt);
        avahi_string_list_free(txt);
        return rc;
    }

    // ad_ is declared before name_ because members are initialized in this order and name_ is
    // copied from ad_.name.
    Advertisement ad_;
    std::function<void(const std::string &)> log_;
    char *name_;
    AvahiThreadedPoll *poll_ = nullptr;
    AvahiClient *client_ = nullptr;
    AvahiEntryGroup *group_ = nullptr;
    bool said_ = false;
};

} // namespace

std::unique_ptr<Mdns> Advertise(const Advertisement &ad,
                                const std::function<void(const std::string &)> &log) {
    auto m = std::make_unique<AvahiMdns>(ad, log);
    // On failure m is destroyed here, which frees whatever Start had created.
    if (!m->Start()) {
        return nullptr;
    }
    return m;
}

} // namespace orvand::serve
