// The client link against the server side of the same layer over loopback:
// signaling, both data channels, messages each way on the channel they were
// sent on, and the loss of the link reported to the other end when either
// end closes it.

#include <poll.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/host_internal.h"
#include "net_test_support.h"
#include "tests/connect_from.h"

namespace {

struct Received {
    int32_t kind;
    int32_t peer;
    int32_t channel;
    std::string bytes;
};

// Polls one side until `done` holds for what it has received, with a
// generous deadline; the other side is polled too so that its link goes on.
template <typename Done>
bool poll_until(std::vector<Received>* client, std::vector<Received>* host, Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    NetEvent event;
    for (;;) {
        while (net_poll(&event)) {
            client->push_back(
                {event.kind, event.peer, event.channel,
                 std::string(reinterpret_cast<const char*>(event.data), static_cast<size_t>(event.length))});
        }
        while (net_host_poll(&event)) {
            host->push_back(
                {event.kind, event.peer, event.channel,
                 std::string(reinterpret_cast<const char*>(event.data), static_cast<size_t>(event.length))});
        }
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool has_kind(const std::vector<Received>& events, int32_t kind) {
    for (const Received& event : events) {
        if (event.kind == kind) return true;
    }
    return false;
}

std::vector<Received> messages(const std::vector<Received>& events) {
    std::vector<Received> found;
    for (const Received& event : events) {
        if (event.kind == NET_EVENT_MESSAGE) found.push_back(event);
    }
    return found;
}

struct LoopbackTest : ClientAndHostTest {
    std::vector<Received> client_events;
    std::vector<Received> host_events;

    // Connects the client and waits until both ends report the link connected.
    void connect_both() {
        client_events.clear();
        host_events.clear();
        ASSERT_TRUE(net_connect(local_url(ws_port).c_str()));
        ASSERT_TRUE(poll_until(&client_events, &host_events, [&] {
            return has_kind(client_events, NET_EVENT_CONNECTED) && has_kind(host_events, NET_EVENT_CONNECTED);
        }));
        ASSERT_EQ(host_events.back().kind, NET_EVENT_CONNECTED);
        EXPECT_EQ(host_events.back().peer, 0);  // the first client takes the lowest slot
        EXPECT_EQ(client_events.back().peer, 0);
    }
};

TEST_F(LoopbackTest, MessagesTravelBothWaysOnTheChannelTheyWereSentOn) {
    connect_both();
    struct Case {
        int32_t channel;
        std::string bytes;
    };
    const Case cases[] = {
        {CHANNEL_RELIABLE, std::string("\x01hello", 6)},
        {CHANNEL_FAST, std::string("\x02\x00\x07", 3)},
        {CHANNEL_RELIABLE, std::string(1000, '\x41')},
    };
    for (const Case& c : cases) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
        int32_t length = static_cast<int32_t>(c.bytes.size());
        EXPECT_TRUE(net_send(c.channel, bytes, length));
        EXPECT_TRUE(net_host_send(0, c.channel, bytes, length));
    }
    size_t count = sizeof(cases) / sizeof(cases[0]);
    ASSERT_TRUE(poll_until(&client_events, &host_events, [&] {
        return messages(client_events).size() >= count && messages(host_events).size() >= count;
    }));
    // The fast channel is unordered: match each message by its bytes.
    for (const std::vector<Received>* side : {&client_events, &host_events}) {
        std::vector<Received> got = messages(*side);
        ASSERT_EQ(got.size(), count);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.bytes.substr(0, 8));
            int matches = 0;
            for (const Received& event : got) {
                if (event.bytes == c.bytes) {
                    ++matches;
                    EXPECT_EQ(event.channel, c.channel);
                    EXPECT_EQ(event.peer, 0);
                }
            }
            EXPECT_EQ(matches, 1);
        }
    }
}

TEST_F(LoopbackTest, EitherEndClosingTheLinkIsReportedAtTheOther) {
    struct Case {
        const char* name;
        bool host_ends;
    };
    const Case cases[] = {{"client disconnects", false}, {"host kicks", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect_both();
        int32_t host_generation = read_slot(&net_host_context, 0).generation;
        int32_t client_generation = read_slot(&net_client_context, 0).generation;
        if (c.host_ends) {
            net_host_kick(0);
        } else {
            net_disconnect();
        }
        ASSERT_TRUE(poll_until(&client_events, &host_events, [&] {
            return has_kind(host_events, NET_EVENT_DISCONNECTED) &&
                   (!c.host_ends || has_kind(client_events, NET_EVENT_DISCONNECTED));
        }));
        EXPECT_FALSE(net_send(CHANNEL_RELIABLE, reinterpret_cast<const uint8_t*>("x"), 1));
        EXPECT_FALSE(net_host_send(0, CHANNEL_RELIABLE, reinterpret_cast<const uint8_t*>("x"), 1));
        // Both slots are free again, each with its generation raised once.
        PeerSlot host_slot = read_slot(&net_host_context, 0);
        PeerSlot client_slot = read_slot(&net_client_context, 0);
        EXPECT_EQ(host_slot.in_use, 0);
        EXPECT_EQ(host_slot.generation, host_generation + 1);
        EXPECT_EQ(client_slot.in_use, 0);
        EXPECT_EQ(client_slot.generation, client_generation + 1);
    }
}

// The server sends faster than the game polls, over the real library: the
// client queues the first messages sent, in order, up to its link's budget;
// then the link ends with exactly one disconnect behind them, nothing more
// is queued, and the server loses the link once the client has let it go.
TEST(LoopbackFlood, AClientThatDoesNotPollLosesItsLinkAtItsBudget) {
    int ws_port = 0;
    ASSERT_NO_FATAL_FAILURE(start_test_host(&ws_port));
    std::vector<Received> client_events;
    std::vector<Received> host_events;
    ASSERT_TRUE(net_connect(local_url(ws_port).c_str()));
    ASSERT_TRUE(poll_until(&client_events, &host_events, [&] {
        return has_kind(client_events, NET_EVENT_CONNECTED) && has_kind(host_events, NET_EVENT_CONNECTED);
    }));

    // From here nobody polls the client. The library ends a link whose
    // channel has 1024 messages waiting for their callback, so the sender
    // keeps fewer than that on their way to the client's queue: what ends
    // the link is the queue's budget, however slowly callbacks run.
    constexpr int32_t IN_FLIGHT = 256;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int32_t sent = 0;
    while (!read_slot(&net_client_context, 0).closed && std::chrono::steady_clock::now() < deadline) {
        pthread_mutex_lock(&net_client_context.queue_lock);
        int32_t queued = net_client_context.count;
        pthread_mutex_unlock(&net_client_context.queue_lock);
        char text[24];
        int length = snprintf(text, sizeof(text), "%08d", sent);
        if (sent - queued < IN_FLIGHT &&
            net_host_send(0, CHANNEL_RELIABLE, reinterpret_cast<const uint8_t*>(text), length)) {
            ++sent;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_EQ(read_slot(&net_client_context, 0).closed, 1) << sent << " messages sent";
    EXPECT_GT(sent, LINK_QUEUED_MESSAGES);
    // Whatever still arrives is dropped, not queued.
    for (int i = 0; i < IN_FLIGHT; ++i) {
        net_host_send(0, CHANNEL_RELIABLE, reinterpret_cast<const uint8_t*>("late"), 4);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_mutex_lock(&net_client_context.queue_lock);
    int32_t queued = net_client_context.count;
    pthread_mutex_unlock(&net_client_context.queue_lock);
    EXPECT_EQ(queued, LINK_QUEUED_MESSAGES + 1);

    client_events.clear();
    NetEvent event;
    while (net_poll(&event)) {
        client_events.push_back(
            {event.kind, event.peer, event.channel,
             std::string(reinterpret_cast<const char*>(event.data), static_cast<size_t>(event.length))});
    }
    ASSERT_EQ(client_events.size(), static_cast<size_t>(LINK_QUEUED_MESSAGES) + 1);
    EXPECT_EQ(client_events.back().kind, NET_EVENT_DISCONNECTED);
    std::vector<Received> got = messages(client_events);
    ASSERT_EQ(got.size(), static_cast<size_t>(LINK_QUEUED_MESSAGES));
    for (size_t i = 0; i < got.size(); ++i) {
        char text[24];
        snprintf(text, sizeof(text), "%08zu", i);
        ASSERT_EQ(got[i].bytes, text);
    }
    EXPECT_EQ(read_slot(&net_client_context, 0).in_use, 0);

    ASSERT_TRUE(poll_until(&client_events, &host_events,
                           [&] { return has_kind(host_events, NET_EVENT_DISCONNECTED); }));
    net_disconnect();
    net_host_stop();
    drain(&net_client_context);
    drain(&net_host_context);
}

// An upgraded WebSocket from another loopback address (the kernel routes
// all of 127/8 to loopback) that never sends anything more; -1 on failure.
int unfinished_socket_from(const char* source, int port) {
    int fd = connect_from(source, static_cast<uint16_t>(port));
    if (fd < 0) return -1;
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// What the server sends on fd until it hangs up, until `until` (when given)
// shows up in it, or until 15 s pass.
std::string read_from(int fd, const char* until = nullptr) {
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while ((!until || received.find(until) == std::string::npos) &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received.append(chunk, static_cast<size_t>(n));
    }
    return received;
}

std::string read_to_end(int fd) { return read_from(fd); }
// Up to the end of the server's HTTP answer.
std::string read_head(int fd) { return read_from(fd, "\r\n\r\n"); }

uint64_t frozen_clock() { return 1; }

// The server side's clock stands still, so that no link reaches its
// deadline however slowly a loaded machine runs the test. Set before the
// server starts and put back after it has stopped, while no library thread
// runs.
struct LoopbackFrozenClockTest : LoopbackTest {
    uint64_t (*real_clock)() = net_host_clock_ms;
    void SetUp() override {
        net_host_clock_ms = frozen_clock;
        LoopbackTest::SetUp();
    }
    void TearDown() override {
        LoopbackTest::TearDown();
        net_host_clock_ms = real_clock;
    }
};

// Every slot held by upgraded sockets of one address that never offer, and
// that address opens a new one for each the server drops: sockets that only
// upgrade take no slot from anybody, while the game's client from another
// address gets in, into the slot of the first of them (all taken at one
// clock reading: the lowest slot goes first), and keeps it against every
// socket the address opens again.
TEST_F(LoopbackFrozenClockTest, UnfinishedLinksOfOneAddressCannotKeepAnotherOut) {
    std::vector<int> hoarders;
    for (int32_t i = 0; i < MAX_PEERS; ++i) {
        int fd = unfinished_socket_from("127.0.0.2", ws_port);
        ASSERT_GE(fd, 0);
        hoarders.push_back(fd);
        ASSERT_TRUE(
            wait_for_slots(&net_host_context, [&](const PeerSlot* peers) { return peers[i].in_use != 0; }));
    }
    int32_t first_generation = read_slot(&net_host_context, 0).generation;
    // Before the client: a newcomer that never offers is held, and makes no room.
    hoarders.push_back(unfinished_socket_from("127.0.0.2", ws_port));
    ASSERT_GE(hoarders.back(), 0);

    connect_both();  // the client's link is reported connected in slot 0
    std::string dropped = read_to_end(hoarders[0]);
    EXPECT_NE(dropped.find("HTTP/1.1 101"), std::string::npos);
    EXPECT_EQ(dropped.find("full"), std::string::npos);
    close(hoarders[0]);
    EXPECT_EQ(read_slot(&net_host_context, 0).generation, first_generation + 1);
    for (int32_t i = 1; i < MAX_PEERS; ++i) {
        EXPECT_EQ(read_slot(&net_host_context, i).generation, first_generation) << i;
        EXPECT_EQ(read_slot(&net_host_context, i).in_use, 1) << i;
    }

    // The address opens again, and again: each one is held, none gets in.
    constexpr int REOPENED = 8;
    for (int i = 0; i < REOPENED; ++i) {
        hoarders.push_back(unfinished_socket_from("127.0.0.2", ws_port));
        ASSERT_GE(hoarders.back(), 0);
        EXPECT_NE(read_head(hoarders.back()).find("HTTP/1.1 101"), std::string::npos);
    }
    // The link carries a message each way after them, and nothing ends it.
    const uint8_t ping[] = {7};
    ASSERT_TRUE(net_send(CHANNEL_RELIABLE, ping, 1));
    ASSERT_TRUE(net_host_send(0, CHANNEL_RELIABLE, ping, 1));
    ASSERT_TRUE(poll_until(&client_events, &host_events, [&] {
        return messages(client_events).size() == 1 && messages(host_events).size() == 1;
    }));
    EXPECT_FALSE(has_kind(host_events, NET_EVENT_DISCONNECTED));
    EXPECT_FALSE(has_kind(client_events, NET_EVENT_DISCONNECTED));
    PeerSlot client_slot = read_slot(&net_host_context, 0);
    EXPECT_EQ(client_slot.generation, first_generation + 1);
    EXPECT_EQ(client_slot.connected, 1);
    for (int fd : hoarders) close(fd);
}

}  // namespace
