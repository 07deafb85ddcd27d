/*
 * Owns one UDP socket and hands its datagrams to ICE agents. On an unshared mux every datagram
 * goes to the single agent. On a shared one, dispatch routes STUN requests to the agent their
 * USERNAME names, under a per-second budget of unverified requests. It routes other traffic by the
 * source addresses an agent has verified, or by transaction id for STUN responses. A source
 * address joins a route only after ice_on_datagram verified that very datagram. A serial per route
 * lets dispatch notice that a slot was emptied or reused during the agent's callbacks.
 */
#include "udpmux.h"

#include "log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Event loop callback: the owner is the mux set in udpmux_open, and any readiness means drain a
// batch.
void udpmux_on_io(PollTarget* target, uint32_t events) {
    (void)events;
    udpmux_read(static_cast<UdpMux*>(target->owner));
}

// Opens, binds and records one non-blocking socket. The bound port is read back, so port 0 yields
// the one the system chose. On failure the socket is closed and mux is left untouched.
bool make_socket(UdpMux* mux, int family, const IceAddress* bind_address, uint16_t port) {
    int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_DEBUG("UDP: socket(%s) failed: %s", family == AF_INET6 ? "IPv6" : "IPv4", strerror(errno));
        return false;
    }
    if (family == AF_INET6) {
        // Clearing IPV6_V6ONLY lets IPv4 peers reach this socket as mapped addresses. Without a
        // bind address, a refusal falls back to the IPv4 socket in udpmux_open.
        int off = 0;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            LOG_DEBUG("UDP: cannot take IPv4 on an IPv6 socket: %s", strerror(errno));
            close(fd);
            return false;
        }
    }
    sockaddr_storage address;
    socklen_t size = 0;
    if (bind_address != nullptr) {
        IceAddress local = *bind_address;
        local.port = port;
        // A size of 0 means the address can't be written for this family; it is reported below as
        // a bad address.
        size = ice_address_to_sockaddr(&local, family, &address);
    } else {
        IceAddress any = {};
        any.family = family == AF_INET ? 4 : 6;
        any.port = port;
        size = ice_address_to_sockaddr(&any, family, &address);
    }
    if (size == 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        LOG_ERROR("UDP: cannot bind port %u: %s", unsigned(port),
                  size == 0 ? "bad address" : strerror(errno));
        close(fd);
        return false;
    }
    sockaddr_storage bound;
    socklen_t bound_size = sizeof bound;
    IceAddress bound_address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0 ||
        !ice_address_from_sockaddr(reinterpret_cast<sockaddr*>(&bound), bound_size, &bound_address)) {
        LOG_ERROR("UDP: getsockname failed: %s", strerror(errno));
        close(fd);
        return false;
    }
    mux->fd = fd;
    mux->family = family;
    mux->port = bound_address.port;
    return true;
}

}  // namespace

bool udpmux_open(UdpMux* mux, const IceAddress* bind_address, uint16_t port, bool shared) {
    // Zeroing leaves every route free and every count at 0. fd -1 marks the mux closed for every
    // other call, even when opening fails.
    memset(mux, 0, sizeof *mux);
    mux->fd = -1;
    mux->shared = shared;
    mux->now_ms = loop_now_ms;
    mux->next_serial = 1;
    mux->target.on_io = udpmux_on_io;
    mux->target.owner = mux;
    bool opened = false;
    if (bind_address == nullptr) {
        // One dual-stack socket where the system has IPv6, else IPv4 only.
        opened = make_socket(mux, AF_INET6, nullptr, port) || make_socket(mux, AF_INET, nullptr, port);
    } else {
        opened = make_socket(mux, bind_address->family == 4 ? AF_INET : AF_INET6, bind_address, port);
    }
    if (opened) {
        LOG_DEBUG("UDP: %s socket on port %u", shared ? "shared" : "own", unsigned(mux->port));
    }
    return opened;
}

void udpmux_close(UdpMux* mux) {
    // A second close returns here, since fd is already -1.
    if (mux->fd < 0) {
        return;
    }
    // Unwatched before close, while the loop still knows this fd as this socket.
    if (mux->watched) {
        loop_unwatch(mux->fd);
        mux->watched = false;
    }
    if (close(mux->fd) != 0) {
        LOG_WARNING("UDP: close failed: %s", strerror(errno));
    }
    mux->fd = -1;
    // Routes are emptied, but their serials are kept.
    for (UdpMuxRoute& route : mux->routes) {
        route.agent = nullptr;
        route.address_count = 0;
    }
}

// An agent that already has a route succeeds unchanged. An unshared mux takes one agent; a shared
// one takes as many as there are routes. A new route gets a fresh serial, no addresses and a fresh
// budget second.
bool udpmux_add_agent(UdpMux* mux, IceAgent* agent) {
    UdpMuxRoute* free_route = nullptr;
    size_t used = 0;
    for (UdpMuxRoute& route : mux->routes) {
        if (route.agent == agent) {
            return true;
        }
        if (route.agent != nullptr) {
            used++;
        } else if (free_route == nullptr) {
            free_route = &route;
        }
    }
    if (free_route == nullptr || (!mux->shared && used > 0)) {
        LOG_WARNING("UDP: no room for another agent on port %u", unsigned(mux->port));
        return false;
    }
    free_route->agent = agent;
    free_route->serial = mux->next_serial++;
    free_route->address_count = 0;
    free_route->second_ms = mux->now_ms();
    free_route->unverified[0] = free_route->unverified[1] = 0;
    return true;
}

// The serial stays, and the next udpmux_add_agent gives the slot a new one; dispatch uses this to
// detect reuse.
void udpmux_remove_agent(UdpMux* mux, IceAgent* agent) {
    for (UdpMuxRoute& route : mux->routes) {
        if (route.agent == agent) {
            route.agent = nullptr;
            route.address_count = 0;
        }
    }
}

size_t udpmux_address_count(const UdpMux* mux, const IceAgent* agent) {
    for (const UdpMuxRoute& route : mux->routes) {
        if (route.agent == agent) {
            return route.address_count;
        }
    }
    return 0;
}

// False only when the socket is closed, the destination can't be written for the socket's family,
// or sendto fails with an error other than a full buffer.
bool udpmux_send(UdpMux* mux, const IceAddress* destination, const uint8_t* data, size_t size) {
    if (mux->fd < 0) {
        return false;
    }
    sockaddr_storage address;
    socklen_t address_size = ice_address_to_sockaddr(destination, mux->family, &address);
    if (address_size == 0) {
        return false;  // an IPv6 destination for an IPv4 socket
    }
    for (;;) {
        ssize_t sent = sendto(mux->fd, data, size, 0, reinterpret_cast<sockaddr*>(&address), address_size);
        if (sent >= 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        // A full send buffer drops the datagram but still reports success, like loss on the path.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            LOG_VERBOSE("UDP: send buffer full; %zu bytes dropped", size);
            return true;
        }
        char text[64];
        ice_address_format(destination, text, sizeof text);
        LOG_DEBUG("UDP: send of %zu bytes to %s failed: %s", size, text, strerror(errno));
        return false;
    }
}

namespace {

bool route_has_address(const UdpMuxRoute* route, const IceAddress* address) {
    for (size_t i = 0; i < route->address_count; i++) {
        if (ice_address_equal(&route->addresses[i], address)) {
            return true;
        }
    }
    return false;
}

UdpMuxRoute* route_of_address(UdpMux* mux, const IceAddress* from) {
    for (UdpMuxRoute& route : mux->routes) {
        if (route.agent != nullptr && route_has_address(&route, from)) {
            return &route;
        }
    }
    return nullptr;
}

// An address some agent sends checks to: its answers are awaited there.
bool is_remote_candidate(const UdpMux* mux, const IceAddress* from) {
    for (const UdpMuxRoute& route : mux->routes) {
        if (route.agent == nullptr) {
            continue;
        }
        for (size_t i = 0; i < route.agent->remote_count; i++) {
            if (ice_address_equal(&route.agent->remote[i].address, from)) {
                return true;
            }
        }
    }
    return false;
}

// The agent a USERNAME names (RFC 8445 section 7.2.2: "local:remote" from
// the receiver's side): its local ufrag is the first half, and once it
// knows the remote ufrag, that is the second.
UdpMuxRoute* route_of_username(UdpMux* mux, const uint8_t* username, size_t size) {
    // Without a colon the whole username is the local ufrag. For "abcd:wxyz", ufrag_size is 4 and
    // the second half has 9 - 4 - 1 = 4 bytes.
    const void* colon = memchr(username, ':', size);
    size_t ufrag_size = colon != nullptr ? size_t(static_cast<const uint8_t*>(colon) - username) : size;
    for (UdpMuxRoute& route : mux->routes) {
        const IceAgent* agent = route.agent;
        if (agent == nullptr || strlen(agent->local_ufrag) != ufrag_size ||
            memcmp(agent->local_ufrag, username, ufrag_size) != 0) {
            continue;
        }
        // Once the first half matches, a wrong second half ends the search with null instead of
        // trying other routes. Before the remote ufrag is known, the first half alone selects the
        // route.
        if (agent->has_remote_credentials) {
            size_t remote_size = strlen(agent->remote_ufrag);
            if (colon == nullptr || size - ufrag_size - 1 != remote_size ||
                memcmp(username + ufrag_size + 1, agent->remote_ufrag, remote_size) != 0) {
                return nullptr;
            }
        }
        return &route;
    }
    return nullptr;
}

// True while the agent may still spend an HMAC this second on a request
// from one of its own addresses (mapped) or from elsewhere.
bool within_budget(UdpMuxRoute* route, bool mapped, uint64_t now_ms) {
    // Windows run 1000 ms from the last reset, not on clock seconds. unverified[1] counts requests
    // from mapped addresses and unverified[0] counts all others.
    if (now_ms - route->second_ms >= 1000) {
        route->second_ms = now_ms;
        route->unverified[0] = route->unverified[1] = 0;
    }
    return route->unverified[mapped] < UDPMUX_UNVERIFIED_PER_SECOND;
}

UdpMuxRoute* route_of_transaction(UdpMux* mux, const uint8_t* transaction_id) {
    for (UdpMuxRoute& route : mux->routes) {
        if (route.agent != nullptr && ice_owns_transaction(route.agent, transaction_id)) {
            return &route;
        }
    }
    return nullptr;
}

// Maps `from` to the route's agent, taking it from any other agent: the
// newest verified owner of an address wins (a port the system reused for
// another connection).
void map_address(UdpMux* mux, UdpMuxRoute* route, const IceAddress* from) {
    // At the cap, nothing is mapped and no other agent loses the address.
    if (route->address_count >= UDPMUX_MAX_ADDRESSES_PER_AGENT) {
        // The peer decides how many addresses it checks from: counted, not
        // a line per datagram.
        if (log_enabled(RTC_LOG_WARNING)) {
            char text[64];
            ice_address_format(from, text, sizeof text);
            LOG_WARNING_COUNTED("UDP: %s not mapped: the agent already has %zu addresses", text,
                                route->address_count);
        }
        return;
    }
    for (UdpMuxRoute& other : mux->routes) {
        for (size_t i = 0; i < other.address_count; i++) {
            if (&other != route && ice_address_equal(&other.addresses[i], from)) {
                // Swap-remove: the last address fills the hole. Each address sits in at most one
                // route, because this function is the only place addresses are added.
                other.addresses[i] = other.addresses[--other.address_count];
                break;
            }
        }
    }
    route->addresses[route->address_count++] = *from;
    if (log_enabled(RTC_LOG_DEBUG)) {
        char text[64];
        ice_address_format(from, text, sizeof text);
        LOG_DEBUG("UDP: %s mapped on port %u", text, unsigned(mux->port));
    }
}

// On an unshared mux: the one agent, whichever slot it holds.
UdpMuxRoute* only_route(UdpMux* mux) {
    for (UdpMuxRoute& route : mux->routes) {
        if (route.agent != nullptr) {
            return &route;
        }
    }
    return nullptr;
}

void log_dropped(const IceAddress* from, size_t size, const char* why) {
    if (log_enabled(RTC_LOG_DEBUG)) {
        char text[64];
        ice_address_format(from, text, sizeof text);
        LOG_DEBUG("UDP: %zu bytes from %s dropped: %s", size, text, why);
    }
}

// The route of a datagram on the shared socket, or null when it is to be
// dropped (counted); *request tells whether it is a STUN request.
UdpMuxRoute* route_on_shared(UdpMux* mux, const IceAddress* from, const uint8_t* data, size_t size,
                             bool* request) {
    StunGlance glance = {};
    // Demuxing first keeps non-STUN bytes, such as DTLS, from being parsed as STUN.
    bool stun = stun_demux(data, size) == STUN_DEMUX_STUN && stun_glance(data, size, &glance);
    *request = stun && glance.msg_class == STUN_CLASS_REQUEST;
    if (*request) {
        // Checks name their agent, whatever address they come from (a new
        // one is how peer-reflexive candidates are found).
        UdpMuxRoute* route = glance.username != nullptr
                                 ? route_of_username(mux, glance.username, glance.username_size)
                                 : nullptr;
        // An unnamed request leaves route null, which the caller treats as a drop.
        if (route == nullptr) {
            mux->counts.unnamed++;
            log_dropped(from, size, "a request that names no agent here");
        } else if (!within_budget(route, route_has_address(route, from), mux->now_ms())) {
            mux->counts.over_budget++;
            log_dropped(from, size, "its agent has refused too many requests this second");
            return nullptr;
        }
        return route;
    }
    // Anything else must come from a mapped address or from an address some agent sends checks to.
    // The latter lets responses arrive before anything is mapped.
    UdpMuxRoute* by_address = route_of_address(mux, from);
    if (by_address == nullptr && !is_remote_candidate(mux, from)) {
        mux->counts.unknown_source++;
        log_dropped(from, size, "unknown source");
        return nullptr;
    }
    UdpMuxRoute* route = nullptr;
    // A response goes to the agent whose transaction it answers, even from an address that another
    // agent has mapped.
    if (stun && (glance.msg_class == STUN_CLASS_SUCCESS || glance.msg_class == STUN_CLASS_ERROR)) {
        route = route_of_transaction(mux, glance.transaction_id);
    }
    if (route == nullptr) {
        route = by_address;
    }
    // Reaches here only from a remote candidate's address that no route has mapped, with no
    // response this agent awaits.
    if (route == nullptr) {
        mux->counts.unknown_source++;
        log_dropped(from, size, "nothing from this source has verified yet");
    }
    return route;
}

void dispatch(UdpMux* mux, const IceAddress* from, const uint8_t* data, size_t size) {
    bool request = false;
    // On an unshared mux request stays false, so no budget is spent there.
    UdpMuxRoute* route = mux->shared ? route_on_shared(mux, from, data, size, &request) : only_route(mux);
    if (route == nullptr) {
        return;
    }
    mux->counts.delivered++;
    // On an unshared mux every source counts as mapped, so nothing is ever added to its route.
    bool mapped = !mux->shared || route_has_address(route, from);
    IceAgent* agent = route->agent;
    // Saved before the call. The serial reveals a slot that was emptied and reused, and a change
    // in verified_messages shows that this datagram verified.
    uint64_t serial = route->serial;
    uint64_t verified = agent->verified_messages;
    ice_on_datagram(agent, from, data, size, mux->now_ms());
    // The agent's callbacks may have removed it or closed the socket.
    if (mux->fd < 0 || route->agent != agent || route->serial != serial) {
        return;
    }
    // Only a request that failed to verify spends budget.
    if (request && agent->verified_messages == verified) {
        route->unverified[mapped]++;
    }
    // This very datagram must have verified: an address the agent checked
    // long ago may since belong to another agent, and a forged message
    // naming the old one must not take it back.
    if (!mapped && agent->verified_messages != verified && ice_address_checked(agent, from)) {
        map_address(mux, route, from);
    }
    // Reached only when the route and the socket survived the agent's callbacks.
    if (mux->on_delivered != nullptr) {
        mux->on_delivered(agent);
    }
}

}  // namespace

// Drains up to UDPMUX_READ_BUDGET receives and returns how many it counted, including failed
// receives and dropped datagrams. It stops early when the socket runs dry or a callback closes it.
// Leftover datagrams stay queued in the socket.
int udpmux_read(UdpMux* mux) {
    int count = 0;
    while (mux->fd >= 0 && count < UDPMUX_READ_BUDGET) {
        sockaddr_storage source;
        socklen_t source_size = sizeof source;
        // One buffer per mux: dispatch finishes with each datagram before the next is read. A
        // datagram longer than the buffer arrives truncated.
        ssize_t received = recvfrom(mux->fd, mux->buffer, sizeof mux->buffer, 0,
                                    reinterpret_cast<sockaddr*>(&source), &source_size);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            int error = errno;
            LOG_DEBUG("UDP: receive on port %u failed: %s", unsigned(mux->port), strerror(error));
            // An ICMP error reported for an earlier send: the next datagram
            // may be fine. Counted so a stream of them can't hold the loop.
            count++;
            // Any other receive error ends the batch.
            if (error != ECONNREFUSED && error != EHOSTUNREACH && error != ENETUNREACH) {
                break;
            }
            continue;
        }
        count++;
        IceAddress from;
        if (!ice_address_from_sockaddr(reinterpret_cast<sockaddr*>(&source), source_size, &from)) {
            LOG_DEBUG("UDP: datagram from address family %d dropped", int(source.ss_family));
            continue;
        }
        dispatch(mux, &from, mux->buffer, size_t(received));
    }
    return count;
}

bool udpmux_watch(UdpMux* mux) {
    // A closed or already-watched mux reports the current state without a second registration.
    if (mux->fd < 0 || mux->watched) {
        return mux->watched;
    }
    mux->watched = loop_watch(mux->fd, EPOLLIN, &mux->target);
    return mux->watched;
}

// For use without the event loop: waits up to timeout_ms as poll does (negative waits
// indefinitely), then drains one batch. Returns 0 on timeout or poll failure.
int udpmux_pump(UdpMux* mux, int timeout_ms) {
    if (mux->fd < 0) {
        return 0;
    }
    pollfd entry = {mux->fd, POLLIN, 0};
    int ready = poll(&entry, 1, timeout_ms);
    if (ready < 0) {
        // A signal interrupting the wait is ordinary, so it isn't logged.
        if (errno != EINTR) {
            LOG_WARNING("UDP: poll failed: %s", strerror(errno));
        }
        return 0;
    }
    return ready > 0 ? udpmux_read(mux) : 0;
}
