// Channels that the server opens on a link of its own accord: the client
// files each one over its reliable or fast channel, and the link's teardown
// at either end must still release every library object the link made,
// link after link, or the library's object table fills up.
#include <chrono>
#include <string>
#include <thread>

#include "net_test_support.h"
#include "registry.h"

namespace {

// As many as the library lets a remote keep open on one connection.
constexpr int EXTRA_CHANNELS = 16;
constexpr int CYCLES = 300;

using Clock = std::chrono::steady_clock;

struct Seen {
    int connected = 0;
    int disconnected = 0;
};

// Polls both ends, counting their connected and disconnected events, until
// `done` holds or a generous deadline passes.
template <typename Done>
bool poll_both_until(Seen* client, Seen* host, Done done) {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    NetEvent event;
    for (;;) {
        while (net_poll(&event)) {
            if (event.kind == NET_EVENT_CONNECTED) client->connected += 1;
            if (event.kind == NET_EVENT_DISCONNECTED) client->disconnected += 1;
        }
        while (net_host_poll(&event)) {
            if (event.kind == NET_EVENT_CONNECTED) host->connected += 1;
            if (event.kind == NET_EVENT_DISCONNECTED) host->disconnected += 1;
        }
        if (done()) return true;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int displaced_channels(NetContext* context, int32_t slot) {
    pthread_mutex_lock(&context->peer_lock);
    int count = 0;
    for (const PeerRef* ref = context->peers[slot].displaced; ref; ref = ref->next_displaced) count += 1;
    pthread_mutex_unlock(&context->peer_lock);
    return count;
}

struct RemoteChannelsTest : ClientAndHostTest {
    // The server's own channels on the link in slot 0, half of them labelled
    // "reliable" and half "fast"; the server keeps no id of them, so only the
    // deletion of its peer connection can release them.
    static void host_opens_extra_channels() {
        pthread_mutex_lock(&net_host_context.peer_lock);
        int32_t pc = net_host_context.peers[0].pc;
        pthread_mutex_unlock(&net_host_context.peer_lock);
        for (int i = 0; i < EXTRA_CHANNELS; ++i) {
            std::string label = (i % 2 == 0 ? "reliable" : "fast");
            ASSERT_GE(rtcCreateDataChannel(pc, label.c_str()), 0) << "channel " << i;
        }
    }
};

TEST_F(RemoteChannelsTest, KickedLinksWithServerChannelsLeaveNoLibraryObjectBehind) {
    // The server's links share one UDP port, given up whenever the last of
    // them goes; a connection of the server's own that stays keeps it bound,
    // so that no other program on the machine can take it between cycles.
    int32_t keeper = rtcCreatePeerConnection(&net_host_context.pc_config);
    ASSERT_GE(keeper, 0);
    size_t baseline = registry_live_count();
    Clock::time_point start = Clock::now();
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        Seen client;
        Seen host;
        ASSERT_TRUE(net_connect(local_url(ws_port).c_str()));
        ASSERT_TRUE(
            poll_both_until(&client, &host, [&] { return client.connected == 1 && host.connected == 1; }));
        ASSERT_NO_FATAL_FAILURE(host_opens_extra_channels());
        // The client's own two stay the link's channels; each of the
        // server's is refused and kept aside until the link goes.
        ASSERT_TRUE(poll_both_until(
            &client, &host, [&] { return displaced_channels(&net_client_context, 0) == EXTRA_CHANNELS; }))
            << displaced_channels(&net_client_context, 0) << " displaced";
        EXPECT_GT(registry_live_count(), baseline + 2 * EXTRA_CHANNELS);

        net_host_kick(0);
        ASSERT_TRUE(poll_both_until(&client, &host,
                                    [&] { return client.disconnected == 1 && host.disconnected == 1; }));
        EXPECT_EQ(client.connected, 1);
        EXPECT_EQ(host.connected, 1);
        // Both ends have polled their disconnect, and a teardown deletes
        // before the poll returns.
        ASSERT_EQ(registry_live_count(), baseline);
    }
    EXPECT_EQ(rtcDeletePeerConnection(keeper), 0);
    printf("%d connect/kick cycles with %d server channels each in %.1f s; %zu library objects before and "
           "after\n",
           CYCLES, EXTRA_CHANNELS, std::chrono::duration<double>(Clock::now() - start).count(), baseline);
}

}  // namespace
