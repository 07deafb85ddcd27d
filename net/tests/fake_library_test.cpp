// The layer's use of peer connections and data channels, against the
// scripted library of fake_library.h: what is created, with which settings
// and records, which signaling reaches the peer connection, and the order
// in which a link's objects are deleted.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "failing_alloc.h"
#include "fake_library.h"
#include "net/host_internal.h"
#include "net_test_support.h"

namespace {

using Calls = std::vector<std::string>;

FakeObject& object(int id) { return fake.objects.at(id); }
void fire_open(int id) { object(id).on_open(id, object(id).user); }
void fire_closed(int id) { object(id).on_closed(id, object(id).user); }
void fire_text(int id, const char* text) {
    object(id).on_message(id, text, -static_cast<int>(strlen(text)) - 1, object(id).user);
}
// A text message of the given bytes, as the library hands it over: size
// -(length + 1), a zero byte after the text, and any zero bytes inside kept.
void fire_text_bytes(int id, const std::string& bytes) {
    object(id).on_message(id, bytes.c_str(), -static_cast<int>(bytes.size()) - 1, object(id).user);
}
void fire_binary(int id, const std::string& bytes) {
    object(id).on_message(id, bytes.data(), static_cast<int>(bytes.size()), object(id).user);
}
// A channel that the remote side opened: it starts with the peer
// connection's record, as the library hands it over.
int fire_remote_channel(int pc, const char* label) {
    int dc = fake.next_id++;
    fake.objects[dc].kind = "dc";
    fake.objects[dc].label = label;
    fake.objects[dc].user = object(pc).user;
    object(pc).on_channel(pc, dc, object(pc).user);
    return dc;
}

std::vector<int32_t> poll_all(bool host, std::vector<int32_t>* peers = nullptr) {
    std::vector<int32_t> kinds;
    NetEvent event;
    while (host ? net_host_poll(&event) : net_poll(&event)) {
        kinds.push_back(event.kind);
        if (peers) peers->push_back(event.peer);
    }
    return kinds;
}

struct FakeLibraryTest : ::testing::Test {
    void SetUp() override {
        net_disconnect();
        if (net_host_context.ws_server >= 0) net_host_stop();
        drain(&net_client_context);
        drain(&net_host_context);
        fake_reset();
    }
    void TearDown() override { SetUp(); }

    // net_connect with the ids it is expected to take: ws 1, pc 2.
    void connect() {
        ASSERT_TRUE(net_connect("ws://server.test/ws"));
        ASSERT_EQ(fake_last_id_of("ws"), 1);
        ASSERT_EQ(fake_last_id_of("pc"), 2);
        fake_take_calls();
    }
};

TEST_F(FakeLibraryTest, ConnectMakesTheSocketAndPeerConnectionWithTheirRecords) {
    ASSERT_TRUE(net_connect("ws://server.test/ws"));
    EXPECT_EQ(fake_take_calls(), (Calls{"create ws 1 ws://server.test/ws", "user 1", "on message 1",
                                        "on closed 1", "on error 1", "on open 1", "create pc 2", "user 2",
                                        "on description 2", "on candidate 2", "on state 2", "on channel 2"}));
    rtcConfiguration zero = {};
    EXPECT_EQ(memcmp(&fake.last_config, &zero, sizeof(zero)), 0);
    for (int id : {1, 2}) {
        auto* ref = static_cast<PeerRef*>(object(id).user);
        ASSERT_NE(ref, nullptr);
        EXPECT_EQ(ref->context, &net_client_context);
        EXPECT_EQ(ref->slot, 0);
        EXPECT_EQ(ref->generation, read_slot(&net_client_context, 0).generation);
    }
    EXPECT_NE(object(1).user, object(2).user);
}

TEST_F(FakeLibraryTest, OpenSocketCreatesBothChannelsOnce) {
    for (bool open_at_create : {false, true}) {
        SCOPED_TRACE(open_at_create ? "open when connect checks" : "open later");
        fake_reset();
        fake.open_at_create = open_at_create;
        ASSERT_TRUE(net_connect("ws://server.test/ws"));
        if (!open_at_create) {
            fake_take_calls();
            fire_open(1);
        }
        Calls calls = fake_take_calls();
        Calls channel_calls(calls.end() - 10, calls.end());
        EXPECT_EQ(channel_calls,
                  (Calls{"create dc 3 reliable", "user 3", "on open 3", "on closed 3", "on message 3",
                         "create dc 4 fast ex", "user 4", "on open 4", "on closed 4", "on message 4"}));
        const rtcReliability& reliability = fake.last_channel_init.reliability;
        EXPECT_TRUE(reliability.unordered);
        EXPECT_TRUE(reliability.unreliable);
        EXPECT_EQ(reliability.maxPacketLifeTime, 0u);
        EXPECT_EQ(reliability.maxRetransmits, 0u);
        EXPECT_EQ(fake.last_channel_init.protocol, nullptr);
        EXPECT_FALSE(fake.last_channel_init.negotiated);
        EXPECT_FALSE(fake.last_channel_init.manualStream);
        fire_open(1);  // the library's own open callback after all
        EXPECT_EQ(fake_take_calls(), Calls{});
        net_disconnect();
    }
}

TEST_F(FakeLibraryTest, AnswerAndCandidatesReachThePeerConnection) {
    connect();
    fire_text(1, "answer\nv=0\r\n");
    fire_text(1, "candidate data\ncandidate:1 1 UDP 1 10.0.0.9 5000 typ host");
    fire_text(1, "candidate \n");
    fire_text(1, "offer\nv=0\r\n");
    fire_text(1, "ping");
    fire_binary(1, "answer\nv=1\r\n");
    EXPECT_EQ(fake_take_calls(),
              (Calls{"remote 2 answer v=0\r\n", "candidate 2 data candidate:1 1 UDP 1 10.0.0.9 5000 typ host",
                     "candidate 2 0 ", "send 1 text pong"}));
}

// Only the text "ping" itself is answered; a longer text that merely starts
// with it (a zero byte inside included) or a binary "ping" is not.
TEST_F(FakeLibraryTest, OnlyTheExactPingTextIsAnswered) {
    struct Case {
        const char* name;
        std::string bytes;
        bool text;
        bool answered;
    };
    const Case cases[] = {
        {"ping", "ping", true, true},
        {"zero byte and more", std::string("ping\0x", 6), true, false},
        {"trailing zero byte", std::string("ping\0", 5), true, false},
        {"longer word", "pings", true, false},
        {"shorter word", "pin", true, false},
        {"line feed after", "ping\n", true, false},
        {"binary", "ping", false, false},
    };
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text) {
            fire_text_bytes(1, c.bytes);
        } else {
            fire_binary(1, c.bytes);
        }
        EXPECT_EQ(fake_take_calls(), c.answered ? Calls{"send 1 text pong"} : Calls{});
    }
}

// The self-test counts only the exact text "pong" as the server's answer.
TEST(SelfTestMessage, OnlyTheExactPongTextPasses) {
    struct Case {
        const char* name;
        std::string bytes;
        int size;
        int32_t result;
    };
    const Case cases[] = {
        {"pong", "pong", -5, 1},         {"zero byte and more", std::string("pong\0x", 6), -7, 0},
        {"longer word", "pongs", -6, 0}, {"shorter word", "pon", -4, 0},
        {"binary", "pong", 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        selftest_result.store(0);
        selftest_on_message(-1, c.bytes.c_str(), c.size, nullptr);
        EXPECT_EQ(selftest_result.load(), c.result);
    }
    selftest_result.store(0);
}

TEST_F(FakeLibraryTest, WithoutAPeerConnectionAnswersAndCandidatesAreIgnored) {
    fake.fail_peer_connections = true;
    ASSERT_TRUE(net_connect("ws://server.test/ws"));
    EXPECT_LT(read_slot(&net_client_context, 0).pc, 0);
    fake_take_calls();
    fire_text(1, "answer\nv=0\r\n");
    fire_text(1, "candidate 0\ncandidate:1 1 UDP 1 10.0.0.9 5000 typ host");
    // Nor does the client take an offer to make a peer connection of its own.
    fire_text(1, "offer\nv=0\r\na=mid:data\r\n");
    EXPECT_EQ(fake_take_calls(), Calls{});
    EXPECT_STREQ(read_slot(&net_client_context, 0).mid, "");
    EXPECT_EQ(poll_all(false), std::vector<int32_t>{});
}

TEST_F(FakeLibraryTest, ClientLinkLifeEndsWithItsObjectsDeletedInOrder) {
    connect();
    fire_open(1);
    fire_text(1, "answer\nv=0\r\n");
    fire_open(4);
    fire_binary(3, std::string("\x40\x02", 2));
    fire_open(3);
    fake_take_calls();
    const uint8_t input[] = {2, 0, 1};
    EXPECT_TRUE(net_send(CHANNEL_FAST, input, 3));
    EXPECT_TRUE(net_send(CHANNEL_RELIABLE, input, 1));
    EXPECT_EQ(fake_take_calls(),
              (Calls{"send 4 binary " + std::string("\x02\x00\x01", 3), "send 3 binary \x02"}));

    NetEvent event;
    ASSERT_TRUE(net_poll(&event));
    EXPECT_EQ(event.kind, NET_EVENT_MESSAGE);
    EXPECT_EQ(event.channel, CHANNEL_RELIABLE);
    ASSERT_TRUE(net_poll(&event));
    EXPECT_EQ(event.kind, NET_EVENT_CONNECTED);

    fire_closed(1);  // signaling may go once connected
    fire_closed(4);
    object(2).on_state(2, RTC_FAILED, object(2).user);
    EXPECT_EQ(poll_all(false), std::vector<int32_t>{NET_EVENT_DISCONNECTED});
    EXPECT_EQ(fake_take_calls(), (Calls{"delete dc 3", "delete dc 4", "delete pc 2", "delete ws 1"}));
    EXPECT_TRUE(fake.objects.empty());
}

TEST_F(FakeLibraryTest, DisconnectDeletesInOrderWithoutAnEvent) {
    connect();
    fire_open(1);
    fake_take_calls();
    net_disconnect();
    EXPECT_EQ(fake_take_calls(), (Calls{"delete dc 3", "delete dc 4", "delete pc 2", "delete ws 1"}));
    EXPECT_EQ(poll_all(false), std::vector<int32_t>{});
}

struct HostFake : FakeLibraryTest {
    int server = -1;
    void start(const HostConfig& config) {
        ASSERT_TRUE(net_host_start(&config));
        server = fake_last_id_of("server");
        fake_take_calls();
    }
    // A client socket arriving at the server from `address`; returns its id.
    int arrive(const char* address = "192.0.2.1:40000") {
        int ws = rtcCreateWebSocket("ws://client.test/");
        object(ws).remote_address = address;
        object(server).on_client(server, ws, object(server).user);
        return ws;
    }
    // An arrived link whose offer is in and whose remote channels are
    // there; both open when `connect` is set, only "reliable" otherwise.
    int arrive_and_negotiate(const char* address, bool connect) {
        int ws = arrive(address);
        fire_text(ws, "offer\nv=0\r\n");
        int pc = fake_last_id_of("pc");
        int reliable = fire_remote_channel(pc, "reliable");
        int fast = fire_remote_channel(pc, "fast");
        fire_open(reliable);
        if (connect) fire_open(fast);
        return ws;
    }
};

// The server side's deadlines run on this clock in these tests.
uint64_t fake_now_ms = 0;
uint64_t fake_clock() { return fake_now_ms; }

struct HostFakeClock : HostFake {
    void SetUp() override {
        HostFake::SetUp();
        fake_now_ms = 1000000;
        net_host_clock_ms = fake_clock;
    }
    void TearDown() override {
        HostFake::TearDown();
        net_host_clock_ms = real_clock;
    }
    uint64_t (*real_clock)() = net_host_clock_ms;
};

TEST_F(HostFake, OfferMakesThePeerConnectionWithTheHostSettings) {
    start(HostConfig{7000, 3478, "203.0.113.7", "stun:stun.test:3478"});
    int ws = arrive();
    fake_take_calls();
    fire_text(ws, "candidate 0\ncandidate:1 1 UDP 1 10.0.0.9 5000 typ host");  // before the offer
    EXPECT_EQ(fake_take_calls(), Calls{});
    fire_text(ws, "offer\nv=0\r\na=mid:data\r\n");
    int pc = fake_last_id_of("pc");
    std::string p = std::to_string(pc);
    EXPECT_EQ(fake_take_calls(),
              (Calls{"create pc " + p, "user " + p, "on description " + p, "on candidate " + p,
                     "on state " + p, "on channel " + p, "remote " + p + " offer v=0\r\na=mid:data\r\n"}));
    EXPECT_TRUE(fake.last_config.enableIceUdpMux);
    EXPECT_EQ(fake.last_config.portRangeBegin, 3478);
    EXPECT_EQ(fake.last_config.portRangeEnd, 3478);
    EXPECT_EQ(fake.last_ice_servers, Calls{"stun:stun.test:3478"});
    rtcConfiguration expected = fake.last_config;
    expected.enableIceUdpMux = false;
    expected.portRangeBegin = expected.portRangeEnd = 0;
    expected.iceServers = nullptr;
    expected.iceServersCount = 0;
    rtcConfiguration zero = {};
    EXPECT_EQ(memcmp(&expected, &zero, sizeof(zero)), 0);

    fire_text(ws, "offer\nv=0\r\na=mid:other\r\n");
    fire_text(ws, "answer\nv=0\r\n");
    fire_text(ws, "candidate data\ncandidate:1 1 UDP 1 10.0.0.9 5000 typ host");
    EXPECT_EQ(fake_take_calls(),
              Calls{"candidate " + p + " data candidate:1 1 UDP 1 10.0.0.9 5000 typ host"});
    EXPECT_STREQ(read_slot(&net_host_context, 0).mid, "data");

    object(pc).on_description(pc, "v=0\r\n", "answer", object(pc).user);
    EXPECT_EQ(fake_take_calls(),
              (Calls{"send " + std::to_string(ws) + " text answer\nv=0\r\n",
                     "send " + std::to_string(ws) +
                         " text candidate data\na=candidate:90 1 UDP 2130706431 203.0.113.7 3478 typ host"}));
}

// Offers and candidates from the network whose media ids are empty, overlong
// or unterminated: each id is cut to its field (31 characters) and the
// candidate line after the first line feed is passed on whole.
TEST_F(HostFake, MediaIdsFromTheNetworkStayInsideTheirFields) {
    start(HostConfig{7000, 0, nullptr, nullptr});
    struct Case {
        const char* name;
        std::string offer;
        const char* slot_mid;
        std::string candidate;
        std::string candidate_mid;
        std::string candidate_line;
    };
    const Case cases[] = {
        {"empty ids", "offer\na=mid:", "", "candidate \n\n\n", "0", "\n\n"},
        {"unterminated long ids", "offer\na=mid:" + std::string(100, 'm'), "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm",
         "candidate " + std::string(100, 'w') + "\nline", "wwwwwwwwwwwwwwwwwwwwwwwwwwwwwww", "line"},
        {"long lines around the ids", "offer\n" + std::string(20000, 'x') + "a=mid:q\r\n", "q",
         "candidate \t q \n" + std::string(20000, 'c'), "q", std::string(20000, 'c')},
    };
    int32_t slot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ws = arrive();
        fire_text(ws, c.offer.c_str());
        int pc = fake_last_id_of("pc");
        EXPECT_STREQ(read_slot(&net_host_context, slot).mid, c.slot_mid);
        fake_take_calls();
        fire_text(ws, c.candidate.c_str());
        EXPECT_EQ(fake_take_calls(),
                  Calls{"candidate " + std::to_string(pc) + " " + c.candidate_mid + " " + c.candidate_line});
        ++slot;
    }
}

TEST_F(HostFake, NoIceServerLeavesTheListOut) {
    for (const char* ice_server : {static_cast<const char*>(nullptr), ""}) {
        start(HostConfig{7000, 0, nullptr, ice_server});
        int ws = arrive();
        fire_text(ws, "offer\nv=0\r\n");
        EXPECT_EQ(fake.last_config.iceServersCount, 0);
        EXPECT_EQ(fake.last_config.iceServers, nullptr);
        net_host_stop();
    }
}

TEST_F(HostFake, IceServerUrlIsKeptTo255Characters) {
    std::string url = "stun:" + std::string(300, 's');
    start(HostConfig{7000, 0, nullptr, url.c_str()});
    int ws = arrive();
    fire_text(ws, "offer\nv=0\r\n");
    EXPECT_EQ(fake.last_ice_servers, Calls{url.substr(0, 255)});
}

TEST_F(HostFake, FailedPeerConnectionIsTriedAgainByTheNextOffer) {
    start(HostConfig{7000, 0, nullptr, nullptr});
    int ws = arrive();
    fake.fail_peer_connections = true;
    fire_text(ws, "offer\nv=0\r\n");
    fire_text(ws, "candidate 0\ncandidate:1 1 UDP 1 10.0.0.9 5000 typ host");
    Calls calls = fake_take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "create pc failed"), 1);
    for (const std::string& call : calls) EXPECT_NE(call.rfind("candidate", 0), 0u) << call;
    fake.fail_peer_connections = false;
    fire_text(ws, "offer\nv=0\r\n");
    EXPECT_GE(read_slot(&net_host_context, 0).pc, 0);
}

TEST_F(HostFake, RemoteChannelsConnectTheLinkAndCarryMessagesBothWays) {
    start(HostConfig{7000, 0, nullptr, nullptr});
    arrive();
    int ws = arrive();  // slot 1
    fire_text(ws, "offer\nv=0\r\n");
    int pc = fake_last_id_of("pc");
    int fast = fire_remote_channel(pc, "fast");
    int reliable = fire_remote_channel(pc, "reliable");
    PeerSlot slot = read_slot(&net_host_context, 1);
    EXPECT_EQ(slot.dc[CHANNEL_FAST], fast);
    EXPECT_EQ(slot.dc[CHANNEL_RELIABLE], reliable);
    EXPECT_NE(object(fast).user, object(pc).user);  // each channel has its own record
    fire_open(reliable);
    fire_open(fast);
    fire_binary(fast, "in");
    fire_text(reliable, "ignored");
    std::vector<int32_t> peers;
    EXPECT_EQ(poll_all(true, &peers), (std::vector<int32_t>{NET_EVENT_CONNECTED, NET_EVENT_MESSAGE}));
    EXPECT_EQ(peers, (std::vector<int32_t>{1, 1}));
    fake_take_calls();
    EXPECT_TRUE(net_host_send(1, CHANNEL_FAST, reinterpret_cast<const uint8_t*>("out"), 3));
    EXPECT_FALSE(net_host_send(0, CHANNEL_FAST, reinterpret_cast<const uint8_t*>("out"), 3));
    EXPECT_EQ(fake_take_calls(), Calls{"send " + std::to_string(fast) + " binary out"});

    net_host_kick(1);
    EXPECT_EQ(poll_all(true, &peers), std::vector<int32_t>{NET_EVENT_DISCONNECTED});
    EXPECT_EQ(fake_take_calls(),
              (Calls{"delete dc " + std::to_string(reliable), "delete dc " + std::to_string(fast),
                     "delete pc " + std::to_string(pc), "delete ws " + std::to_string(ws)}));
}

// A client may close its signaling socket as soon as its connection is up,
// and on a busy server that close can be handled before the client's
// channels open here: once the offer is in, only the peer connection and
// the channels end the link, so the link still connects exactly once.
TEST_F(HostFake, SignalingClosedOnceTheOfferIsInLeavesTheLinkToItsPeerConnection) {
    struct Case {
        const char* name;
        bool channels_open;
    };
    const Case cases[] = {{"channels open after the close", true}, {"the remote never comes", false}};
    start(HostConfig{7000, 0, nullptr, nullptr});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ws = arrive();
        fire_text(ws, "offer\nv=0\r\n");
        int pc = fake_last_id_of("pc");
        fire_closed(ws);
        EXPECT_EQ(poll_all(true), std::vector<int32_t>{});
        if (c.channels_open) {
            int reliable = fire_remote_channel(pc, "reliable");
            int fast = fire_remote_channel(pc, "fast");
            fire_open(reliable);
            fire_open(fast);
            EXPECT_EQ(poll_all(true), std::vector<int32_t>{NET_EVENT_CONNECTED});
        }
        // The peer connection gives up on a remote that went away; only a
        // link the server saw connect is reported.
        object(pc).on_state(pc, RTC_FAILED, object(pc).user);
        EXPECT_EQ(poll_all(true),
                  c.channels_open ? std::vector<int32_t>{NET_EVENT_DISCONNECTED} : std::vector<int32_t>{});
        EXPECT_EQ(read_slot(&net_host_context, 0).in_use, 0);
    }
}

// The link ends, silently: the server never saw it connect.
TEST_F(HostFake, SignalingClosedBeforeTheOfferEndsTheLink) {
    start(HostConfig{7000, 0, nullptr, nullptr});
    int ws = arrive();
    fire_text(ws, "candidate 0\ncandidate:1 1 UDP 1 127.0.0.1 9 typ host");
    fire_closed(ws);
    fake_take_calls();
    EXPECT_EQ(poll_all(true), std::vector<int32_t>{});
    EXPECT_EQ(read_slot(&net_host_context, 0).in_use, 0);
    EXPECT_EQ(fake_take_calls(), Calls{"delete ws " + std::to_string(ws)});
}

// The client's side of the same: a server that closes signaling once its
// answer is in leaves the link to the peer connection and the channels.
TEST_F(FakeLibraryTest, SignalingClosedOnceTheAnswerIsInLeavesTheLinkToItsPeerConnection) {
    connect();
    fire_open(1);
    int reliable = fake_last_id_of("dc") - 1;
    int fast = fake_last_id_of("dc");
    fire_text(1, "answer\nv=0\r\n");
    fire_closed(1);
    EXPECT_EQ(poll_all(false), std::vector<int32_t>{});
    fire_open(reliable);
    fire_open(fast);
    EXPECT_EQ(poll_all(false), std::vector<int32_t>{NET_EVENT_CONNECTED});
}

// A peer that sends faster than the server polls: past its budget of
// queued messages or bytes its link ends through the usual disconnect, the
// rest of its flood is dropped, and the queue stops growing; the other
// links and a budget freed by polling go on as before.
TEST_F(HostFake, AFloodingPeerLosesItsLinkInsteadOfGrowingTheQueue) {
    struct Case {
        const char* name;
        std::string message;
        int32_t fits;  // messages queued before the budget is reached
    };
    const Case cases[] = {
        {"many small messages", std::string(8, 'i'), LINK_QUEUED_MESSAGES},
        {"fewer large ones", std::string(64 * 1024, 'L'), LINK_QUEUED_BYTES / (64 * 1024)},
    };
    start(HostConfig{7000, 0, nullptr, nullptr});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ws = arrive();
        fire_text(ws, "offer\nv=0\r\n");
        int pc = fake_last_id_of("pc");
        int reliable = fire_remote_channel(pc, "reliable");
        int fast = fire_remote_channel(pc, "fast");
        fire_open(reliable);
        fire_open(fast);
        // Well within the budget, polling frees it again.
        for (int i = 0; i < 3 * c.fits; ++i) {
            fire_binary(fast, c.message);
            if (i % 16 == 15) poll_all(true);
        }
        poll_all(true);
        EXPECT_EQ(read_slot(&net_host_context, 0).closed, 0);
        // Ten budgets' worth with nobody polling.
        for (int i = 0; i < 10 * c.fits; ++i) fire_binary(fast, c.message);
        pthread_mutex_lock(&net_host_context.queue_lock);
        int32_t queued = net_host_context.count;
        pthread_mutex_unlock(&net_host_context.queue_lock);
        EXPECT_EQ(queued, c.fits + 1);  // the budget and the disconnect
        std::vector<int32_t> kinds = poll_all(true);
        ASSERT_EQ(kinds.size(), static_cast<size_t>(c.fits) + 1);
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), NET_EVENT_MESSAGE), c.fits);
        EXPECT_EQ(kinds.back(), NET_EVENT_DISCONNECTED);
        EXPECT_EQ(read_slot(&net_host_context, 0).in_use, 0);
    }
}

// What a context's queue holds right now: entries and message bytes.
struct QueueLoad {
    int32_t entries;
    int64_t bytes;
};

QueueLoad queue_load(NetContext* context) {
    pthread_mutex_lock(&context->queue_lock);
    QueueLoad load = {context->count, 0};
    for (int32_t i = 0; i < context->count; ++i) {
        load.bytes += context->entries[(context->head + i) % context->capacity].length;
    }
    pthread_mutex_unlock(&context->queue_lock);
    return load;
}

// Drains the queue and drops its ring, so that the next push allocates a
// first one and the pushes after it grow the ring at known counts.
void forget_ring(NetContext* context) {
    drain(context);
    pthread_mutex_lock(&context->queue_lock);
    free(context->entries);
    context->entries = nullptr;
    context->capacity = 0;
    context->head = 0;
    pthread_mutex_unlock(&context->queue_lock);
}

int32_t count_of(const std::vector<int32_t>& kinds, int32_t kind) {
    return static_cast<int32_t>(std::count(kinds.begin(), kinds.end(), kind));
}

// Many small messages reach the budget's count first, large ones its bytes.
struct BudgetCase {
    const char* name;
    std::string message;
    int32_t fits;  // messages queued before the budget is reached
};

std::vector<BudgetCase> budget_cases() {
    return {{"many small messages", std::string(8, 'i'), LINK_QUEUED_MESSAGES},
            {"fewer large ones", std::string(64 * 1024, 'L'), LINK_QUEUED_BYTES / (64 * 1024)}};
}

// The client's link as the fake hands it out: ws 1, pc 2, and the channels
// "reliable" 3 and "fast" 4 that opening the socket creates.
constexpr int CLIENT_RELIABLE = 3;
constexpr int CLIENT_FAST = 4;

struct ClientFake : FakeLibraryTest {
    // A fresh link with both channels open and its connect event polled.
    void open_link() {
        fake_reset();
        connect();
        fire_open(1);
        fire_open(CLIENT_RELIABLE);
        fire_open(CLIENT_FAST);
        ASSERT_EQ(poll_all(false), std::vector<int32_t>{NET_EVENT_CONNECTED});
    }
};

// A server that sends faster than the game polls (a long stall, a hidden
// window whose presenting blocks): past the link's budget of queued
// messages or bytes the link ends through the usual disconnect, the rest of
// the flood is dropped, and the queue stops growing; a budget freed by
// polling goes on as before.
TEST_F(ClientFake, AFloodFromTheServerEndsTheLinkInsteadOfGrowingTheQueue) {
    for (const BudgetCase& c : budget_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(open_link());
        // Well within the budget, polling frees it again.
        for (int i = 0; i < 3 * c.fits; ++i) {
            fire_binary(i % 2 ? CLIENT_FAST : CLIENT_RELIABLE, c.message);
            if (i % 16 == 15) poll_all(false);
        }
        poll_all(false);
        EXPECT_EQ(read_slot(&net_client_context, 0).closed, 0);
        // Ten budgets' worth on both channels with nobody polling.
        for (int i = 0; i < 10 * c.fits; ++i) fire_binary(i % 2 ? CLIENT_FAST : CLIENT_RELIABLE, c.message);
        QueueLoad load = queue_load(&net_client_context);
        EXPECT_EQ(load.entries, c.fits + 1);  // the budget and the disconnect
        EXPECT_LE(load.bytes, LINK_QUEUED_BYTES);
        EXPECT_FALSE(net_send(CHANNEL_RELIABLE, reinterpret_cast<const uint8_t*>("x"), 1));
        std::vector<int32_t> kinds = poll_all(false);
        ASSERT_EQ(kinds.size(), static_cast<size_t>(c.fits) + 1);
        EXPECT_EQ(count_of(kinds, NET_EVENT_MESSAGE), c.fits);
        EXPECT_EQ(count_of(kinds, NET_EVENT_DISCONNECTED), 1);
        EXPECT_EQ(kinds.back(), NET_EVENT_DISCONNECTED);
        EXPECT_EQ(read_slot(&net_client_context, 0).in_use, 0);
        EXPECT_TRUE(fake.objects.empty());  // the link's objects went with it
    }
}

// A message that could not be queued (out of memory) takes none of the
// link's budget: with one place left, a failed push leaves that place to
// the next message, and only the one after it ends the link.
TEST_F(ClientFake, AMessageThatCouldNotBeQueuedTakesNoneOfTheBudget) {
    for (const BudgetCase& c : budget_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(open_link());
        int32_t size = static_cast<int32_t>(c.message.size());
        for (int i = 0; i < c.fits - 1; ++i) fire_binary(CLIENT_RELIABLE, c.message);
        failing_alloc_fail_count = 1;
        testing::internal::CaptureStderr();
        fire_binary(CLIENT_RELIABLE, c.message);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("dropped"), std::string::npos);
        EXPECT_EQ(failing_alloc_fail_count, 0);  // the message's copy was the one that failed
        PeerSlot slot = read_slot(&net_client_context, 0);
        EXPECT_EQ(slot.queued_messages, c.fits - 1);
        EXPECT_EQ(slot.queued_bytes, (c.fits - 1) * size);
        EXPECT_EQ(queue_load(&net_client_context).entries, c.fits - 1);
        fire_binary(CLIENT_RELIABLE, c.message);
        EXPECT_EQ(read_slot(&net_client_context, 0).closed, 0);
        fire_binary(CLIENT_RELIABLE, c.message);
        EXPECT_EQ(read_slot(&net_client_context, 0).closed, 1);
        std::vector<int32_t> kinds = poll_all(false);
        ASSERT_EQ(kinds.size(), static_cast<size_t>(c.fits) + 1);
        EXPECT_EQ(count_of(kinds, NET_EVENT_MESSAGE), c.fits);
        EXPECT_EQ(kinds.back(), NET_EVENT_DISCONNECTED);
    }
}

// When even the link's disconnect event finds no room (out of memory), the
// link still ends: sending fails at once, nothing more of it is queued, and
// the poll hands out its one disconnect after the messages already waiting.
// A connect event that cannot be queued ends its link the same way, since
// the game would never hear of it. Each case starts without a ring, so that
// the allocations that fail are the ones the case names.
TEST_F(ClientFake, ALinkWhoseEventsCannotBeQueuedStillEndsWithOneDisconnect) {
    struct Case {
        const char* name;
        bool connect_fails;
        int32_t queued;  // messages waiting when the link is lost
        int failures;    // allocations that fail from the loss (or the open) on
        int32_t queued_after;
    };
    const Case cases[] = {
        {"the disconnect behind a full budget", false, LINK_QUEUED_MESSAGES, 1, LINK_QUEUED_MESSAGES},
        {"the disconnect of a failed peer connection", false, 0, 1, 0},
        {"the connect event", true, 0, 1, 1},
        {"the connect event and then the disconnect", true, 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.connect_fails) {
            fake_reset();
            ASSERT_NO_FATAL_FAILURE(connect());
            fire_open(1);
            forget_ring(&net_client_context);
        } else {
            ASSERT_NO_FATAL_FAILURE(open_link());
            forget_ring(&net_client_context);
            for (int i = 0; i < c.queued; ++i) fire_binary(CLIENT_RELIABLE, "m");
        }
        failing_alloc_fail_count = c.failures;
        testing::internal::CaptureStderr();
        if (c.connect_fails) {
            fire_open(CLIENT_RELIABLE);
            fire_open(CLIENT_FAST);
        } else if (c.queued > 0) {
            fire_binary(CLIENT_FAST, "one too many");
        } else {
            object(2).on_state(2, RTC_FAILED, object(2).user);
        }
        EXPECT_NE(testing::internal::GetCapturedStderr().find("dropped"), std::string::npos);
        EXPECT_EQ(failing_alloc_fail_count, 0);
        EXPECT_EQ(read_slot(&net_client_context, 0).closed, 1);
        EXPECT_FALSE(net_send(CHANNEL_RELIABLE, reinterpret_cast<const uint8_t*>("x"), 1));
        // What the lost link still reports is not queued.
        fire_binary(CLIENT_RELIABLE, "late");
        fire_closed(CLIENT_FAST);
        EXPECT_EQ(queue_load(&net_client_context).entries, c.queued_after);

        std::vector<int32_t> kinds = poll_all(false);
        ASSERT_EQ(kinds.size(), static_cast<size_t>(c.queued) + 1);
        EXPECT_EQ(count_of(kinds, NET_EVENT_MESSAGE), c.queued);
        EXPECT_EQ(kinds.back(), NET_EVENT_DISCONNECTED);
        EXPECT_EQ(read_slot(&net_client_context, 0).in_use, 0);
        EXPECT_TRUE(fake.objects.empty());
        EXPECT_EQ(net_client_context.losses_unqueued.load(), 0);
        EXPECT_EQ(poll_all(false), std::vector<int32_t>{});
    }
}

// On the server side each loss that found no room is handed out once, for
// its own peer, after what that peer already had waiting; a kick too.
TEST_F(HostFake, LossesWhoseEventsCannotBeQueuedAreStillHandedOut) {
    start(HostConfig{7000, 0, nullptr, nullptr});
    int fast[3] = {};
    int pc[3] = {};
    for (int i = 0; i < 3; ++i) {
        int ws = arrive();
        fire_text(ws, "offer\nv=0\r\n");
        pc[i] = fake_last_id_of("pc");
        int reliable = fire_remote_channel(pc[i], "reliable");
        fast[i] = fire_remote_channel(pc[i], "fast");
        fire_open(reliable);
        fire_open(fast[i]);
    }
    ASSERT_EQ(poll_all(true), std::vector<int32_t>(3, NET_EVENT_CONNECTED));
    forget_ring(&net_host_context);
    // Peer 1 fills the first ring exactly, so that every push after it has
    // to grow the ring.
    for (int i = 0; i < 256; ++i) fire_binary(fast[1], "m");
    testing::internal::CaptureStderr();
    failing_alloc_fail_count = 1;
    net_host_kick(1);
    failing_alloc_fail_count = 1;
    object(pc[2]).on_state(pc[2], RTC_FAILED, object(pc[2]).user);
    failing_alloc_fail_count = 1;
    net_host_kick(0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(failing_alloc_fail_count, 0);
    EXPECT_EQ(queue_load(&net_host_context).entries, 256);

    std::vector<int32_t> peers;
    std::vector<int32_t> kinds = poll_all(true, &peers);
    ASSERT_EQ(kinds.size(), peers.size());
    std::vector<int32_t> per_peer[3];
    for (size_t i = 0; i < kinds.size(); ++i) {
        ASSERT_GE(peers[i], 0);
        ASSERT_LT(peers[i], 3);
        per_peer[peers[i]].push_back(kinds[i]);
    }
    std::vector<int32_t> peer_one(256, NET_EVENT_MESSAGE);
    peer_one.push_back(NET_EVENT_DISCONNECTED);
    EXPECT_EQ(per_peer[0], std::vector<int32_t>{NET_EVENT_DISCONNECTED});
    EXPECT_EQ(per_peer[1], peer_one);
    EXPECT_EQ(per_peer[2], std::vector<int32_t>{NET_EVENT_DISCONNECTED});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_slot(&net_host_context, i).in_use, 0);
    EXPECT_EQ(net_host_context.losses_unqueued.load(), 0);
}

// The socket is already open when it arrives: it gets its record and the
// message, closed and error callbacks, and no open callback.
TEST_F(HostFake, ArrivingClientGetsItsRecordAndSignalingCallbacks) {
    start(HostConfig{7000, 0, nullptr, nullptr});
    arrive();
    fake_take_calls();
    int ws = arrive();
    std::string id = std::to_string(ws);
    EXPECT_EQ(fake_take_calls(), (Calls{"create ws " + id + " ws://client.test/", "user " + id,
                                        "on message " + id, "on closed " + id, "on error " + id}));
    auto* ref = static_cast<PeerRef*>(object(ws).user);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->context, &net_host_context);
    EXPECT_EQ(ref->slot, 1);
    EXPECT_EQ(ref->generation, read_slot(&net_host_context, 1).generation);
    PeerSlot slot = read_slot(&net_host_context, 1);
    EXPECT_EQ(slot.ws, ws);
    EXPECT_EQ(slot.pc, -1);
    EXPECT_EQ(slot.dc[CHANNEL_RELIABLE], -1);
    EXPECT_EQ(slot.dc[CHANNEL_FAST], -1);
}

// With every slot connected there is nothing to wait for: "full" at once.
TEST_F(HostFake, SixtyFifthClientIsToldFullAndDropped) {
    start(HostConfig{7000, 0, nullptr, nullptr});
    for (int i = 0; i < MAX_PEERS; ++i) arrive_and_negotiate("192.0.2.1:1", true);
    EXPECT_EQ(poll_all(true), std::vector<int32_t>(MAX_PEERS, NET_EVENT_CONNECTED));
    fake_take_calls();
    int ws = arrive();
    std::string id = std::to_string(ws);
    EXPECT_EQ(fake_take_calls(), (Calls{"create ws " + id + " ws://client.test/",
                                        "send " + id + " text full\n", "delete ws " + id}));
}

TEST_F(HostFake, StopDeletesTheServerThenEachLinkThenCleansUp) {
    start(HostConfig{7000, 0, nullptr, nullptr});
    int first = arrive();
    int second = arrive();
    fire_text(second, "offer\nv=0\r\n");
    int pc = fake_last_id_of("pc");
    // A later channel of a kind the link has is refused, and deleted with
    // the link, after the link's own two and before its peer connection.
    int fast = fire_remote_channel(pc, "fast");
    int reliable = fire_remote_channel(pc, "reliable");
    int refused_fast = fire_remote_channel(pc, "fast");
    int refused_reliable = fire_remote_channel(pc, "reliable");
    fake_take_calls();
    net_host_stop();
    EXPECT_EQ(
        fake_take_calls(),
        (Calls{"delete server " + std::to_string(server), "delete ws " + std::to_string(first),
               "delete dc " + std::to_string(reliable), "delete dc " + std::to_string(fast),
               "delete dc " + std::to_string(refused_reliable), "delete dc " + std::to_string(refused_fast),
               "delete pc " + std::to_string(pc), "delete ws " + std::to_string(second), "cleanup"}));
    EXPECT_EQ(net_host_context.ws_server, -1);
}

TEST_F(HostFake, ClientWhoseRecordCannotBeMadeIsRefused) {
    start(HostConfig{7000, 0, nullptr, nullptr});
    failing_alloc_fail_count = 1;
    testing::internal::CaptureStderr();
    int ws = arrive();
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_slot(&net_host_context, 0).in_use, 0);
    Calls calls = fake_take_calls();
    EXPECT_EQ(calls.back(), "delete ws " + std::to_string(ws));
    arrive();
    EXPECT_EQ(read_slot(&net_host_context, 0).in_use, 1);
}

TEST_F(FakeLibraryTest, ConnectWhoseSocketRecordCannotBeMadeFails) {
    failing_alloc_fail_count = 1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(net_connect("ws://server.test/ws"));
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_slot(&net_client_context, 0).in_use, 0);
    EXPECT_TRUE(fake.objects.empty());
}

// Pushes that cannot allocate drop their event, log it, and leave the queue
// as it was. Each case starts without a ring, so that the allocation that
// fails is the one the case names: the first ring (an event without bytes),
// a message copy, or the growth of a full first ring (again without bytes).
TEST_F(FakeLibraryTest, FailedAllocationsDropTheEventAndKeepTheQueue) {
    connect();
    NetContext* client = &net_client_context;
    PeerRef ref = {client, 0, read_slot(client, 0).generation, nullptr, -1};
    struct Case {
        const char* name;
        int queued_before;
        const char* message;
    };
    const Case cases[] = {
        {"first ring", 0, ""},
        {"message copy", 3, "x"},
        {"ring growth", 256, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drain(client);
        pthread_mutex_lock(&client->queue_lock);
        free(client->entries);
        client->entries = nullptr;
        client->capacity = 0;
        client->head = 0;
        pthread_mutex_unlock(&client->queue_lock);
        for (int i = 0; i < c.queued_before; ++i) {
            std::string bytes = std::to_string(i);
            on_channel_message(-1, bytes.data(), static_cast<int>(bytes.size()), &ref);
        }
        int32_t capacity = client->capacity;
        failing_alloc_fail_count = 1;
        testing::internal::CaptureStderr();
        on_channel_message(-1, c.message, static_cast<int>(strlen(c.message)), &ref);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("dropped"), std::string::npos);
        EXPECT_EQ(failing_alloc_fail_count, 0);  // the one failing allocation was reached
        EXPECT_EQ(client->capacity, capacity);
        EXPECT_EQ(client->count, c.queued_before);
        on_channel_message(-1, "after", 5, &ref);
        NetEvent event;
        for (int i = 0; i < c.queued_before; ++i) {
            ASSERT_TRUE(net_poll(&event));
            ASSERT_EQ(
                std::string(reinterpret_cast<const char*>(event.data), static_cast<size_t>(event.length)),
                std::to_string(i));
        }
        ASSERT_TRUE(net_poll(&event));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(event.data), static_cast<size_t>(event.length)),
                  "after");
        EXPECT_FALSE(net_poll(&event));
    }
}

}  // namespace

namespace {

// Links that have not connected by their deadline end, silently (the server
// never saw them), whatever they got to: a socket that never offered, and
// a peer connection with only one channel open whose signaling socket has
// closed (so nothing else would ever end it). A connected link, and one
// still within its time, stay.
TEST_F(HostFakeClock, LinksNotConnectedByTheirDeadlineEndLikeAnyLostLink) {
    start(HostConfig{7000, 0, nullptr, nullptr});
    int silent = arrive();
    int half = arrive_and_negotiate("192.0.2.2:1", false);
    fire_closed(half);
    int connected = arrive_and_negotiate("192.0.2.3:1", true);
    std::vector<int32_t> peers;
    EXPECT_EQ(poll_all(true, &peers), std::vector<int32_t>{NET_EVENT_CONNECTED});
    fake_now_ms += 1000;
    int late = arrive();  // a second later: its deadline is a second later
    (void)connected;

    fake_now_ms += HOST_CONNECT_DEADLINE_MS - 1000 - 1;
    EXPECT_EQ(poll_all(true), std::vector<int32_t>{});
    fake_take_calls();
    fake_now_ms += 1;
    EXPECT_EQ(poll_all(true), std::vector<int32_t>{});
    Calls calls = fake_take_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "delete ws " + std::to_string(silent)), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "delete ws " + std::to_string(half)), calls.end());
    EXPECT_EQ(read_slot(&net_host_context, 0).in_use, 0);
    EXPECT_EQ(read_slot(&net_host_context, 1).in_use, 0);
    EXPECT_EQ(read_slot(&net_host_context, 2).in_use, 1);
    EXPECT_EQ(read_slot(&net_host_context, 3).in_use, 1);

    fake_now_ms += 1000;
    EXPECT_EQ(poll_all(true), std::vector<int32_t>{});
    EXPECT_EQ(read_slot(&net_host_context, 3).in_use, 0);
    EXPECT_EQ(fake_take_calls().back(), "delete ws " + std::to_string(late));
    // Long after, the connected link is still there and nothing more comes.
    fake_now_ms += 100 * HOST_CONNECT_DEADLINE_MS;
    EXPECT_EQ(poll_all(true), std::vector<int32_t>{});
    EXPECT_EQ(read_slot(&net_host_context, 2).connected, 1);
}

// The deadline sweep and a library thread taking a slot each read the clock:
// a slot may be taken at a later reading than the sweep's own. Such a link
// is young, not 2^64 - 1 ms old; it keeps its full time from its own taking.
TEST_F(HostFakeClock, ALinkTakenAfterTheSweepsClockReadingIsYoung) {
    start(HostConfig{7000, 0, nullptr, nullptr});
    int ws = arrive();
    uint64_t taken = fake_now_ms;
    for (uint64_t back : {1u, 500u}) {
        fake_now_ms = taken - back;
        EXPECT_EQ(poll_all(true), std::vector<int32_t>{}) << back;
        EXPECT_EQ(read_slot(&net_host_context, 0).ws, ws) << back;
    }
    fake_now_ms = taken + HOST_CONNECT_DEADLINE_MS - 1;
    poll_all(true);
    EXPECT_EQ(read_slot(&net_host_context, 0).ws, ws);
    fake_now_ms += 1;
    poll_all(true);
    EXPECT_EQ(read_slot(&net_host_context, 0).in_use, 0);
}

// How far a resident link has got before a newcomer comes.
enum Shown { UPGRADED, OFFERED, CHECKING, TRANSPORT, CONNECTED };

struct Residents {
    int count;
    const char* address;  // "v6 /64": each from its own address of one /64; "each its own": IPv4
    Shown shown;
};

// What becomes of a newcomer on a full server.
constexpr int FULL_AT_ONCE = -1;      // told "full" on arrival
constexpr int FULL_AT_OFFER = -2;     // held, then told "full" when its offer comes
constexpr int FULL_AT_DEADLINE = -3;  // held, never offers, told "full" at its deadline
// Held, its offer waits, and it takes the last slot once that link ends.
constexpr int WAITS_FOR_THE_LAST_SLOT = -4;

struct RoomCase {
    const char* name;
    std::vector<Residents> residents;  // fill the 64 slots in order, 1 ms apart
    const char* newcomer;
    int expected;  // the slot its offer takes, or FULL_*
    // Before the newcomer's offer, the last resident connects.
    bool last_resident_connects_meanwhile;
};

std::string room_case_name(const testing::TestParamInfo<RoomCase>& info) { return info.param.name; }
void PrintTo(const RoomCase& c, std::ostream* out) { *out << c.name; }

struct HostRoom : HostFakeClock, testing::WithParamInterface<RoomCase> {
    // A resident link from `address` that has got as far as `shown`.
    int settle(const char* address, Shown shown) {
        if (shown == CONNECTED) return arrive_and_negotiate(address, true);
        int ws = arrive(address);
        if (shown == UPGRADED) return ws;
        fire_text(ws, "offer\nv=0\r\n");
        int pc = fake_last_id_of("pc");
        if (shown >= CHECKING) object(pc).on_state(pc, RTC_CONNECTING, object(pc).user);
        if (shown >= TRANSPORT) object(pc).on_state(pc, RTC_CONNECTED, object(pc).user);
        return ws;
    }
};

// Room is made only for a newcomer that has shown more than the link it
// displaces: a newcomer on a full server is held until its offer comes, then
// takes the slot of a link that has only upgraded (of several, the address
// holding the most unconnected links gives up its oldest); failing that, an
// address holding several, and more than the newcomer's, gives up its
// oldest whatever it showed; failing that, the newcomer waits for the next
// slot that frees, or is told "full" when every link has connected.
// Connected links are never taken.
TEST_P(HostRoom, ANewcomerDisplacesOnlyALinkThatHasShownLess) {
    const RoomCase& c = GetParam();
    start(HostConfig{7000, 0, nullptr, nullptr});
    int v6 = 0;
    int own = 0;
    for (const Residents& group : c.residents) {
        for (int i = 0; i < group.count; ++i) {
            std::string address = group.address;
            if (address == "v6 /64") address = "[2001:db8:0:7::" + std::to_string(++v6) + "]:5";
            if (address == "each its own") address = "10.0.0." + std::to_string(++own) + ":1";
            settle(address.c_str(), group.shown);
            fake_now_ms += 1;
        }
    }
    poll_all(true);
    PeerSlot before[MAX_PEERS];
    for (int i = 0; i < MAX_PEERS; ++i) before[i] = read_slot(&net_host_context, i);
    ASSERT_EQ(before[MAX_PEERS - 1].in_use, 1);

    fake_take_calls();
    int ws = arrive(c.newcomer);
    std::string id = std::to_string(ws);
    Calls calls = fake_take_calls();
    if (c.expected == FULL_AT_ONCE) {
        EXPECT_EQ(calls, (Calls{"create ws " + id + " ws://client.test/", "send " + id + " text full\n",
                                "delete ws " + id}));
        return;
    }
    // Held: it has a record but no slot, and nothing else changes.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "send " + id + " text full\n"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "delete ws " + id), 0);
    ASSERT_NE(object(ws).user, nullptr);
    EXPECT_FALSE(net_ref_is_live(static_cast<PeerRef*>(object(ws).user)));
    fake_now_ms += 100;
    poll_all(true);
    for (int i = 0; i < MAX_PEERS; ++i) {
        EXPECT_EQ(read_slot(&net_host_context, i).generation, before[i].generation) << i;
    }
    if (c.last_resident_connects_meanwhile) {
        int last = before[MAX_PEERS - 1].ws;
        fire_text(last, "offer\nv=0\r\n");
        int pc = fake_last_id_of("pc");
        int reliable = fire_remote_channel(pc, "reliable");
        int fast = fire_remote_channel(pc, "fast");
        fire_open(reliable);
        fire_open(fast);
        ASSERT_EQ(poll_all(true), std::vector<int32_t>{NET_EVENT_CONNECTED});
    }

    if (c.expected == FULL_AT_DEADLINE) {
        fake_now_ms += HOST_CONNECT_DEADLINE_MS - 101;
        EXPECT_EQ(poll_all(true), std::vector<int32_t>{});
        EXPECT_TRUE(fake.objects.count(ws));
        fake_take_calls();
        fake_now_ms += 1;
        poll_all(true);
        calls = fake_take_calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "send " + id + " text full\n"), 1);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "delete ws " + id), 1);
        return;
    }
    fake_take_calls();
    fire_text(ws, "offer\nv=0\r\n");
    if (c.expected == FULL_AT_OFFER) {
        calls = fake_take_calls();
        EXPECT_EQ(calls, Calls{"send " + id + " text full\n"});
        // Deleted by the next sweep, outside the socket's own callback.
        fake_now_ms += 1;
        poll_all(true);
        EXPECT_EQ(fake_take_calls(), Calls{"delete ws " + id});
        for (int i = 0; i < MAX_PEERS; ++i) {
            EXPECT_EQ(read_slot(&net_host_context, i).generation, before[i].generation) << i;
        }
        return;
    }
    int expected = c.expected;
    if (expected == WAITS_FOR_THE_LAST_SLOT) {
        calls = fake_take_calls();
        EXPECT_EQ(calls, Calls{});
        fake_now_ms += 1;
        poll_all(true);
        for (int i = 0; i < MAX_PEERS; ++i) {
            EXPECT_EQ(read_slot(&net_host_context, i).generation, before[i].generation) << i;
        }
        // The last link ends; at the next sweep its slot goes to the offer.
        expected = MAX_PEERS - 1;
        net_host_kick(expected);
        poll_all(true);
        EXPECT_EQ(read_slot(&net_host_context, expected).in_use, 0);
        fake_now_ms += 1;
        EXPECT_EQ(poll_all(true), std::vector<int32_t>{});
    }
    calls = fake_take_calls();
    PeerSlot after = read_slot(&net_host_context, expected);
    EXPECT_EQ(after.ws, ws);
    EXPECT_EQ(after.generation, before[expected].generation + 1);
    EXPECT_GE(after.pc, 0);
    EXPECT_EQ(after.shown, SHOWN_OFFER);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "delete ws " + std::to_string(before[expected].ws)),
              calls.end());
    for (int i = 0; i < MAX_PEERS; ++i) {
        if (i != expected) {
            EXPECT_EQ(read_slot(&net_host_context, i).ws, before[i].ws) << i;
        }
    }
    // The newcomer's socket now speaks for its slot: a candidate reaches its
    // peer connection.
    fire_text(ws, "candidate 0\ncandidate:1 1 UDP 1 10.0.0.9 5000 typ host");
    calls = fake_take_calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call.rfind("candidate ", 0) == 0; }),
              1);
    // Whatever of the displaced link still calls in is not the new one's.
    PeerRef old = {&net_host_context, expected, before[expected].generation, nullptr, -1};
    on_channel_message(-1, "old", 3, &old);
    on_channel_closed(-1, &old);
    on_signaling_closed(-1, &old);
    EXPECT_EQ(poll_all(true), std::vector<int32_t>{});
    EXPECT_EQ(read_slot(&net_host_context, expected).ws, ws);
    EXPECT_EQ(read_slot(&net_host_context, expected).closed, 0);
}

const char* const A = "198.51.100.7:1000";
const char* const B = "203.0.113.9:2000";
const char* const C = "192.0.2.55:1";

INSTANTIATE_TEST_SUITE_P(
    Cases, HostRoom,
    testing::Values(
        RoomCase{
            "AnOfferDisplacesALinkThatOnlyUpgraded", {{63, A, CONNECTED}, {1, B, UPGRADED}}, C, 63, false},
        RoomCase{"ANewcomerThatNeverOffersDisplacesNobody", {{64, A, UPGRADED}}, C, FULL_AT_DEADLINE, false},
        RoomCase{"AnOfferCannotDisplaceALinkCheckingIce",
                 {{63, A, CONNECTED}, {1, B, CHECKING}},
                 C,
                 WAITS_FOR_THE_LAST_SLOT,
                 false},
        RoomCase{"AnOfferCannotDisplaceAnOfferOrATransport",
                 {{32, "each its own", OFFERED}, {32, "each its own", TRANSPORT}},
                 C,
                 WAITS_FOR_THE_LAST_SLOT,
                 false},
        RoomCase{"AnAddressHoldingSeveralGivesWayWhateverItShowed",
                 {{60, A, CONNECTED}, {4, B, TRANSPORT}},
                 C,
                 60,
                 false},
        RoomCase{"ButNotToANewcomerOfItsOwn",
                 {{60, A, CONNECTED}, {4, B, TRANSPORT}},
                 "203.0.113.9:2001",
                 WAITS_FOR_THE_LAST_SLOT,
                 false},
        RoomCase{"ConnectedLinksAreNeverTaken", {{64, A, CONNECTED}}, C, FULL_AT_ONCE, false},
        RoomCase{"EverySlotConnectedWhileTheNewcomerWaited",
                 {{63, A, CONNECTED}, {1, B, UPGRADED}},
                 C,
                 FULL_AT_OFFER,
                 true},
        RoomCase{"TheAddressHoldingTheMostUnconnectedGivesUpItsOldest",
                 {{30, B, CHECKING}, {4, B, UPGRADED}, {30, A, UPGRADED}},
                 C,
                 30,
                 false},
        RoomCase{"AmongEqualHoldingsTheOldestGoes", {{32, A, UPGRADED}, {32, B, UPGRADED}}, C, 0, false},
        RoomCase{
            "ANewcomerMayTakeTheOldestOfItsOwnAddress", {{64, A, UPGRADED}}, "198.51.100.7:1001", 0, false},
        RoomCase{
            "AnIpv6Slash64IsOneAddressAndMappedIpv4IsIpv4",
            {{16, "[::ffff:192.0.2.8]:5", UPGRADED}, {15, "192.0.2.8:7", UPGRADED}, {33, "v6 /64", UPGRADED}},
            C,
            31,
            false}),
    room_case_name);

// With every held place taken, the newcomer that has waited longest gives
// way to the next: it is told "full" and goes at once.
TEST_F(HostFakeClock, TheLongestHeldNewcomerGivesWayWhenEveryPlaceIsTaken) {
    start(HostConfig{7000, 0, nullptr, nullptr});
    for (int i = 0; i < MAX_PEERS; ++i) arrive("198.51.100.7:1");
    std::vector<int> held;
    for (int i = 0; i < HOST_HELD_PLACES; ++i) {
        fake_now_ms += 1;
        held.push_back(arrive("203.0.113.9:2"));
    }
    Calls calls = fake_take_calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call.rfind("delete ws", 0) == 0; }),
              0);
    fake_now_ms += 1;
    int last = arrive("192.0.2.55:1");
    std::string first = std::to_string(held.front());
    calls = fake_take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "send " + first + " text full\n"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "delete ws " + first), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "delete ws " + std::to_string(last)), 0);
    // The latest still takes a slot with its offer.
    fire_text(last, "offer\nv=0\r\n");
    EXPECT_EQ(read_slot(&net_host_context, 0).ws, last);
}

// A link's channels are the first "reliable" and the first "fast" it opened:
// later ones, of any name, are refused, and their messages and close do not
// touch the link, which keeps sending on its first two.
TEST_F(HostFake, ChannelsBeyondTheFirstOfEachKindNeverTakeTheLinksPlace) {
    start(HostConfig{7000, 0, nullptr, nullptr});
    int ws = arrive();
    fire_text(ws, "offer\nv=0\r\n");
    int pc = fake_last_id_of("pc");
    int reliable = fire_remote_channel(pc, "reliable");
    int early_extra = fire_remote_channel(pc, "reliable");  // before the link connects
    int fast = fire_remote_channel(pc, "fast");
    // Its opening, handed in as the library would if it had a callback,
    // does not stand for the link's reliable one.
    on_channel_open(early_extra, object(early_extra).user);
    fire_open(fast);
    EXPECT_EQ(poll_all(true), std::vector<int32_t>{});
    fire_open(reliable);
    ASSERT_EQ(poll_all(true), std::vector<int32_t>{NET_EVENT_CONNECTED});
    std::vector<int> extras = {early_extra};
    for (const char* label : {"reliable", "fast", "other"}) extras.push_back(fire_remote_channel(pc, label));
    for (int extra : extras) {
        SCOPED_TRACE(object(extra).label);
        // No callbacks: the library would have nothing to call. Its record
        // is its own and never live.
        EXPECT_EQ(object(extra).on_message, nullptr);
        EXPECT_EQ(object(extra).on_closed, nullptr);
        ASSERT_NE(object(extra).user, nullptr);
        EXPECT_NE(object(extra).user, object(pc).user);
        EXPECT_FALSE(net_ref_is_live(static_cast<PeerRef*>(object(extra).user)));
        on_channel_message(extra, "x", 1, object(extra).user);
        on_channel_closed(extra, object(extra).user);
    }
    EXPECT_EQ(poll_all(true), std::vector<int32_t>{});
    PeerSlot slot = read_slot(&net_host_context, 0);
    EXPECT_EQ(slot.dc[CHANNEL_RELIABLE], reliable);
    EXPECT_EQ(slot.dc[CHANNEL_FAST], fast);
    EXPECT_EQ(slot.closed, 0);
    fake_take_calls();
    EXPECT_TRUE(net_host_send(0, CHANNEL_RELIABLE, reinterpret_cast<const uint8_t*>("r"), 1));
    EXPECT_TRUE(net_host_send(0, CHANNEL_FAST, reinterpret_cast<const uint8_t*>("f"), 1));
    EXPECT_EQ(fake_take_calls(), (Calls{"send " + std::to_string(reliable) + " binary r",
                                        "send " + std::to_string(fast) + " binary f"}));
    fire_binary(reliable, "in");
    EXPECT_EQ(poll_all(true), std::vector<int32_t>{NET_EVENT_MESSAGE});
    // The refused channels go with the link.
    net_host_kick(0);
    EXPECT_EQ(poll_all(true), std::vector<int32_t>{NET_EVENT_DISCONNECTED});
    for (int extra : extras) EXPECT_EQ(fake.objects.count(extra), 0u) << extra;
}

TEST(HostAddressKey, OneKeyPerIPv4AddressAndPerIPv6Slash64) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"127.0.0.1:5000", "127.0.0.1:6000", true},
        {"127.0.0.1:5000", "127.0.0.2:5000", false},
        {"127.0.0.2:1", "[::ffff:127.0.0.2]:2", true},
        {"[2001:db8::1]:1", "[2001:db8::ffff:2]:9", true},
        {"[2001:db8::1]:1", "[2001:db8:0:1::1]:1", false},
        {"[::1]:1", "127.0.0.1:1", false},
        {"not an address", "", true},  // unknown peers share one key
        {"[2001:db8::1", "", true},
        {"127.0.0.1:5000", "", false},
    };
    for (const Case& c : cases) {
        uint8_t a[16];
        uint8_t b[16];
        net_host_address_key(c.a, a);
        net_host_address_key(c.b, b);
        EXPECT_EQ(memcmp(a, b, 16) == 0, c.same) << c.a << " / " << c.b;
    }
}

}  // namespace
