// A loopback port that is free right now, for tests that give a server a
// fixed port of their own (a shared ICE port, a WebSocket port) and may
// close and bind it again later.
//
// The port is picked below the kernel's ephemeral range: a port from that
// range (what binding port 0 hands out) can be taken by any socket that
// another test in a parallel run binds to port 0 or connects from, in the
// gap before this test binds it again; a port below it only by another test
// that picked the same one.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>

inline uint16_t free_port_ephemeral_low() {
    unsigned low = 32768, high = 60999;  // Linux's defaults
    if (FILE* file = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(file, "%u %u", &low, &high) != 2) low = 32768;
        fclose(file);
    }
    return static_cast<uint16_t>(low);
}

inline bool free_port_probe(int type, uint16_t port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return free;
}

// TCP unless type says otherwise; 0 when no free port was found.
inline uint16_t free_port(int type = SOCK_STREAM) {
    constexpr unsigned LOWEST = 10000;
    unsigned below = free_port_ephemeral_low();
    if (below <= LOWEST + 1000) below = 65536;  // an odd range: any unprivileged port then
    thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<unsigned> ports(LOWEST, below - 1);
    for (int attempt = 0; attempt < 200; attempt++) {
        uint16_t port = static_cast<uint16_t>(ports(pick));
        if (free_port_probe(type, port)) return port;
    }
    return 0;
}
