// A TCP connection to a loopback port from a chosen loopback source address,
// for tests and tools that play several hosts at once: the kernel routes
// all of 127/8 to loopback, so 127.0.0.2 is another address on the same
// machine.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// The socket, or -1. A non-blocking one may still be connecting.
inline int connect_from(const char* source, uint16_t port, bool blocking = true) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
         (blocking || errno != EINPROGRESS))) {
        close(fd);
        return -1;
    }
    return fd;
}
