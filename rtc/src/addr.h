// Transport addresses as the ICE agent, the UDP mux and the peer connection
// use them: comparing, converting to and from socket addresses and text,
// and this machine's host addresses.
#pragma once

#include "stun.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// A transport address; IPv4-mapped IPv6 addresses are always stored as
// IPv4 (family 4).
using IceAddress = StunAddress;

// The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
inline constexpr uint8_t V4_MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool ice_address_equal(const IceAddress* a, const IceAddress* b);
// From a socket address; an IPv4-mapped IPv6 address becomes IPv4. False
// for other families.
bool ice_address_from_sockaddr(const sockaddr* address, socklen_t size, IceAddress* out);
// To a socket address of the given family (AF_INET or AF_INET6; an IPv4
// address goes to an AF_INET6 socket as an IPv4-mapped address). Returns
// the size, or 0 when it can't be expressed in that family.
socklen_t ice_address_to_sockaddr(const IceAddress* address, int family, sockaddr_storage* out);
// "a.b.c.d:port" or "[v6]:port", for log lines.
void ice_address_format(const IceAddress* address, char* out, size_t out_size);
// Parses a numeric IPv4 or IPv6 address text; false if it isn't one.
bool ice_address_parse(const char* text, uint16_t port, IceAddress* out);
// 127.0.0.0/8 or ::1.
bool address_is_loopback(const IceAddress* address);
// 0.0.0.0 or ::, whatever the port.
bool address_is_unspecified(const IceAddress* address);

// This machine's IPv4 addresses on interfaces that are up, with local
// preferences: 65535 for the first non-loopback one, one less for each
// next, and 0 for loopback, so two peers on one machine can still pair over
// 127.0.0.1 while real interfaces win. Returns how many were written (at
// most max), or -1 when getifaddrs fails (logged).
int ice_host_addresses(uint16_t port, IceAddress* out, uint16_t* local_preferences, int max);
