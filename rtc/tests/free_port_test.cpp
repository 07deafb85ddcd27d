// The ports the tests take: each helper must keep its port from every other
// process for as long as it promises, or parallel runs clash again.
#include "rtc_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

class FreePort : public ::testing::Test {
protected:
    void SetUp() override { rtcInitLogger(RTC_LOG_NONE, nullptr); }
    void TearDown() override { rtcCleanup(); }
};

// The library binds every address, IPv6 and IPv4: a bind to the port on
// 127.0.0.1 or on every IPv4 address fails while it holds the port.
bool udp_port_taken(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    bool taken = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    close(fd);
    return taken && !free_port_probe(SOCK_DGRAM, port);
}

rtcConfiguration shared_port(uint16_t port) {
    rtcConfiguration config{};
    config.enableIceUdpMux = true;
    config.portRangeBegin = port;
    config.portRangeEnd = port;
    return config;
}

TEST_F(FreePort, TheSharedIcePortIsHeldFromThePickUntilCleanup) {
    uint16_t port = free_port_shared_ice();
    ASSERT_GT(port, 0);
    EXPECT_GE(port, 10000);
    EXPECT_LT(port, free_port_ephemeral_low()) << "a port the kernel may hand to any socket";
    EXPECT_TRUE(udp_port_taken(port)) << "the port is not held between the pick and the first link";

    // A server's connection on the port shares the held socket.
    rtcConfiguration config = shared_port(port);
    EXPECT_GT(rtcCreatePeerConnection(&config), 0);

    rtcCleanup();
    EXPECT_FALSE(udp_port_taken(port)) << "the port outlives the library";
}

// What free_port_shared_ice counts on to notice a clash: a shared port that
// another socket holds is refused at once, not at the first link.
TEST_F(FreePort, ASharedPortHeldElsewhereIsRefusedWhenTheConnectionIsMade) {
    int holder = free_port_bind(SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    uint16_t port = bound_port(holder);
    rtcConfiguration config = shared_port(port);
    EXPECT_LT(rtcCreatePeerConnection(&config), 0);
    close(holder);
    EXPECT_GT(rtcCreatePeerConnection(&config), 0) << "refused although the port was free";
}

TEST_F(FreePort, NothingListensOnARefusingPortWhileItIsHeld) {
    uint16_t port = 0;
    int fd = free_port_refusing(&port);
    ASSERT_GE(fd, 0);
    ASSERT_GT(port, 0);
    int listener = free_port_bind(SOCK_STREAM, port);
    EXPECT_LT(listener, 0) << "another socket could take the port and listen";
    if (listener >= 0) close(listener);
    int client = raw_connect(port);
    int error = errno;
    EXPECT_LT(client, 0);
    EXPECT_EQ(error, ECONNREFUSED);
    if (client >= 0) close(client);
    close(fd);
}

}  // namespace
