// The client link against a plain recording WebSocket server: connecting,
// the signaling texts both ways, the link's state flags and its one
// disconnect, sending, and what a torn-down link may no longer do.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net_test_support.h"

namespace {

NetContext* const client = &net_client_context;

struct ClientLinkTest : ::testing::Test {
    TestServer server;
    SocketLogPool pool;           // outlives every socket until the clean-up in TearDown
    SocketLog* remote = nullptr;  // the server's end of the client's WebSocket
    size_t accepted = 0;

    void SetUp() override {
        ASSERT_TRUE(test_server_start(&server));
        connect();
    }
    void TearDown() override {
        net_disconnect();
        drain(client);
        rtcCleanup();  // the library's thread must be stopped before the process exits
    }

    // Connects the client link and waits until its socket has opened and been
    // handled: the answer to a "ping" comes after the open handler has run.
    // The link's real peer connection then negotiates on its own and would mix
    // its offer and candidates into the texts a test checks: the slot's
    // generation is raised so that the real objects' callbacks fall silent
    // (the tests drive the callbacks themselves), and a second barrier lets a
    // text they were already sending arrive before the count starts. Callbacks
    // run one at a time on the library's thread, so the "pong" follows it.
    void connect() {
        ASSERT_TRUE(net_connect(local_url(server.port).c_str()));
        remote = test_server_wait_client(&server, accepted++);
        ASSERT_NE(remote, nullptr);
        barrier();
        pthread_mutex_lock(&client->peer_lock);
        client->peers[0].generation += 1;
        pthread_mutex_unlock(&client->peer_lock);
        barrier();
        texts_before_test = remote->texts_copy().size();
    }
    // Other texts may still come in behind the "pong": count the answers
    // rather than look at the last text.
    void barrier() {
        auto pongs = [&] { return std::count(remote->texts.begin(), remote->texts.end(), "pong"); };
        std::vector<std::string> texts = remote->texts_copy();
        auto before = std::count(texts.begin(), texts.end(), "pong");
        ASSERT_GE(rtcSendMessage(remote->id, "ping", -1), 0);
        ASSERT_TRUE(remote->wait([&] { return pongs() > before; }));
    }
    // What the remote end received since connect() returned.
    size_t texts_before_test = 0;
    std::vector<std::string> texts_since_connect() {
        std::vector<std::string> texts = remote->texts_copy();
        return std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(texts_before_test),
                                        texts.end());
    }

    static PeerRef live_ref() { return PeerRef{client, 0, read_slot(client, 0).generation, nullptr, -1}; }

    // Stand-in channel ids: two more sockets to the test server, so that what
    // net_send hands over can be read at the server's ends.
    SocketLog* channel_end[2] = {};
    int32_t channel_id[2] = {-1, -1};
    void give_link_channels() {
        for (int32_t channel : {CHANNEL_RELIABLE, CHANNEL_FAST}) {
            SocketLog* near_end = open_test_client(pool, server.port);
            channel_id[channel] = near_end->id;
            channel_end[channel] = test_server_wait_client(&server, accepted++);
            ASSERT_NE(channel_end[channel], nullptr);
        }
        drop_real_channels();
        pthread_mutex_lock(&client->peer_lock);
        client->peers[0].dc[CHANNEL_RELIABLE] = channel_id[CHANNEL_RELIABLE];
        client->peers[0].dc[CHANNEL_FAST] = channel_id[CHANNEL_FAST];
        pthread_mutex_unlock(&client->peer_lock);
    }
    // The channels that the link's socket opening created leave the slot
    // before a test puts its own ids there: they are deleted and their records
    // freed afterwards, as a teardown would, so that neither outlives the other.
    static void drop_real_channels() {
        int32_t real_id[2];
        PeerRef* real_ref[2];
        pthread_mutex_lock(&client->peer_lock);
        for (int32_t channel : {CHANNEL_RELIABLE, CHANNEL_FAST}) {
            real_id[channel] = client->peers[0].dc[channel];
            real_ref[channel] = client->peers[0].refs[REF_DC + channel];
            client->peers[0].refs[REF_DC + channel] = nullptr;
            client->peers[0].dc[channel] = -1;
        }
        pthread_mutex_unlock(&client->peer_lock);
        for (int32_t channel : {CHANNEL_RELIABLE, CHANNEL_FAST}) {
            if (real_id[channel] >= 0) rtcDeleteDataChannel(real_id[channel]);
            free(real_ref[channel]);
        }
    }
    void open_both_channels() {
        PeerRef ref = live_ref();
        on_channel_open(channel_id[CHANNEL_FAST], &ref);
        on_channel_open(channel_id[CHANNEL_RELIABLE], &ref);
    }

    std::vector<int32_t> poll_kinds() {
        std::vector<int32_t> kinds;
        NetEvent event;
        while (net_poll(&event)) {
            EXPECT_EQ(event.peer, 0);
            kinds.push_back(event.kind);
        }
        return kinds;
    }
};

using Kinds = std::vector<int32_t>;

TEST_F(ClientLinkTest, ConnectTakesSlotZeroAndAnswersPing) {
    PeerSlot slot = read_slot(client, 0);
    EXPECT_EQ(slot.in_use, 1);
    EXPECT_GE(slot.ws, 0);
    EXPECT_NE(slot.refs[REF_WS], nullptr);
    EXPECT_NE(slot.refs[REF_PC], nullptr);
    // connect() sent two pings: each got one answer.
    std::vector<std::string> texts = remote->texts_copy();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "pong"), 2);
}

TEST_F(ClientLinkTest, RejectedUrlLeavesNoLink) {
    int32_t generation = read_slot(client, 0).generation;
    EXPECT_FALSE(net_connect("http://127.0.0.1:1/"));
    PeerSlot slot = read_slot(client, 0);
    EXPECT_EQ(slot.in_use, 0);
    EXPECT_EQ(slot.generation, generation + 1);  // the earlier link was torn down
    EXPECT_FALSE(net_send(CHANNEL_RELIABLE, reinterpret_cast<const uint8_t*>("x"), 1));
    EXPECT_TRUE(remote->wait([&] { return remote->closed; }));
}

TEST_F(ClientLinkTest, NewConnectTearsTheOldLinkDownAndIgnoresItsCallbacks) {
    PeerRef old_ref = live_ref();
    SocketLog* old_remote = remote;
    connect();
    EXPECT_TRUE(old_remote->wait([&] { return old_remote->closed; }));
    // One step for the teardown, one for connect() silencing the new link's objects.
    EXPECT_EQ(read_slot(client, 0).generation, old_ref.generation + 2);

    on_channel_message(-1, "old", 3, &old_ref);
    on_channel_closed(-1, &old_ref);
    on_peer_state(-1, RTC_FAILED, &old_ref);
    on_signaling_closed(-1, &old_ref);
    PeerRef new_ref = live_ref();
    on_channel_message(-1, "new", 3, &new_ref);
    NetEvent event;
    ASSERT_TRUE(net_poll(&event));
    EXPECT_EQ(event.kind, NET_EVENT_MESSAGE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(event.data), 3), "new");
    EXPECT_FALSE(net_poll(&event));
}

TEST_F(ClientLinkTest, PingIsAnsweredEvenForATornDownLink) {
    PeerRef stale = live_ref();
    stale.generation -= 1;
    on_signaling_message(read_slot(client, 0).ws, "ping", -5, &stale);
    EXPECT_TRUE(remote->wait([&] { return remote->texts.size() > texts_before_test; }));
    EXPECT_EQ(texts_since_connect(), std::vector<std::string>{"pong"});
}

// Texts the client does not take, binary messages, and an answer and a
// candidate that the library refuses: no state changes, nothing is queued
// and nothing is sent back. They are handed to the handler with the link's
// live record (connect() has silenced the socket's own).
TEST_F(ClientLinkTest, SignalingTextsTheClientDoesNotTakeChangeNothing) {
    struct Case {
        const char* name;
        std::string bytes;
        bool text;
    };
    const Case cases[] = {
        {"offer", "offer\nv=0\r\na=mid:x\r\n", true},
        {"full", "full\n", true},
        {"no line feed", "no line feed", true},
        {"pong", "pong", true},
        {"refused answer", "answer\nv=0\r\n", true},
        {"refused candidate", "candidate 0\ncandidate:1 1 UDP 1 1.2.3.4 9 typ host", true},
        {"binary full", "full\n", false},
        {"binary ping", "ping", false},
    };
    PeerSlot before = read_slot(client, 0);
    PeerRef ref = live_ref();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int size = c.text ? -static_cast<int>(c.bytes.size()) - 1 : static_cast<int>(c.bytes.size());
        on_signaling_message(before.ws, c.bytes.c_str(), size, &ref);
        PeerSlot after = read_slot(client, 0);
        EXPECT_EQ(after.in_use, before.in_use);
        EXPECT_EQ(after.generation, before.generation);
        EXPECT_EQ(after.pc, before.pc);
        EXPECT_EQ(after.closed, 0);
        EXPECT_STREQ(after.mid, "");
        EXPECT_EQ(poll_kinds(), Kinds{});
    }
    barrier();
    EXPECT_EQ(texts_since_connect(), std::vector<std::string>{"pong"});
}

TEST_F(ClientLinkTest, CandidateMediaIdIsTheFirstWordAfterThePrefix) {
    struct Case {
        const char* message;
        const char* mid;
    };
    const Case cases[] = {
        {"candidate data\ncandidate:1 1 UDP 1 1.2.3.4 9 typ host", "data"},
        {"candidate 0123456789abcdefghijklmnopqrstuvwxyzABCD\nx", "0123456789abcdefghijklmnopqrstu"},
        {"candidate \nfirst second", "first"},
        {"candidate \n", "0"},
        {"candidate    spaced  \nline", "spaced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        char mid[CANDIDATE_MID_SIZE];
        memset(mid, 'z', sizeof(mid));
        net_candidate_media_id(c.message, mid);
        EXPECT_STREQ(mid, c.mid);
    }
}

TEST_F(ClientLinkTest, LocalDescriptionAndCandidatesGoOutAsSignalingTexts) {
    PeerRef ref = live_ref();
    on_local_description(-1, "v=0\r\na=mid:0\r\n", "offer", &ref);
    on_local_candidate(-1, "candidate:1 1 UDP 2130706431 10.0.0.1 5000 typ host", "data", &ref);
    on_local_candidate(-1, "candidate:2 1 UDP 2130706431 10.0.0.2 5000 typ host", nullptr, &ref);
    on_local_candidate(-1, nullptr, "data", &ref);
    on_local_candidate(-1, nullptr, nullptr, &ref);
    barrier();
    EXPECT_EQ(texts_since_connect(),
              (std::vector<std::string>{
                  "offer\nv=0\r\na=mid:0\r\n",
                  "candidate data\ncandidate:1 1 UDP 2130706431 10.0.0.1 5000 typ host",
                  "candidate 0\ncandidate:2 1 UDP 2130706431 10.0.0.2 5000 typ host",
                  "candidate\ndata",
                  "candidate\n0",
                  "pong",
              }));
}

TEST_F(ClientLinkTest, OverlongSignalingTextIsCutToItsBuffer) {
    std::string sdp(20000, 'a');
    PeerRef ref = live_ref();
    on_local_description(-1, sdp.c_str(), "offer", &ref);
    barrier();
    std::vector<std::string> texts = texts_since_connect();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].size(), 16383u);
    EXPECT_EQ(texts[0], "offer\n" + sdp.substr(0, 16383 - 6));
    EXPECT_EQ(texts[1], "pong");
}

TEST_F(ClientLinkTest, ConnectedOnceBothChannelsOpenThenOneDisconnect) {
    give_link_channels();
    PeerRef ref = live_ref();
    const uint8_t bytes[] = {0x41, 0};
    on_channel_open(channel_id[CHANNEL_FAST], &ref);
    EXPECT_FALSE(net_send(CHANNEL_FAST, bytes, 2));                  // not connected yet
    on_channel_message(channel_id[CHANNEL_FAST], "\x41", 1, &ref);   // ahead of the connect
    on_channel_message(channel_id[CHANNEL_FAST], "text", -5, &ref);  // text is not a game message
    on_channel_open(channel_id[CHANNEL_RELIABLE], &ref);
    on_channel_open(channel_id[CHANNEL_RELIABLE], &ref);  // no second connect
    on_signaling_closed(-1, &ref);                        // the channels carry the link now
    on_peer_state(-1, RTC_CONNECTED, &ref);
    NetEvent event;
    ASSERT_TRUE(net_poll(&event));
    EXPECT_EQ(event.kind, NET_EVENT_MESSAGE);
    EXPECT_EQ(event.channel, CHANNEL_FAST);
    EXPECT_EQ(poll_kinds(), Kinds{NET_EVENT_CONNECTED});

    EXPECT_TRUE(net_send(CHANNEL_FAST, bytes, 2));
    EXPECT_TRUE(net_send(CHANNEL_RELIABLE, bytes, 0));
    ASSERT_TRUE(
        channel_end[CHANNEL_FAST]->wait([&] { return !channel_end[CHANNEL_FAST]->binaries.empty(); }));
    EXPECT_EQ(channel_end[CHANNEL_FAST]->binaries.front(), std::string("\x41\0", 2));
    ASSERT_TRUE(channel_end[CHANNEL_RELIABLE]->wait(
        [&] { return !channel_end[CHANNEL_RELIABLE]->binaries.empty(); }));
    EXPECT_EQ(channel_end[CHANNEL_RELIABLE]->binaries.front(), "");
    // A channel outside the pair or a negative length could reach past the
    // id table or turn the bytes into text: both are refused.
    EXPECT_FALSE(net_send(2, bytes, 2));
    EXPECT_FALSE(net_send(-1, bytes, 2));
    EXPECT_FALSE(net_send(CHANNEL_FAST, bytes, -1));

    on_channel_closed(channel_id[CHANNEL_RELIABLE], &ref);
    on_peer_state(-1, RTC_FAILED, &ref);
    on_channel_closed(channel_id[CHANNEL_FAST], &ref);
    EXPECT_FALSE(net_send(CHANNEL_FAST, bytes, 2));  // queued, not yet polled
    EXPECT_EQ(read_slot(client, 0).in_use, 1);
    ASSERT_TRUE(net_poll(&event));
    EXPECT_EQ(event.kind, NET_EVENT_DISCONNECTED);
    EXPECT_EQ(read_slot(client, 0).in_use, 0);
    EXPECT_EQ(read_slot(client, 0).generation, ref.generation + 1);
    EXPECT_FALSE(net_poll(&event));
    EXPECT_TRUE(remote->wait([&] { return remote->closed; }));  // signaling socket deleted
}

TEST_F(ClientLinkTest, LossBeforeConnectingEndsTheAttemptOnce) {
    struct Case {
        const char* name;
        void (*lose)(PeerRef*);
    };
    const Case cases[] = {
        {"signaling closed", [](PeerRef* ref) { on_signaling_closed(-1, ref); }},
        {"signaling error", [](PeerRef* ref) { on_signaling_error(-1, "refused", ref); }},
        {"peer disconnected", [](PeerRef* ref) { on_peer_state(-1, RTC_DISCONNECTED, ref); }},
        {"peer failed", [](PeerRef* ref) { on_peer_state(-1, RTC_FAILED, ref); }},
        {"peer closed", [](PeerRef* ref) { on_peer_state(-1, RTC_CLOSED, ref); }},
        {"channel closed", [](PeerRef* ref) { on_channel_closed(-1, ref); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        PeerRef ref = live_ref();
        on_peer_state(-1, RTC_NEW, &ref);
        on_peer_state(-1, RTC_CONNECTING, &ref);
        c.lose(&ref);
        c.lose(&ref);
        on_signaling_closed(-1, &ref);
        EXPECT_EQ(poll_kinds(), Kinds{NET_EVENT_DISCONNECTED});
        EXPECT_EQ(read_slot(client, 0).in_use, 0);
    }
}

TEST_F(ClientLinkTest, SignalingErrorIsLoggedWhateverTheRecord) {
    PeerRef stale = live_ref();
    stale.generation -= 1;
    testing::internal::CaptureStderr();
    on_signaling_error(-1, "connection refused", &stale);
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged, "net: signaling error: connection refused\n");
    EXPECT_EQ(poll_kinds(), Kinds{});
}

// A server that can't be reached fails every retry the same way: its error
// is printed when it starts and when its cause changes, and the link that
// connects at last ends it with one line; a failure after that is news.
TEST_F(ClientLinkTest, SignalingErrorsArePrintedWhenTheyStartOrChangeAndEndWithAConnect) {
    struct Step {
        const char* error;  // null: the link connects
        const char* printed;
    };
    const Step steps[] = {
        {"connection refused", "net: signaling error: connection refused\n"},
        {"connection refused", ""},
        {"connection refused", ""},
        {"cannot resolve game.example", "net: signaling error: cannot resolve game.example\n"},
        {"cannot resolve game.example", ""},
        {nullptr, "net: connected after signaling errors\n"},
        {"cannot resolve game.example", "net: signaling error: cannot resolve game.example\n"},
    };
    give_link_channels();
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(index++);
        testing::internal::CaptureStderr();
        if (step.error) {
            // From an attempt that has been given up, as a retry's would be.
            PeerRef earlier = live_ref();
            earlier.generation -= 1;
            on_signaling_error(-1, step.error, &earlier);
        } else {
            open_both_channels();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), step.printed);
    }
    EXPECT_EQ(poll_kinds(), Kinds{NET_EVENT_CONNECTED});
}

TEST_F(ClientLinkTest, RemoteChannelIsFiledByItsLabel) {
    drop_real_channels();
    PeerRef ref = live_ref();
    // An id the library does not know has no label: it is not "fast".
    on_data_channel(-1, 1 << 29, &ref);
    PeerSlot slot = read_slot(client, 0);
    EXPECT_EQ(slot.dc[CHANNEL_RELIABLE], 1 << 29);
    EXPECT_NE(slot.refs[REF_DC + CHANNEL_RELIABLE], nullptr);
    EXPECT_EQ(slot.dc[CHANNEL_FAST], -1);
    // A later one of the same kind is refused: the first stays the link's,
    // and the later one is kept aside until the link goes, with a record
    // that is never live.
    PeerRef* first = slot.refs[REF_DC + CHANNEL_RELIABLE];
    on_data_channel(-1, (1 << 29) + 1, &ref);
    pthread_mutex_lock(&client->peer_lock);
    EXPECT_EQ(client->peers[0].dc[CHANNEL_RELIABLE], 1 << 29);
    EXPECT_EQ(client->peers[0].refs[REF_DC + CHANNEL_RELIABLE], first);
    const PeerRef* refused = client->peers[0].displaced;
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->object, (1 << 29) + 1);
    EXPECT_EQ(refused->next_displaced, nullptr);
    EXPECT_FALSE(net_ref_is_live(refused));
    EXPECT_TRUE(net_ref_is_live(first));
    pthread_mutex_unlock(&client->peer_lock);
}

TEST(ClientLinkNoLink, DisconnectAndSendWithoutALinkDoNothing) {
    net_disconnect();
    PeerSlot before = read_slot(client, 0);
    net_disconnect();
    EXPECT_EQ(read_slot(client, 0).generation, before.generation);
    EXPECT_FALSE(net_send(CHANNEL_RELIABLE, reinterpret_cast<const uint8_t*>("x"), 1));
    NetEvent event;
    EXPECT_FALSE(net_poll(&event));
}

}  // namespace
