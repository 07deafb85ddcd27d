// Our WebSocket client against our WebSocket server on 127.0.0.1, and raw
// TCP peers that feed the server what a broken or hostile client would.
#include "rtc_test_support.h"
#include "ws.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>

namespace {

class WsLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        rtcInitLogger(RTC_LOG_WARNING, nullptr);
        server = make_server(echo_on_client, nullptr, &port);
        ASSERT_GT(server, 0);
        ASSERT_GT(port, 0);
    }

    void TearDown() override { rtcCleanup(); }

    // A client of ours, connected and open.
    int open_client(Recorder& recorder) {
        int ws = rtcCreateWebSocket(local_url(port).c_str());
        EXPECT_GT(ws, 0);
        recorder_attach(ws, &recorder);
        EXPECT_TRUE(recorder.wait([&] { return recorder.opens == 1 || recorder.closes > 0; }));
        EXPECT_EQ(recorder.opens, 1) << recorder.last_error;
        return ws;
    }

    RecorderPool recorders;
    int server = -1;
    uint16_t port = 0;
};

TEST_F(WsLoopback, EchoesTextAndBinaryOfEverySizeInOrder) {
    Recorder& client = recorders.make();
    int ws = open_client(client);
    const size_t sizes[] = {0, 1, 125, 126, 1172, 65535, 65536, WS_MAX_MESSAGE};
    std::vector<RecordedMessage> sent;
    for (size_t size : sizes) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; i++) data[i] = static_cast<char>(i * 31 + size);
        ASSERT_EQ(rtcSendMessage(ws, data.data(), static_cast<int>(size)), 0) << size;
        sent.push_back({false, data});
    }
    for (const char* text : {"hello", "", "h\xC3\xA9llo"}) {
        ASSERT_EQ(rtcSendMessage(ws, text, -1), 0);
        sent.push_back({true, text});
    }
    ASSERT_TRUE(client.wait([&] { return client.messages.size() == sent.size(); }));
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(client.messages[i].text, sent[i].text) << i;
        EXPECT_EQ(client.messages[i].data, sent[i].data) << i;
    }
}

TEST_F(WsLoopback, BadArgumentsAreRefused) {
    EXPECT_EQ(rtcCreateWebSocket("http://127.0.0.1/"), RTC_ERR_INVALID);
    EXPECT_EQ(rtcCreateWebSocket(nullptr), RTC_ERR_INVALID);
    EXPECT_EQ(rtcCreateWebSocket("ws://127.0.0.1:99999/"), RTC_ERR_INVALID);
    EXPECT_EQ(rtcCreateWebSocketServer(nullptr, echo_on_client), RTC_ERR_INVALID);
    rtcWsServerConfiguration tls{};
    tls.enableTls = true;
    EXPECT_EQ(rtcCreateWebSocketServer(&tls, echo_on_client), RTC_ERR_INVALID);

    Recorder& client = recorders.make();
    int ws = open_client(client);
    std::string big(WS_MAX_MESSAGE + 1, 'x');
    EXPECT_EQ(rtcSendMessage(ws, big.data(), static_cast<int>(big.size())), RTC_ERR_INVALID);
    EXPECT_EQ(rtcSendMessage(ws, nullptr, 3), RTC_ERR_INVALID);
    EXPECT_EQ(rtcSendMessage(ws, "\xFF\xFE", -1), RTC_ERR_INVALID);  // text must be UTF-8
    EXPECT_EQ(rtcSendMessage(ws + 1000, "x", 1), RTC_ERR_INVALID);
    EXPECT_EQ(rtcSendMessage(server, "x", 1), RTC_ERR_INVALID);
    EXPECT_EQ(rtcSetMessageCallback(server, recorder_on_message), RTC_ERR_INVALID);
    EXPECT_EQ(rtcSetLocalDescriptionCallback(ws, nullptr), RTC_ERR_INVALID);
    EXPECT_EQ(rtcDeleteWebSocketServer(ws), RTC_ERR_INVALID);
    EXPECT_EQ(rtcDeleteWebSocket(server), RTC_ERR_INVALID);
    EXPECT_FALSE(rtcIsOpen(ws + 1000));
    EXPECT_EQ(rtcGetUserPointer(ws + 1000), nullptr);

    // Nothing refused above reached the server: the echo still lines up.
    ASSERT_EQ(rtcSendMessage(ws, "after", -1), 0);
    ASSERT_TRUE(client.wait([&] { return client.messages.size() == 1; }));
    EXPECT_EQ(client.messages[0].data, "after");
}

TEST_F(WsLoopback, SendBeforeOpenFailsAndDeletedIdsStayUnknown) {
    // A server that never answers the upgrade keeps the socket from opening.
    uint16_t mute_port = 0;
    int listener = listen_local(&mute_port);
    ASSERT_GE(listener, 0);
    int ws = rtcCreateWebSocket(local_url(mute_port).c_str());
    ASSERT_GT(ws, server);
    EXPECT_FALSE(rtcIsOpen(ws));
    EXPECT_EQ(rtcSendMessage(ws, "x", 1), RTC_ERR_FAILURE);
    EXPECT_EQ(rtcSendMessage(ws, "x", -1), RTC_ERR_FAILURE);
    EXPECT_EQ(rtcDeleteWebSocket(ws), 0);
    close(listener);
    EXPECT_EQ(rtcDeleteWebSocket(ws), RTC_ERR_INVALID);
    EXPECT_EQ(rtcSendMessage(ws, "x", 1), RTC_ERR_INVALID);
    int next = rtcCreateWebSocket(local_url(port).c_str());
    EXPECT_GT(next, ws);
}

TEST_F(WsLoopback, RefusedConnectionReportsErrorThenClosed) {
    Recorder& client = recorders.make();
    uint16_t closed_port = unused_port();
    int fds_before = count_open_fds();  // the library thread runs already
    int ws = rtcCreateWebSocket(local_url(closed_port).c_str());
    ASSERT_GT(ws, 0);
    recorder_attach(ws, &client);
    ASSERT_TRUE(client.wait([&] { return client.closes == 1; }));
    EXPECT_EQ(count_open_fds(), fds_before);
    EXPECT_EQ(client.order, (std::vector<std::string>{"error", "closed"}));
    EXPECT_NE(client.last_error.find("refused"), std::string::npos) << client.last_error;
    EXPECT_FALSE(rtcIsOpen(ws));
    EXPECT_EQ(rtcSendMessage(ws, "x", 1), RTC_ERR_FAILURE);
}

TEST_F(WsLoopback, PortInUseFailsToListen) {
    rtcWsServerConfiguration config{};
    config.port = port;
    EXPECT_EQ(rtcCreateWebSocketServer(&config, echo_on_client), RTC_ERR_FAILURE);
}

void full_on_client(int, int ws, void* ptr) {
    // What a server with no free slot does: refuse at once and hang up.
    EXPECT_EQ(rtcSendMessage(ws, "full\n", -1), 0);
    EXPECT_EQ(rtcDeleteWebSocket(ws), 0);
    static_cast<Recorder*>(ptr)->changed.notify_all();
}

TEST_F(WsLoopback, ClientCallbackCanSendAtOnceAndHangUp) {
    Recorder& unused = recorders.make();
    uint16_t full_port = 0;
    int full_server = make_server(full_on_client, &unused, &full_port);
    ASSERT_GT(full_server, 0);
    Recorder& client = recorders.make();
    int ws = rtcCreateWebSocket(local_url(full_port).c_str());
    recorder_attach(ws, &client);
    ASSERT_TRUE(client.wait([&] { return client.closes == 1; }));
    ASSERT_EQ(client.messages.size(), 1u);
    EXPECT_TRUE(client.messages[0].text);
    EXPECT_EQ(client.messages[0].data, "full\n");
    EXPECT_EQ(client.errors, 0) << client.last_error;
    EXPECT_EQ(client.order.back(), "closed");
}

// The server side keeps its own recorder per accepted socket.
struct ServerSide {
    Recorder recorder;
};

void recording_on_client(int, int ws, void* ptr) {
    auto* side = static_cast<ServerSide*>(ptr);
    recorder_attach(ws, &side->recorder);
    std::lock_guard<std::mutex> guard(side->recorder.lock);
    side->recorder.clients.push_back(ws);
    side->recorder.changed.notify_all();
}

TEST_F(WsLoopback, CloseFromEitherSideReachesTheOther) {
    ServerSide side;
    uint16_t side_port = 0;
    ASSERT_GT(make_server(recording_on_client, &side, &side_port), 0);

    // Client closes: the server's socket reports closed, without an error.
    Recorder& first = recorders.make();
    int ws = rtcCreateWebSocket(local_url(side_port).c_str());
    recorder_attach(ws, &first);
    ASSERT_TRUE(first.wait([&] { return first.opens == 1; }));
    ASSERT_TRUE(side.recorder.wait([&] { return side.recorder.clients.size() == 1; }));
    EXPECT_EQ(rtcDeleteWebSocket(ws), 0);
    ASSERT_TRUE(side.recorder.wait([&] { return side.recorder.closes == 1; }));
    EXPECT_EQ(side.recorder.errors, 0) << side.recorder.last_error;

    // Server closes: the client reports closed, without an error.
    Recorder& second = recorders.make();
    ws = rtcCreateWebSocket(local_url(side_port).c_str());
    recorder_attach(ws, &second);
    ASSERT_TRUE(second.wait([&] { return second.opens == 1; }));
    ASSERT_TRUE(side.recorder.wait([&] { return side.recorder.clients.size() == 2; }));
    int accepted = side.recorder.clients[1];
    EXPECT_TRUE(rtcIsOpen(accepted));
    EXPECT_EQ(rtcDeleteWebSocket(accepted), 0);
    ASSERT_TRUE(second.wait([&] { return second.closes == 1; }));
    EXPECT_EQ(second.errors, 0) << second.last_error;
    EXPECT_FALSE(rtcIsOpen(ws));
    rtcCleanup();  // before side goes out of scope
}

TEST_F(WsLoopback, DeletedServerStopsListeningButKeepsItsSockets) {
    Recorder& client = recorders.make();
    int ws = open_client(client);
    EXPECT_EQ(rtcDeleteWebSocketServer(server), 0);
    // The accepted socket still echoes.
    ASSERT_EQ(rtcSendMessage(ws, "still here", -1), 0);
    ASSERT_TRUE(client.wait([&] { return client.messages.size() == 1; }));
    // New connections are refused.
    Recorder& late = recorders.make();
    int refused = rtcCreateWebSocket(local_url(port).c_str());
    recorder_attach(refused, &late);
    ASSERT_TRUE(late.wait([&] { return late.closes == 1; }));
    EXPECT_EQ(late.opens, 0);
}

struct RawCase {
    const char* what;
    std::string bytes;
    const char* status;      // the status line's start
    std::string after_head;  // everything the server sends after its head
};

std::string close_frame(uint16_t code) {
    return std::string{'\x88', '\x02', static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

TEST_F(WsLoopback, MalformedInputClosesOnlyThatConnection) {
    Recorder& client = recorders.make();
    int ws = open_client(client);

    std::string upgrade = RAW_UPGRADE_REQUEST;
    // A refused upgrade gets its HTTP answer and nothing else: the bytes it
    // sent are never read as WebSocket frames.
    const RawCase cases[] = {
        {"not HTTP", "GARBAGE\r\n\r\n", "HTTP/1.1 400", ""},
        {"plain GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", ""},
        {"endless head", "GET / HTTP/1.1\r\nX: " + std::string(WS_MAX_HEADER_BYTES + 10, 'a'), "HTTP/1.1 400",
         ""},
        {"head then frame bytes",
         "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string("\x88\x80\x01\x02\x03\x04", 6), "HTTP/1.1 400",
         ""},
        {"unmasked frame", upgrade + std::string("\x82\x01x", 3), "HTTP/1.1 101", close_frame(1002)},
        {"reserved bits", upgrade + std::string("\xF2\x80\x01\x02\x03\x04", 6), "HTTP/1.1 101",
         close_frame(1002)},
        {"frame over 256 KiB", upgrade + std::string("\x82\xFF\x00\x00\x00\x00\x00\x04\x00\x01", 10),
         "HTTP/1.1 101", close_frame(1009)},
        {"continuation first", upgrade + std::string("\x80\x80\x01\x02\x03\x04", 6), "HTTP/1.1 101",
         close_frame(1002)},
        {"text not UTF-8", upgrade + std::string("\x81\x81\x00\x00\x00\x00\xFF", 7), "HTTP/1.1 101",
         close_frame(1007)},
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = raw_connect(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(raw_send(fd, c.bytes));
        std::string answer = raw_read_to_end(fd);
        close(fd);
        EXPECT_EQ(answer.compare(0, strlen(c.status), c.status), 0) << answer;
        size_t head_end = answer.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << answer;
        EXPECT_EQ(answer.substr(head_end + 4), c.after_head);
        // Our own client is unaffected.
        size_t before = client.messages.size();
        ASSERT_EQ(rtcSendMessage(ws, c.what, -1), 0);
        ASSERT_TRUE(client.wait([&] { return client.messages.size() == before + 1; }));
    }
    EXPECT_EQ(client.closes, 0);
}

TEST_F(WsLoopback, ServerAnswersPingsAndEchoesFragmentedMessages) {
    int fd = raw_connect(port);
    std::string frames;
    auto masked = [&](uint8_t first, const std::string& payload) {
        const uint8_t key[4] = {9, 8, 7, 6};
        uint8_t header[WS_MAX_FRAME_HEADER];
        size_t n = ws_write_frame_header(header, first & 0x80, first & 0x0F, payload.size(), key);
        std::string body = payload;
        ws_apply_mask(reinterpret_cast<uint8_t*>(body.data()), body.size(), key, 0);
        frames += std::string(reinterpret_cast<char*>(header), n) + body;
    };
    masked(0x02, "frag");     // binary, not final
    masked(0x89, "are you");  // ping in between
    masked(0x80, "mented");   // final continuation
    ASSERT_TRUE(raw_send(fd, std::string(RAW_UPGRADE_REQUEST) + frames));
    std::string expected = std::string("\x8A\x07"
                                       "are you",
                                       9) +
                           std::string("\x82\x0A"
                                       "fragmented",
                                       12);
    std::string answer;
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos || answer.size() < head_end + 4 + expected.size()) {
        std::string more = raw_read_some(fd);
        ASSERT_FALSE(more.empty()) << answer;
        answer += more;
        head_end = answer.find("\r\n\r\n");
    }
    EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 101"), 0);
    EXPECT_NE(answer.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
    EXPECT_EQ(answer.substr(head_end + 4), expected);

    // Our close is answered with the same code, and the server hangs up.
    frames.clear();
    masked(0x88, "\x03\xE8");
    ASSERT_TRUE(raw_send(fd, frames));
    EXPECT_EQ(raw_read_to_end(fd), std::string("\x88\x02\x03\xE8", 4));
    close(fd);
}

TEST_F(WsLoopback, PendingUpgradesAreLimited) {
    std::vector<int> idle;
    for (int i = 0; i < WS_MAX_PENDING_UPGRADES; i++) {
        int fd = raw_connect(port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // Every pending slot is taken by a client that never upgrades, all from
    // one address, so the server hangs up on the next one from that address
    // at once (not after the upgrade time).
    int extra = raw_connect(port);
    ASSERT_GE(extra, 0);
    EXPECT_EQ(raw_read_to_end(extra), "");
    close(extra);
    for (int fd : idle) close(fd);
    // Once the idle ones are gone, clients get through again. The server
    // sees their hang-ups on its own time, so a client that comes first may
    // still be refused: try again until one opens.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool opened = false;
    while (!opened && std::chrono::steady_clock::now() < deadline) {
        Recorder& client = recorders.make();
        int ws = rtcCreateWebSocket(local_url(port).c_str());
        ASSERT_GE(ws, 0);
        recorder_attach(ws, &client);
        ASSERT_TRUE(client.wait([&] { return client.opens > 0 || client.closes > 0 || client.errors > 0; }));
        opened = client.opens == 1;
        if (!opened) rtcDeleteWebSocket(ws);
    }
    EXPECT_TRUE(opened);
}

// Restores the descriptor limit and closes the fillers whatever happens.
struct DescriptorSqueeze {
    rlimit saved{};
    std::vector<int> fillers;
    ~DescriptorSqueeze() {
        for (int fd : fillers) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    }
};

TEST_F(WsLoopback, RunningOutOfDescriptorsPausesAcceptingWithoutSpinning) {
    rtcInitLogger(RTC_LOG_ERROR, nullptr);
    DescriptorSqueeze squeeze;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &squeeze.saved), 0);
    int highest = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) highest = std::max(highest, atoi(entry->d_name));
        closedir(dir);
    }
    rlimit tight = squeeze.saved;
    tight.rlim_cur = static_cast<rlim_t>(highest) + 2;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Take every free descriptor, then give one back for our raw client:
    // the server has none left for accepting it.
    for (int fd; (fd = dup(STDIN_FILENO)) >= 0;) squeeze.fillers.push_back(fd);
    ASSERT_FALSE(squeeze.fillers.empty());
    close(squeeze.fillers.back());
    squeeze.fillers.pop_back();
    int fd = raw_connect(port);
    ASSERT_GE(fd, 0);

    timespec cpu_before{}, cpu_after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_before);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_after);
    double cpu_ms =
        (cpu_after.tv_sec - cpu_before.tv_sec) * 1e3 + (cpu_after.tv_nsec - cpu_before.tv_nsec) / 1e6;
    EXPECT_LT(cpu_ms, 100.0) << "the library thread spins on the listening socket";

    // Descriptors back: the waiting client is accepted and upgraded.
    for (int filler : squeeze.fillers) close(filler);
    squeeze.fillers.clear();
    setrlimit(RLIMIT_NOFILE, &squeeze.saved);
    ASSERT_TRUE(raw_send(fd, RAW_UPGRADE_REQUEST));
    std::string answer = raw_read_some(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
    close(fd);
}

TEST_F(WsLoopback, MessagesBeforeCallbacksAreKept) {
    // No callbacks at all on the client until it has received everything.
    int ws = rtcCreateWebSocket(local_url(port).c_str());
    for (int i = 0; i < 1000 && !rtcIsOpen(ws); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(rtcIsOpen(ws));
    for (int i = 0; i < 5; i++) ASSERT_EQ(rtcSendMessage(ws, std::to_string(i).c_str(), -1), 0);
    Recorder& client = recorders.make();
    // The open event and all five echoes have arrived unseen.
    ASSERT_TRUE(wait_for_queued_events(ws, 6));
    recorder_attach(ws, &client);
    ASSERT_TRUE(client.wait([&] { return client.messages.size() == 5 && client.opens == 1; }));
    for (int i = 0; i < 5; i++) EXPECT_EQ(client.messages[static_cast<size_t>(i)].data, std::to_string(i));
    for (std::thread::id thread : client.threads) EXPECT_NE(thread, std::this_thread::get_id());
}

}  // namespace
