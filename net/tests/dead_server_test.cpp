// A game server that dies or freezes in the middle of a match: the server
// side of this layer runs in a child process that is killed (SIGKILL) or
// stopped (SIGSTOP) while the client sends its 30 Hz inputs. The client's
// link must report NET_EVENT_DISCONNECTED within seconds, once, with the
// link released, so that the front end can fall back and try again.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "net_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The server in a child process of its own: started before this process
// touches the library, so the fork copies no library threads. Its
// WebSocket port comes back through a pipe.
struct ServerChild {
    pid_t pid = -1;

    uint16_t start() {
        int fds[2];
        if (pipe(fds) != 0) return 0;
        pid = fork();
        if (pid < 0) return 0;
        if (pid == 0) {
            close(fds[0]);
            serve(fds[1]);
        }
        close(fds[1]);
        uint16_t port = 0;
        ssize_t n = read(fds[0], &port, sizeof port);
        close(fds[0]);
        return n == sizeof port ? port : 0;
    }

    // The child: the server side polled as a game server would, with every
    // message on "fast" sent back; it never ends by itself.
    [[noreturn]] static void serve(int out) {
        HostConfig config = {0, free_udp_port(), nullptr, nullptr};
        uint16_t port = 0;
        if (config.ice_port != 0 && net_host_start(&config)) {
            port = static_cast<uint16_t>(rtcGetWebSocketServerPort(net_host_context.ws_server));
        }
        if (write(out, &port, sizeof port) != sizeof port || port == 0) _exit(1);
        close(out);
        for (;;) {
            NetEvent event;
            while (net_host_poll(&event)) {
                if (event.kind == NET_EVENT_MESSAGE && event.channel == CHANNEL_FAST) {
                    net_host_send(event.peer, CHANNEL_FAST, event.data, event.length);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    ~ServerChild() { stop(); }
};

struct DeadServerTest : ::testing::TestWithParam<int> {
    ServerChild server;

    void TearDown() override {
        net_disconnect();
        drain(&net_client_context);
        server.stop();
    }
};

TEST_P(DeadServerTest, TheClientReportsTheLinkLostOnceAndReleasesIt) {
    uint16_t port = server.start();
    ASSERT_GT(port, 0) << "the server process did not start";
    ASSERT_TRUE(net_connect(local_url(port).c_str()));

    NetEvent event;
    bool connected = false;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!connected && Clock::now() < deadline) {
        while (!connected && net_poll(&event)) {
            ASSERT_NE(event.kind, NET_EVENT_DISCONNECTED) << "lost before it was connected";
            connected = event.kind == NET_EVENT_CONNECTED;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(connected);

    // A second of inputs, the signal, and inputs on (as the game sends them
    // until it learns of the loss) until the link is reported lost.
    const uint8_t input[] = {2, 0, 1, 0, 0, 0, 0};
    Clock::time_point start = Clock::now();
    Clock::time_point signalled{};
    int echoes = 0;
    int lost = 0;
    for (int tick = 1; lost == 0; tick++) {
        net_send(CHANNEL_FAST, input, sizeof input);
        if (tick == 30) {
            ASSERT_EQ(kill(server.pid, GetParam()), 0);
            signalled = Clock::now();
        }
        while (net_poll(&event)) {
            if (event.kind == NET_EVENT_MESSAGE) echoes += tick <= 30 ? 1 : 0;
            if (event.kind == NET_EVENT_DISCONNECTED) lost++;
        }
        ASSERT_LT(tick, 30 + 20 * 30) << "the loss was not reported within 20 s";
        std::this_thread::sleep_until(start + std::chrono::milliseconds(tick * 1000 / 30));
    }
    double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
    EXPECT_GT(echoes, 0) << "the link carried nothing before the signal";

    // Reported once; the link is released, so nothing more can be sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    while (net_poll(&event)) lost += event.kind == NET_EVENT_DISCONNECTED ? 1 : 0;
    EXPECT_EQ(lost, 1);
    EXPECT_FALSE(net_send(CHANNEL_FAST, input, sizeof input));
    printf("server %s: the client reported the link lost %.2f s after the signal\n",
           GetParam() == SIGKILL ? "killed" : "frozen", seconds);
}

INSTANTIATE_TEST_SUITE_P(KilledOrFrozen, DeadServerTest, ::testing::Values(SIGKILL, SIGSTOP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGKILL ? "Killed" : "Frozen");
                         });

}  // namespace
