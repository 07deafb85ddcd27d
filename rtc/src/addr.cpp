/*
 * Converts transport addresses between IceAddress, socket addresses and numeric text, and lists
 * this machine's IPv4 host addresses. Every path into an IceAddress stores an IPv4-mapped IPv6
 * address as family 4, so the same host reached over an IPv4 or a dual-stack socket compares equal
 * in ice_address_equal. ice_address_to_sockaddr builds the mapped form again when an IPv4 address
 * must go to an AF_INET6 socket. ice_host_addresses builds each entry with
 * ice_address_from_sockaddr and uses ice_address_equal to drop repeats.
 */
#include "addr.h"

#include "log.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Family and port must match first; then only the first 4 bytes are compared for family 4, so
// bytes past them never affect the result.
bool ice_address_equal(const IceAddress* a, const IceAddress* b) {
    if (a->family != b->family || a->port != b->port) {
        return false;
    }
    return memcmp(a->address, b->address, a->family == 4 ? 4 : 16) == 0;
}

bool ice_address_from_sockaddr(const sockaddr* address, socklen_t size, IceAddress* out) {
    // Zeroing first leaves no stale bytes behind an IPv4 address, and leaves out cleared when the
    // function returns false.
    memset(out, 0, sizeof *out);
    // The size check ensures the whole sockaddr_in can be read before the cast.
    if (address->sa_family == AF_INET && size >= socklen_t(sizeof(sockaddr_in))) {
        const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(address);
        out->family = 4;
        out->port = ntohs(v4->sin_port);
        memcpy(out->address, &v4->sin_addr, 4);
        return true;
    }
    if (address->sa_family == AF_INET6 && size >= socklen_t(sizeof(sockaddr_in6))) {
        const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        out->port = ntohs(v6->sin6_port);
        const uint8_t* bytes = v6->sin6_addr.s6_addr;
        if (memcmp(bytes, V4_MAPPED_PREFIX, sizeof V4_MAPPED_PREFIX) == 0) {
            out->family = 4;
            memcpy(out->address, bytes + 12, 4);
        } else {
            out->family = 6;
            memcpy(out->address, bytes, 16);
        }
        return true;
    }
    return false;
}

socklen_t ice_address_to_sockaddr(const IceAddress* address, int family, sockaddr_storage* out) {
    memset(out, 0, sizeof *out);
    if (family == AF_INET) {
        // An IPv6 address has no AF_INET form, so 0 tells the caller it cannot be sent on that
        // socket.
        if (address->family != 4) {
            return 0;
        }
        sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(out);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(address->port);
        memcpy(&v4->sin_addr, address->address, 4);
        return sizeof(sockaddr_in);
    }
    if (family == AF_INET6) {
        sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(out);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(address->port);
        if (address->family == 4) {
            memcpy(v6->sin6_addr.s6_addr, V4_MAPPED_PREFIX, sizeof V4_MAPPED_PREFIX);
            memcpy(v6->sin6_addr.s6_addr + 12, address->address, 4);
        } else if (address->family == 6) {
            memcpy(v6->sin6_addr.s6_addr, address->address, 16);
        } else {
            return 0;
        }
        return sizeof(sockaddr_in6);
    }
    return 0;
}

void ice_address_format(const IceAddress* address, char* out, size_t out_size) {
    char text[INET6_ADDRSTRLEN] = "?";
    // Any family other than 4 is formatted as IPv6.
    int family = address->family == 4 ? AF_INET : AF_INET6;
    if (inet_ntop(family, address->address, text, sizeof text) == nullptr) {
        snprintf(text, sizeof text, "?");
    }
    if (address->family == 4) {
        snprintf(out, out_size, "%s:%u", text, unsigned(address->port));
    } else {
        // The brackets keep the port's colon apart from the address's own, as in
        // "[2001:db8::1]:443".
        snprintf(out, out_size, "[%s]:%u", text, unsigned(address->port));
    }
}

bool ice_address_parse(const char* text, uint16_t port, IceAddress* out) {
    memset(out, 0, sizeof *out);
    out->port = port;
    if (inet_pton(AF_INET, text, out->address) == 1) {
        out->family = 4;
        return true;
    }
    // IPv6 goes through a scratch buffer so a mapped address can be folded to family 4 like
    // ice_address_from_sockaddr does.
    uint8_t v6[16];
    if (inet_pton(AF_INET6, text, v6) == 1) {
        if (memcmp(v6, V4_MAPPED_PREFIX, sizeof V4_MAPPED_PREFIX) == 0) {
            out->family = 4;
            memcpy(out->address, v6 + 12, 4);
        } else {
            out->family = 6;
            memcpy(out->address, v6, 16);
        }
        return true;
    }
    return false;
}

bool address_is_loopback(const IceAddress* address) {
    if (address->family == 4) {
        return address->address[0] == 127;
    }
    // Every family other than 4 is checked against ::1.
    static const uint8_t V6_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return memcmp(address->address, V6_LOOPBACK, 16) == 0;
}

bool address_is_unspecified(const IceAddress* address) {
    static const uint8_t ZERO[16] = {};
    return memcmp(address->address, ZERO, address->family == 4 ? 4 : 16) == 0;
}

int ice_host_addresses(uint16_t port, IceAddress* out, uint16_t* local_preferences, int max) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        LOG_ERROR("ICE: getifaddrs failed: %s", strerror(errno));
        return -1;
    }
    int count = 0;
    // The first non-loopback address gets 65535 and each next one 1 less; the floor of 1 in the
    // decrement keeps 0 for loopback alone.
    uint16_t next_preference = 65535;
    // Real interfaces first, in the order the system lists them; loopback
    // last with the lowest preference.
    for (int pass = 0; pass < 2; pass++) {
        for (ifaddrs* entry = list; entry != nullptr && count < max; entry = entry->ifa_next) {
            // Only IPv4 entries on interfaces that are up are taken; IPv6 interface addresses are
            // skipped.
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
                (entry->ifa_flags & IFF_UP) == 0) {
                continue;
            }
            bool loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
            if (loopback != (pass == 1)) {
                continue;
            }
            IceAddress address;
            if (!ice_address_from_sockaddr(entry->ifa_addr, sizeof(sockaddr_in), &address)) {
                continue;
            }
            address.port = port;
            bool duplicate = false;
            // The same address listed on two interfaces is kept once; all entries share the
            // caller's port, so only the address decides.
            for (int i = 0; i < count; i++) {
                duplicate = duplicate || ice_address_equal(&out[i], &address);
            }
            if (duplicate) {
                continue;
            }
            out[count] = address;
            local_preferences[count] = loopback ? 0 : next_preference;
            if (!loopback && next_preference > 1) {
                next_preference--;
            }
            count++;
        }
    }
    // The list is freed before returning; out holds copies, not pointers into it.
    freeifaddrs(list);
    return count;
}
