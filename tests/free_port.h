// Ports for tests and tools on a machine that other test runs share, best
// way first:
// - a server that takes port 0 and reports the port it got (our WebSocket
//   server through rtcGetWebSocketServerPort, node's and openssl's servers
//   on their first line) needs nothing from here;
// - free_port_refusing: a TCP port nothing listens on, chosen by the kernel
//   and held by the caller, so no one can start listening there meanwhile;
// - free_port_shared_ice: the one UDP port a server's peer connections of
//   our library share (their configuration names it up front), bound at
//   once through a connection that never links and holds it until
//   rtcCleanup, with a fresh port wherever the bind clashes;
// - free_port: only picked, for a peer that binds the port itself later
//   and says when it can't; its caller starts again with a fresh one.
//
// Picked ports lie below the kernel's ephemeral range: a port from that
// range (what binding port 0 hands out) can be taken by any socket that
// another test in a parallel run binds to port 0 or connects from, in the
// gap before the port is bound for good; a port below it only by another
// test that picked the same one.
#pragma once

#include <rtc/rtc.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>

// Picks free_port probes before it gives up: each pick is held by another
// run only by chance, so 200 held ones in a row mean the range is used up.
constexpr int FREE_PORT_PICKS = 200;
// Fresh ports a helper tries after a clash (a pick that passed its probe
// and then could not be bound): each needs another run to bind that very
// port in the instant after the probe, so more than a few in a row mean the
// bind fails for another reason.
constexpr int FREE_PORT_CLASH_RETRIES = 5;

inline uint16_t free_port_ephemeral_low() {
    unsigned low = 32768, high = 60999;  // Linux's defaults
    if (FILE* file = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(file, "%u %u", &low, &high) != 2) low = 32768;
        fclose(file);
    }
    return static_cast<uint16_t>(low);
}

// A loopback socket of type bound to port (0: the kernel's choice), or -1.
inline int free_port_bind(int type, uint16_t port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool free_port_probe(int type, uint16_t port) {
    int fd = free_port_bind(type, port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// A port below the ephemeral range, free this instant: TCP unless type says
// otherwise; 0 when none was found.
inline uint16_t free_port(int type = SOCK_STREAM) {
    constexpr unsigned LOWEST = 10000;
    unsigned below = free_port_ephemeral_low();
    if (below <= LOWEST + 1000) below = 65536;  // an odd range: any unprivileged port then
    thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<unsigned> ports(LOWEST, below - 1);
    for (int attempt = 0; attempt < FREE_PORT_PICKS; attempt++) {
        uint16_t port = static_cast<uint16_t>(ports(pick));
        if (free_port_probe(type, port)) return port;
    }
    return 0;
}

// A TCP socket on 127.0.0.1, bound to a port of the kernel's choosing
// (*port) and not listening: a connection to it is refused for as long as
// the caller keeps the socket open. -1 on failure.
inline int free_port_refusing(uint16_t* port) {
    int fd = free_port_bind(SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// A UDP port for a server's peer connections of our library to share,
// already bound by the library: a peer connection on it that never links
// holds the socket (the library keeps a shared port's socket while any
// connection uses it) until rtcCleanup deletes it, so the port can't be
// taken between this call and the server's first link. 0 on failure.
inline uint16_t free_port_shared_ice() {
    for (int attempt = 0; attempt < FREE_PORT_CLASH_RETRIES; attempt++) {
        uint16_t port = free_port(SOCK_DGRAM);
        if (port == 0) return 0;
        rtcConfiguration config{};
        config.enableIceUdpMux = true;
        config.portRangeBegin = port;
        config.portRangeEnd = port;
        if (rtcCreatePeerConnection(&config) > 0) return port;
        // Another run bound it since the probe: a fresh one.
    }
    return 0;
}
