// The server side over real loopback WebSockets: slots, "full", the offer's
// media id, extra host candidates, kick, stop and restart, and the self-test.
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "net/host_internal.h"
#include "net_test_support.h"

namespace {

NetContext* const host = &net_host_context;

uint64_t frozen_clock() { return 1; }

struct HostTest : ::testing::Test {
    SocketLogPool pool;
    int port = 0;
    // The links here never connect: the server side's clock stands still so
    // that none reaches its deadline however slowly a loaded machine runs a
    // test. Set while no library thread runs, before the server starts.
    uint64_t (*real_clock)() = net_host_clock_ms;

    void start(const char* public_addresses, uint16_t ice_port = 0) {
        HostConfig config = {0, ice_port, public_addresses, nullptr};
        ASSERT_TRUE(net_host_start(&config));
        port = rtcGetWebSocketServerPort(host->ws_server);
        ASSERT_GT(port, 0);
        drain(host);
    }
    void SetUp() override {
        net_host_clock_ms = frozen_clock;
        start(nullptr);
    }
    void TearDown() override {
        net_host_stop();
        drain(host);
        net_host_clock_ms = real_clock;
    }

    // A test client that the host has taken into `slot`.
    SocketLog* connect_into(int32_t slot) {
        SocketLog* log = open_test_client(pool, port);
        EXPECT_TRUE(wait_for_slots(host, [&](const PeerSlot* peers) { return peers[slot].in_use != 0; }));
        return log;
    }

    // Messages on one socket are handled in order: once the "pong" is back,
    // everything sent before the "ping" has been handled.
    // Other texts may come in behind the "pong": count the answers rather than
    // look at the last text.
    static void barrier(SocketLog* log) {
        auto pongs = [&] { return std::count(log->texts.begin(), log->texts.end(), "pong"); };
        std::vector<std::string> texts = log->texts_copy();
        auto before = std::count(texts.begin(), texts.end(), "pong");
        ASSERT_GE(rtcSendMessage(log->id, "ping", -1), 0);
        ASSERT_TRUE(log->wait([&] { return pongs() > before; }));
    }

    static PeerRef live_ref(int32_t slot) {
        return PeerRef{host, slot, read_slot(host, slot).generation, nullptr, -1};
    }
};

TEST_F(HostTest, AnswersPing) {
    SocketLog* client = connect_into(0);
    ASSERT_GE(rtcSendMessage(client->id, "ping", -1), 0);
    ASSERT_TRUE(client->wait_text_count(1));
    EXPECT_EQ(client->texts_copy(), std::vector<std::string>{"pong"});
}

// Every slot's link has connected (these test clients cannot: they are
// marked so), so none will make room for a newcomer.
TEST_F(HostTest, RefusesTheSixtyFifthClientAndReusesTheLowestFreedSlot) {
    std::vector<SocketLog*> clients;
    auto mark_connected = [&](uint8_t connected) {
        pthread_mutex_lock(&host->peer_lock);
        for (PeerSlot& slot : host->peers) slot.connected = connected;
        pthread_mutex_unlock(&host->peer_lock);
    };
    for (int32_t i = 0; i < MAX_PEERS; ++i) clients.push_back(connect_into(i));
    mark_connected(1);
    int32_t generation = read_slot(host, 5).generation;

    SocketLog* refused = open_test_client(pool, port);
    ASSERT_TRUE(refused->wait([&] { return refused->closed; }));
    EXPECT_EQ(refused->texts_copy(), std::vector<std::string>{"full\n"});
    NetEvent event;
    EXPECT_FALSE(net_host_poll(&event));

    // Two clients leave; the lower freed slot is taken first. Neither had
    // really connected, so the server hears nothing of them.
    mark_connected(0);
    rtcDeleteWebSocket(clients[9]->id);
    rtcDeleteWebSocket(clients[5]->id);
    for (int polls = 0; (read_slot(host, 5).in_use || read_slot(host, 9).in_use) && polls < 5000; ++polls) {
        EXPECT_FALSE(net_host_poll(&event));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(read_slot(host, 5).in_use, 0);
    EXPECT_EQ(read_slot(host, 5).generation, generation + 1);

    connect_into(5);
    PeerSlot retaken = read_slot(host, 5);
    EXPECT_EQ(retaken.generation, generation + 1);
    EXPECT_EQ(read_slot(host, 9).in_use, 0);
}

TEST_F(HostTest, OfferTakesTheMediaIdCutToItsField) {
    struct Case {
        const char* name;
        const char* offer;
        const char* mid;
    };
    const Case cases[] = {
        {"carriage return", "offer\nv=0\r\na=mid:data\r\na=sctp-port:5000\r\n", "data"},
        {"line feed", "offer\nv=0\na=mid:0\n", "0"},
        {"at the end", "offer\nv=0\na=mid:last", "last"},
        {"forty characters", "offer\na=mid:0123456789abcdefghijklmnopqrstuvwxyzABCD\r\n",
         "0123456789abcdefghijklmnopqrstu"},
        {"first of two", "offer\na=mid:one\r\na=mid:two\r\n", "one"},
        {"none", "offer\nv=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n", ""},
    };
    int32_t slot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketLog* client = connect_into(slot);
        ASSERT_GE(rtcSendMessage(client->id, c.offer, -1), 0);
        barrier(client);
        EXPECT_STREQ(read_slot(host, slot).mid, c.mid);
        ++slot;
    }
}

TEST_F(HostTest, OfferOnALinkWithAPeerConnectionChangesNothing) {
    SocketLog* client = connect_into(0);
    // Stand in for a peer connection made by an earlier offer.
    pthread_mutex_lock(&host->peer_lock);
    host->peers[0].pc = 1 << 30;
    pthread_mutex_unlock(&host->peer_lock);
    ASSERT_GE(rtcSendMessage(client->id, "offer\na=mid:second\r\n", -1), 0);
    barrier(client);
    PeerSlot slot = read_slot(host, 0);
    EXPECT_STREQ(slot.mid, "");
    EXPECT_EQ(slot.pc, 1 << 30);
    EXPECT_EQ(slot.refs[REF_PC], nullptr);
}

TEST_F(HostTest, SignalingThatTheHostDoesNotTakeChangesNothing) {
    SocketLog* client = connect_into(0);
    PeerSlot before = read_slot(host, 0);
    for (const char* text :
         {"answer\nv=0\r\na=mid:x\r\n", "candidate 0\ncandidate:1 1 UDP 1 1.2.3.4 9 typ host", "full\n",
          "no line feed", "pong"}) {
        ASSERT_GE(rtcSendMessage(client->id, text, -1), 0);
    }
    ASSERT_GE(rtcSendMessage(client->id, "offer\na=mid:binary\r\n", 20), 0);  // binary
    barrier(client);
    PeerSlot after = read_slot(host, 0);
    EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
    EXPECT_EQ(client->texts_copy(), std::vector<std::string>{"pong"});
    NetEvent event;
    EXPECT_FALSE(net_host_poll(&event));
}

struct CandidateCase {
    const char* name;
    const char* addresses;
    const char* mid;
    std::vector<std::string> candidates;
};

TEST_F(HostTest, SendsOneExtraHostCandidatePerPublicAddressAfterTheDescription) {
    // 263 characters: the cut at 255 leaves 247 of the b's and drops the last address.
    const std::string long_list = "1.2.3.4," + std::string(250, 'b') + ",5.6.7.8";
    const CandidateCase cases[] = {
        {"comma and blank",
         "1.2.3.4, 5.6.7.8",
         "",
         {"candidate 0\na=candidate:90 1 UDP 2130706431 1.2.3.4 3478 typ host",
          "candidate 0\na=candidate:91 1 UDP 2130706430 5.6.7.8 3478 typ host"}},
        {"runs of separators and the offer's media id",
         " ,1.2.3.4,,  2001:db8::1 ,",
         "data",
         {"candidate data\na=candidate:90 1 UDP 2130706431 1.2.3.4 3478 typ host",
          "candidate data\na=candidate:91 1 UDP 2130706430 2001:db8::1 3478 typ host"}},
        {"null list", nullptr, "", {}},
        {"empty list", "", "", {}},
        {"separators only", " , ", "", {}},
        // The list is kept to 255 characters and each line to 159.
        {"cut list and lines",
         long_list.c_str(),
         "",
         {"candidate 0\na=candidate:90 1 UDP 2130706431 1.2.3.4 3478 typ host",
          "candidate 0\n" + ("a=candidate:91 1 UDP 2130706430 " + std::string(247, 'b')).substr(0, 159)}},
    };
    for (const CandidateCase& c : cases) {
        SCOPED_TRACE(c.name);
        net_host_stop();
        start(c.addresses, 3478);
        SocketLog* client = connect_into(0);
        pthread_mutex_lock(&host->peer_lock);
        strcpy(host->peers[0].mid, c.mid);
        pthread_mutex_unlock(&host->peer_lock);

        PeerRef ref = live_ref(0);
        on_local_description(-1, "v=0\r\n", "answer", &ref);
        barrier(client);
        std::vector<std::string> expected = {"answer\nv=0\r\n"};
        expected.insert(expected.end(), c.candidates.begin(), c.candidates.end());
        expected.push_back("pong");
        EXPECT_EQ(client->texts_copy(), expected);
    }
}

TEST_F(HostTest, DescriptionOfATornDownLinkIsNotSent) {
    SocketLog* client = connect_into(0);
    PeerRef stale = live_ref(0);
    stale.generation -= 1;
    on_local_description(-1, "v=0\r\n", "answer", &stale);
    on_local_candidate(-1, "candidate:1 1 UDP 1 1.2.3.4 9 typ host", "0", &stale);
    barrier(client);
    EXPECT_EQ(client->texts_copy(), std::vector<std::string>{"pong"});
}

TEST_F(HostTest, KickQueuesOneDisconnectForALiveLinkOnly) {
    connect_into(0);
    // The application kicks peers it has seen connect.
    pthread_mutex_lock(&host->peer_lock);
    host->peers[0].connected = 1;
    pthread_mutex_unlock(&host->peer_lock);
    int32_t generation = read_slot(host, 0).generation;
    net_host_kick(1);   // free slot
    net_host_kick(-1);  // outside the table
    net_host_kick(MAX_PEERS);
    net_host_kick(0);
    net_host_kick(0);  // already closing
    EXPECT_FALSE(net_host_send(0, CHANNEL_RELIABLE, reinterpret_cast<const uint8_t*>("x"), 1));
    NetEvent event;
    ASSERT_TRUE(net_host_poll(&event));
    EXPECT_EQ(event.kind, NET_EVENT_DISCONNECTED);
    EXPECT_EQ(event.peer, 0);
    EXPECT_FALSE(net_host_poll(&event));
    PeerSlot slot = read_slot(host, 0);
    EXPECT_EQ(slot.in_use, 0);
    EXPECT_EQ(slot.generation, generation + 1);
}

TEST_F(HostTest, SendRefusesWhatCouldIndexOutsideTheLink) {
    SocketLog* client = connect_into(0);
    // Mark the link connected with its "channels" on the signaling socket so
    // that an accepted send would really reach the test client.
    pthread_mutex_lock(&host->peer_lock);
    host->peers[0].connected = 1;
    host->peers[0].dc[CHANNEL_RELIABLE] = host->peers[0].ws;
    host->peers[0].dc[CHANNEL_FAST] = host->peers[0].ws;
    pthread_mutex_unlock(&host->peer_lock);
    const uint8_t bytes[] = {1, 2, 3};
    struct Case {
        int32_t peer, channel, length;
    };
    const Case refused[] = {{-1, 0, 3}, {MAX_PEERS, 0, 3}, {0, 2, 3}, {0, -1, 3}, {0, 0, -1}, {1, 0, 3}};
    for (const Case& c : refused) {
        SCOPED_TRACE(std::to_string(c.peer) + "/" + std::to_string(c.channel) + "/" +
                     std::to_string(c.length));
        EXPECT_FALSE(net_host_send(c.peer, c.channel, bytes, c.length));
    }
    EXPECT_TRUE(net_host_send(0, CHANNEL_FAST, bytes, 3));
    ASSERT_TRUE(client->wait([&] { return !client->binaries.empty(); }));
    EXPECT_EQ(client->binaries.front(), std::string("\x01\x02\x03", 3));
    // The stand-in ids are the signaling socket's: keep the teardown from
    // deleting it three times.
    pthread_mutex_lock(&host->peer_lock);
    host->peers[0].dc[CHANNEL_RELIABLE] = -1;
    host->peers[0].dc[CHANNEL_FAST] = -1;
    pthread_mutex_unlock(&host->peer_lock);
}

TEST_F(HostTest, EventsQueuedBeforeAStopNeverComeOutAfterIt) {
    SocketLog* client = connect_into(0);
    (void)client;
    PeerRef ref = live_ref(0);
    on_channel_message(-1, "\x07", 1, &ref);
    net_host_kick(0);
    net_host_stop();
    NetEvent event;
    EXPECT_FALSE(net_host_poll(&event));

    // Also after a restart whose first link takes the same slot.
    on_channel_message(-1, "\x08", 1, &ref);  // a late callback of the old link
    start(nullptr);
    connect_into(0);
    EXPECT_GT(read_slot(host, 0).generation, ref.generation);
    on_channel_message(-1, "\x09", 1, &ref);
    EXPECT_FALSE(net_host_poll(&event));
}

TEST_F(HostTest, RestartKeepsOldQueuedEventsDead) {
    connect_into(0);
    PeerRef ref = live_ref(0);
    pthread_mutex_lock(&host->peer_lock);
    net_queue_push(host, NET_EVENT_MESSAGE, 0, ref.generation, CHANNEL_RELIABLE,
                   reinterpret_cast<const uint8_t*>("old"), 3);
    pthread_mutex_unlock(&host->peer_lock);
    net_host_stop();
    start(nullptr);  // would drain; so queue the old event again behind the restart
    pthread_mutex_lock(&host->peer_lock);
    net_queue_push(host, NET_EVENT_MESSAGE, 0, ref.generation, CHANNEL_RELIABLE,
                   reinterpret_cast<const uint8_t*>("old"), 3);
    pthread_mutex_unlock(&host->peer_lock);
    connect_into(0);
    EXPECT_GT(read_slot(host, 0).generation, ref.generation);
    NetEvent event;
    EXPECT_FALSE(net_host_poll(&event));
}

TEST_F(HostTest, SelfTestPassesAgainstTheHostAndFailsWhereNothingListens) {
    EXPECT_EQ(net_selftest(static_cast<uint16_t>(port)), 0);
    int stopped_port = port;
    net_host_stop();
    EXPECT_EQ(net_selftest(static_cast<uint16_t>(stopped_port)), 1);
    // A fresh run after a failed one starts from nothing.
    start(nullptr);
    EXPECT_EQ(net_selftest(static_cast<uint16_t>(port)), 0);
}

}  // namespace
