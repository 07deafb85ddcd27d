// The event queue and its poll on a context of the test's own: ring growth
// and order, message bytes and their lifetime, and the generation rule.
#include <string.h>

#include <string>

#include "net_test_support.h"

namespace {

struct QueueTest : ::testing::Test {
    NetContext context;

    void SetUp() override {
        pthread_mutex_init(&context.queue_lock, nullptr);
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&context.peer_lock, &attributes);
        pthread_mutexattr_destroy(&attributes);
        for (int32_t i = 0; i < MAX_PEERS; ++i) take_slot(i);
    }

    void TearDown() override {
        drain(&context);
        free(context.entries);
        pthread_mutex_destroy(&context.queue_lock);
        pthread_mutex_destroy(&context.peer_lock);
    }

    // A link that has connected: the application has seen it.
    void take_slot(int32_t index) {
        net_reset_slot(&context.peers[index]);
        context.peers[index].in_use = 1;
        context.peers[index].connected = 1;
    }

    void push_message(int32_t slot, int32_t channel, const std::string& bytes) {
        pthread_mutex_lock(&context.peer_lock);
        net_queue_push(&context, NET_EVENT_MESSAGE, slot, context.peers[slot].generation, channel,
                       reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
        pthread_mutex_unlock(&context.peer_lock);
    }

    void push_kind(int32_t slot, int32_t kind, int32_t generation) {
        pthread_mutex_lock(&context.peer_lock);
        net_queue_push(&context, kind, slot, generation, 0, nullptr, 0);
        pthread_mutex_unlock(&context.peer_lock);
    }

    std::string poll_text() {
        NetEvent event;
        if (!net_context_poll(&context, &event)) return "<none>";
        if (event.kind != NET_EVENT_MESSAGE) return "<kind " + std::to_string(event.kind) + ">";
        return std::string(reinterpret_cast<const char*>(event.data), static_cast<size_t>(event.length));
    }
};

TEST_F(QueueTest, GrowsFromFirstRingAndKeepsOrderAcrossWrapAround) {
    push_message(0, CHANNEL_RELIABLE, "m0");
    EXPECT_EQ(context.capacity, 256);
    // Move the head forward so that the full ring wraps around before it grows.
    for (int i = 1; i < 100; ++i) push_message(0, CHANNEL_RELIABLE, "m" + std::to_string(i));
    for (int i = 0; i < 90; ++i) ASSERT_EQ(poll_text(), "m" + std::to_string(i));
    int next_pushed = 100;
    while (context.count < 256) push_message(0, CHANNEL_RELIABLE, "m" + std::to_string(next_pushed++));
    EXPECT_EQ(context.capacity, 256);
    EXPECT_NE(context.head, 0);
    push_message(0, CHANNEL_RELIABLE, "m" + std::to_string(next_pushed++));
    EXPECT_EQ(context.capacity, 512);
    for (int i = 90; i < next_pushed; ++i) ASSERT_EQ(poll_text(), "m" + std::to_string(i));
    EXPECT_EQ(poll_text(), "<none>");
}

TEST_F(QueueTest, MessageBytesLiveUntilTheNextPoll) {
    push_message(3, CHANNEL_FAST, "hello");
    NetEvent event;
    ASSERT_TRUE(net_context_poll(&context, &event));
    EXPECT_EQ(event.kind, NET_EVENT_MESSAGE);
    EXPECT_EQ(event.channel, CHANNEL_FAST);
    ASSERT_EQ(event.length, 5);
    EXPECT_EQ(memcmp(event.data, "hello", 5), 0);
    EXPECT_EQ(context.last_payload, event.data);
    // The empty poll frees the bytes handed out before (the address sanitizer
    // run reports it when they would leak).
    EXPECT_FALSE(net_context_poll(&context, &event));
    EXPECT_EQ(context.last_payload, nullptr);
}

TEST_F(QueueTest, EmptyMessageHasNoBytes) {
    push_message(0, CHANNEL_RELIABLE, "");
    NetEvent event;
    ASSERT_TRUE(net_context_poll(&context, &event));
    EXPECT_EQ(event.kind, NET_EVENT_MESSAGE);
    EXPECT_EQ(event.length, 0);
    EXPECT_EQ(event.data, nullptr);
}

TEST_F(QueueTest, PeerIsTheSlotOnTheHostAndZeroOnTheClient) {
    for (uint8_t is_host : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(is_host ? "host" : "client");
        context.is_host = is_host;
        push_message(7, CHANNEL_RELIABLE, "x");
        push_kind(63, NET_EVENT_CONNECTED, 0);
        NetEvent event;
        ASSERT_TRUE(net_context_poll(&context, &event));
        EXPECT_EQ(event.peer, is_host ? 7 : 0);
        ASSERT_TRUE(net_context_poll(&context, &event));
        EXPECT_EQ(event.kind, NET_EVENT_CONNECTED);
        EXPECT_EQ(event.peer, is_host ? 63 : 0);
        EXPECT_EQ(event.channel, 0);
        EXPECT_EQ(event.length, 0);
    }
}

TEST_F(QueueTest, PolledDisconnectFreesTheSlotAndSkipsWhatFollowsFromThatLink) {
    context.is_host = 1;
    push_message(2, CHANNEL_RELIABLE, "before");
    push_kind(2, NET_EVENT_DISCONNECTED, 0);
    push_message(2, CHANNEL_RELIABLE, "behind");
    push_message(4, CHANNEL_RELIABLE, "other link");

    EXPECT_EQ(poll_text(), "before");
    NetEvent event;
    ASSERT_TRUE(net_context_poll(&context, &event));
    EXPECT_EQ(event.kind, NET_EVENT_DISCONNECTED);
    EXPECT_EQ(event.peer, 2);
    EXPECT_EQ(context.peers[2].in_use, 0);
    EXPECT_EQ(context.peers[2].generation, 1);
    EXPECT_EQ(context.peers[2].ws, -1);
    EXPECT_EQ(context.peers[2].pc, -1);
    EXPECT_EQ(poll_text(), "other link");
    EXPECT_EQ(poll_text(), "<none>");
}

// The server's application never saw a link that did not connect: its end
// frees the slot without an event. The client started its own link and
// hears of its end either way.
TEST_F(QueueTest, OnlyTheServerSideEndsALinkThatNeverConnectedWithoutAnEvent) {
    for (uint8_t is_host : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(is_host ? "host" : "client");
        context.is_host = is_host;
        context.peers[5].connected = 0;
        int32_t generation = context.peers[5].generation;
        push_kind(5, NET_EVENT_DISCONNECTED, generation);
        push_message(6, CHANNEL_RELIABLE, "other link");
        NetEvent event;
        ASSERT_TRUE(net_context_poll(&context, &event));
        EXPECT_EQ(event.kind, is_host ? NET_EVENT_MESSAGE : NET_EVENT_DISCONNECTED);
        if (!is_host) {
            EXPECT_EQ(poll_text(), "other link");
        }
        EXPECT_EQ(poll_text(), "<none>");
        EXPECT_EQ(context.peers[5].in_use, 0);
        EXPECT_EQ(context.peers[5].generation, generation + 1);
        take_slot(5);
    }
}

TEST_F(QueueTest, EventsOfAnEarlierLinkInARetakenSlotAreDropped) {
    push_message(0, CHANNEL_RELIABLE, "old link");
    pthread_mutex_lock(&context.peer_lock);
    LinkObjects objects = net_release_slot_locked(&context.peers[0]);
    pthread_mutex_unlock(&context.peer_lock);
    net_delete_link(objects);
    take_slot(0);
    EXPECT_EQ(context.peers[0].generation, 1);
    push_message(0, CHANNEL_RELIABLE, "new link");
    EXPECT_EQ(poll_text(), "new link");
    EXPECT_EQ(poll_text(), "<none>");
}

TEST_F(QueueTest, PolledDisconnectHasReleasedTheLinksObjectsBeforeItReturns) {
    TestServer server;
    ASSERT_TRUE(test_server_start(&server));
    SocketLogPool pool;
    SocketLog* client = open_test_client(pool, server.port);
    SocketLog* accepted = test_server_wait_client(&server, 0);
    ASSERT_NE(accepted, nullptr);

    // The link's signaling socket is the accepted end; its record is filed
    // in the slot so that the teardown frees it.
    context.peers[5].ws = accepted->id;
    context.peers[5].refs[REF_WS] = net_make_ref(&context, 5, 0, accepted->id);
    rtcSetUserPointer(accepted->id, context.peers[5].refs[REF_WS]);
    push_kind(5, NET_EVENT_DISCONNECTED, 0);
    NetEvent event;
    ASSERT_TRUE(net_context_poll(&context, &event));
    EXPECT_EQ(event.kind, NET_EVENT_DISCONNECTED);
    EXPECT_EQ(rtcGetUserPointer(accepted->id), nullptr);  // no such object any more
    EXPECT_FALSE(rtcIsOpen(accepted->id));
    EXPECT_TRUE(client->wait([&] { return client->closed; }));
    rtcDeleteWebSocket(client->id);
    rtcDeleteWebSocketServer(server.id);
    rtcCleanup();  // the library's thread must be stopped before the process exits
}

// NET_LOG is read as a base-10 number with optional leading blanks and sign;
// unset means warnings (3), text without digits means 0, and values beyond
// the library's 0 to 6 are taken as the nearest end.
TEST(NetLogLevel, ReadsTheEnvironmentTextIntoTheLibrarysRange) {
    struct Case {
        const char* text;
        rtcLogLevel level;
    };
    const Case cases[] = {
        {nullptr, RTC_LOG_WARNING},
        {"0", RTC_LOG_NONE},
        {"6", RTC_LOG_VERBOSE},
        {"4", RTC_LOG_INFO},
        {"  +2", RTC_LOG_ERROR},
        {"5 and more", RTC_LOG_DEBUG},
        {"", RTC_LOG_NONE},
        {"loud", RTC_LOG_NONE},
        {"-1", RTC_LOG_NONE},
        {"7", RTC_LOG_VERBOSE},
        {"99999999999999999999999", RTC_LOG_VERBOSE},
        {"-99999999999999999999999", RTC_LOG_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        EXPECT_EQ(net_log_level(c.text), c.level);
    }
}

}  // namespace
