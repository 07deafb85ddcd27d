// Our WebSocket client against a hand-driven server on 127.0.0.1: the
// request it sends, every way the server's answer can be wrong, masking of
// its frames, and no descriptor left open after any of these endings.
#include "rtc_test_support.h"
#include "ws.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

int accept_within(int listener, int timeout_ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// The request head, through its blank line; empty on a time-out.
std::string read_head(int fd) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        std::string more = raw_read_some(fd);
        if (more.empty()) return "";
        head += more;
    }
    return head;
}

std::string header_value(const std::string& head, const std::string& name) {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

std::string accept_for(const std::string& key) {
    char accept[WS_ACCEPT_SIZE + 1];
    ws_accept_for_key(key.c_str(), accept);
    return accept;
}

std::string upgrade_answer(const std::string& accept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
}

class WsClient : public ::testing::Test {
protected:
    void SetUp() override {
        rtcInitLogger(RTC_LOG_WARNING, nullptr);
        saved = ws_timeouts;
    }
    void TearDown() override {
        rtcCleanup();
        ws_timeouts = saved;
    }

    // A client of ours for ws://127.0.0.1:<port><path>, whose connection the
    // test accepts on listener; its upgrade request must ask for
    // request_path and name the host.
    struct Accepted {
        Recorder* client = nullptr;
        int ws = -1;
        int fd = -1;
        std::string head;
    };
    void accept_client(int listener, uint16_t port, const std::string& path, const std::string& request_path,
                       Accepted* out) {
        out->client = &recorders.make();
        out->ws = rtcCreateWebSocket(("ws://127.0.0.1:" + std::to_string(port) + path).c_str());
        ASSERT_GT(out->ws, 0);
        recorder_attach(out->ws, out->client);
        out->fd = accept_within(listener, 15000);
        ASSERT_GE(out->fd, 0);
        out->head = read_head(out->fd);
        EXPECT_EQ(out->head.rfind("GET " + request_path + " HTTP/1.1\r\n", 0), 0u) << out->head;
        EXPECT_EQ(header_value(out->head, "Host"), "127.0.0.1:" + std::to_string(port));
    }

    // accept_client on "/", then the server's upgrade answer: the client is open.
    void open_client(int listener, uint16_t port, Accepted* out) {
        ASSERT_NO_FATAL_FAILURE(accept_client(listener, port, "", "/", out));
        ASSERT_TRUE(
            raw_send(out->fd, upgrade_answer(accept_for(header_value(out->head, "Sec-WebSocket-Key")))));
        Recorder& client = *out->client;
        ASSERT_TRUE(client.wait([&] { return client.opens == 1; }));
    }

    RecorderPool recorders;
    ::WsTimeouts saved{};
};

struct AnswerCase {
    const char* what;
    // The server's bytes after reading the request; key is the client's.
    std::string (*answer)(const std::string& key);
    bool hang_up;                    // close right after answering
    std::vector<std::string> order;  // what the client reports
    const char* error_part;          // in the error text, when there is one
    uint64_t connect_ms = 15000;     // the client's time limit for the upgrade
};

TEST_F(WsClient, EveryWrongAnswerFailsAndLeavesNoDescriptor) {
    const AnswerCase cases[] = {
        {"other status",
         [](const std::string&) {
             return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
         },
         false,
         {"error", "closed"},
         "404"},
        {"wrong accept",
         [](const std::string&) { return upgrade_answer(accept_for("AAAAAAAAAAAAAAAAAAAAAA==")); },
         false,
         {"error", "closed"},
         "Sec-WebSocket-Accept"},
        {"no upgrade header",
         [](const std::string& key) {
             return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                    accept_for(key) + "\r\n\r\n";
         },
         false,
         {"error", "closed"},
         "malformed"},
        {"hang-up inside the answer",
         [](const std::string&) { return std::string("HTTP/1.1 101 Swi"); },
         true,
         {"error", "closed"},
         "handshake"},
        {"no answer at all",
         [](const std::string&) { return std::string(); },
         false,
         {"error", "closed"},
         "timed out",
         2000},
        {"masked frame from the server",
         [](const std::string& key) {
             return upgrade_answer(accept_for(key)) + std::string("\x81\x81\x01\x02\x03\x04x", 7);
         },
         false,
         {"open", "error", "closed"},
         "1002"},
        {"hang-up inside a frame",
         [](const std::string& key) {
             return upgrade_answer(accept_for(key)) + std::string("\x82\x0Aonly", 6);
         },
         true,
         {"open", "closed"},
         nullptr},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.what);
        ws_timeouts.connect_ms = c.connect_ms;  // the library thread is stopped between cases
        uint16_t port = 0;
        int listener = listen_local(&port);
        ASSERT_GE(listener, 0);
        int fds_before = count_open_fds();

        Accepted conn;
        ASSERT_NO_FATAL_FAILURE(accept_client(listener, port, "/chat?room=1", "/chat?room=1", &conn));
        Recorder& client = *conn.client;
        EXPECT_EQ(header_value(conn.head, "Sec-WebSocket-Version"), "13");
        std::string key = header_value(conn.head, "Sec-WebSocket-Key");
        EXPECT_EQ(key.size(), WS_KEY_SIZE);
        std::string answer = c.answer(key);
        if (!answer.empty()) {
            ASSERT_TRUE(raw_send(conn.fd, answer));
        }
        if (c.hang_up) close(conn.fd);

        ASSERT_TRUE(client.wait([&] { return client.closes == 1; }));
        {
            std::lock_guard<std::mutex> guard(client.lock);
            EXPECT_EQ(client.order, c.order);
            EXPECT_TRUE(client.messages.empty());
            if (c.error_part) {
                EXPECT_NE(client.last_error.find(c.error_part), std::string::npos) << client.last_error;
            }
        }
        EXPECT_FALSE(rtcIsOpen(conn.ws));
        EXPECT_EQ(rtcSendMessage(conn.ws, "late", -1), RTC_ERR_FAILURE);
        if (!c.hang_up) close(conn.fd);
        EXPECT_EQ(rtcDeleteWebSocket(conn.ws), 0);
        rtcCleanup();
        EXPECT_EQ(count_open_fds(), fds_before);
        close(listener);
    }
}

// One frame as the server reads it: the header's mask bit and key, and the
// payload after unmasking.
struct SeenFrame {
    uint8_t first;
    bool masked;
    std::string payload;
};

bool read_frame(int fd, std::string& buffer, SeenFrame* out) {
    for (;;) {
        WsFrameHeader header;
        uint16_t code = 0;
        int parsed = ws_parse_frame_header(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size(),
                                           &header, &code);
        if (parsed == WS_PARSE_ERROR) return false;
        if (parsed == WS_PARSE_DONE && buffer.size() >= header.header_size + header.payload_size) {
            out->first = static_cast<uint8_t>(buffer[0]);
            out->masked = header.masked;
            out->payload = buffer.substr(header.header_size, header.payload_size);
            if (header.masked)
                ws_apply_mask(reinterpret_cast<uint8_t*>(out->payload.data()), out->payload.size(),
                              header.mask, 0);
            buffer.erase(0, header.header_size + header.payload_size);
            return true;
        }
        std::string more = raw_read_some(fd);
        if (more.empty()) return false;
        buffer += more;
    }
}

TEST_F(WsClient, MasksEveryFrameAndAnswersAMaskedServerFrameWith1002) {
    uint16_t port = 0;
    int listener = listen_local(&port);
    ASSERT_GE(listener, 0);
    Accepted conn;
    ASSERT_NO_FATAL_FAILURE(open_client(listener, port, &conn));
    Recorder& client = *conn.client;

    ASSERT_EQ(rtcSendMessage(conn.ws, "hi", -1), 0);
    ASSERT_EQ(rtcSendMessage(conn.ws, "\x00\x01\x02", 3), 0);
    ASSERT_EQ(rtcSendMessage(conn.ws, "", 0), 0);
    std::string buffer;
    const SeenFrame expected[] = {
        {0x81, true, "hi"}, {0x82, true, std::string("\x00\x01\x02", 3)}, {0x82, true, ""}};
    for (const SeenFrame& e : expected) {
        SeenFrame seen{};
        ASSERT_TRUE(read_frame(conn.fd, buffer, &seen));
        EXPECT_EQ(seen.first, e.first);
        EXPECT_TRUE(seen.masked);
        EXPECT_EQ(seen.payload, e.payload);
    }

    // A server must not mask: the client closes with 1002, itself masked.
    ASSERT_TRUE(raw_send(conn.fd, std::string("\x82\x81\x01\x02\x03\x04x", 7)));
    SeenFrame close_frame{};
    ASSERT_TRUE(read_frame(conn.fd, buffer, &close_frame));
    EXPECT_EQ(close_frame.first, 0x88);
    EXPECT_TRUE(close_frame.masked);
    EXPECT_EQ(close_frame.payload, std::string("\x03\xEA", 2));
    ASSERT_TRUE(client.wait([&] { return client.closes == 1; }));
    EXPECT_EQ(client.order, (std::vector<std::string>{"open", "error", "closed"}));
    EXPECT_TRUE(client.messages.empty());
    close(conn.fd);
    close(listener);
}

// Bytes our connection has queued for its socket; 0 once it is gone.
size_t pending_output_of(int ws) {
    std::lock_guard<std::mutex> guard(rtc_lock);
    Object* object = registry_find_kind(ws, OBJECT_WEBSOCKET);
    return object ? ws_pending_output(static_cast<const WsConn*>(object->impl)) : 0;
}

// A server that pings and never reads: every ping is answered with a pong
// that can only pile up. The pongs must stop at the output limit, and the
// connection end there with one error, instead of growing for ever.
TEST_F(WsClient, PingsFromAPeerThatNeverReadsEndTheConnectionAtTheOutputLimit) {
    uint16_t port = 0;
    int listener = listen_local(&port);
    ASSERT_GE(listener, 0);
    int fds_before = count_open_fds();
    Accepted conn;
    ASSERT_NO_FATAL_FAILURE(open_client(listener, port, &conn));
    Recorder& client = *conn.client;

    // Pings with the largest payload a control frame may carry.
    std::string ping = std::string("\x89\x7D", 2) + std::string(125, 'p');
    std::string burst;
    for (int i = 0; i < 512; i++) burst += ping;
    ASSERT_EQ(fcntl(conn.fd, F_SETFL, fcntl(conn.fd, F_GETFL) | O_NONBLOCK), 0);

    // Far more than the limit and the kernel's buffers can hold together;
    // the loop ends early once the client hangs up.
    const size_t most = 32 * WS_MAX_PENDING_OUTPUT;
    size_t sent = 0;
    size_t peak = 0;
    bool hung_up = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (sent < most && std::chrono::steady_clock::now() < deadline) {
        peak = std::max(peak, pending_output_of(conn.ws));
        if (peak > WS_MAX_PENDING_OUTPUT) break;
        pollfd p{conn.fd, POLLOUT, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        size_t at = sent % burst.size();
        ssize_t n = send(conn.fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            hung_up = true;
            break;
        }
    }
    EXPECT_LE(peak, WS_MAX_PENDING_OUTPUT);
    EXPECT_TRUE(hung_up) << sent << " bytes of pings sent without the client hanging up";

    ASSERT_TRUE(client.wait([&] { return client.closes == 1; }));
    {
        std::lock_guard<std::mutex> guard(client.lock);
        EXPECT_EQ(client.order, (std::vector<std::string>{"open", "error", "closed"}));
        EXPECT_NE(client.last_error.find("not reading"), std::string::npos) << client.last_error;
    }
    EXPECT_FALSE(rtcIsOpen(conn.ws));
    // The socket is gone at our end too: the test's side reads to its end.
    std::string rest = raw_read_to_end(conn.fd);
    EXPECT_FALSE(rest.ends_with("<timeout>"));
    close(conn.fd);
    EXPECT_EQ(rtcDeleteWebSocket(conn.ws), 0);
    rtcCleanup();
    EXPECT_EQ(count_open_fds(), fds_before);
    close(listener);
}

// The application's own messages count against the same limit, but a full
// queue only refuses the message: the caller may wait and send again, so
// the connection stays open and nothing is reported.
TEST_F(WsClient, MessagesToAPeerThatDoesNotReadAreRefusedAtTheOutputLimit) {
    uint16_t port = 0;
    int listener = listen_local(&port);
    ASSERT_GE(listener, 0);
    Accepted conn;
    ASSERT_NO_FATAL_FAILURE(open_client(listener, port, &conn));
    Recorder& client = *conn.client;

    const std::string message(WS_MAX_MESSAGE, 'm');
    int accepted = 0;
    int result = 0;
    // Kernel buffers take a few MiB on top of the limit; 1 GiB is far more.
    while (accepted < 4096 &&
           (result = rtcSendMessage(conn.ws, message.data(), static_cast<int>(message.size()))) == 0)
        accepted++;
    EXPECT_EQ(result, RTC_ERR_FAILURE);
    EXPECT_GE(static_cast<size_t>(accepted) * message.size(), WS_MAX_PENDING_OUTPUT / 2);
    EXPECT_LE(pending_output_of(conn.ws), WS_MAX_PENDING_OUTPUT);
    EXPECT_TRUE(rtcIsOpen(conn.ws));

    // Once the peer reads, the queue drains and messages go again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pending_output_of(conn.ws) > 0 && std::chrono::steady_clock::now() < deadline)
        raw_read_some(conn.fd, 100);
    EXPECT_EQ(pending_output_of(conn.ws), 0u);
    EXPECT_EQ(rtcSendMessage(conn.ws, message.data(), static_cast<int>(message.size())), 0);
    EXPECT_TRUE(rtcIsOpen(conn.ws));
    {
        std::lock_guard<std::mutex> guard(client.lock);
        EXPECT_EQ(client.order, std::vector<std::string>{"open"});
    }
    close(conn.fd);
    close(listener);
}

// The library thread cannot start when the process has no room for its
// stack: the create call must say so with an error result, not throw.
TEST_F(WsClient, NoRoomForTheLibraryThreadIsAnErrorResult) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The library is idle here (no thread to lose in the fork). Leave
        // less address space than one thread stack needs.
        long size_kib = -1;
        if (FILE* status = fopen("/proc/self/status", "r")) {
            char line[256];
            while (fgets(line, sizeof line, status))
                if (sscanf(line, "VmSize: %ld kB", &size_kib) == 1) break;
            fclose(status);
        }
        if (size_kib <= 0) _exit(3);
        // Stacks of a size no thread had so far, so that none of the stacks
        // the C library keeps from finished threads can serve.
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, size_t{64} << 20);
        if (pthread_setattr_default_np(&attributes) != 0) _exit(5);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(size_kib + 8192) * 1024;
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
        int result = rtcCreateWebSocket("ws://127.0.0.1:9/");
        _exit(result == RTC_ERR_FAILURE ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
