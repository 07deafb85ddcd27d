// A program that used the library and then simply exits, without
// rtcCleanup, must end: the game client never cleans the library up. Under
// the address sanitizer it must also leave no record unreachable, with or
// without rtcCleanup.
#include "rtc_test_support.h"
#include "ws.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

namespace {

// Runs `body` in a child process that then calls exit(0); returns the
// child's wait status, or -1 when it was still running after the limit
// (it is killed then). The limit only tells a hang from an exit.
int exit_status_of(void (*body)()) {
    pid_t child = fork();
    if (child == 0) {
        body();
        exit(0);
    }
    if (child < 0) return -2;
    for (int waited_ms = 0; waited_ms < 20000; waited_ms += 10) {
        int status = 0;
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) return status;
        usleep(10 * 1000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

void connect_then_exit() {
    rtcInitLogger(RTC_LOG_NONE, nullptr);
    // Nothing listens on port 1: the attempt fails on the library thread.
    rtcCreateWebSocket("ws://127.0.0.1:1/");
    // A name goes through the resolver thread as well.
    rtcCreateWebSocket("ws://localhost:1/");
    usleep(100 * 1000);
}

void connect_and_leave_open_then_exit() {
    rtcInitLogger(RTC_LOG_NONE, nullptr);
    uint16_t port = 0;
    int server = make_server(echo_on_client, nullptr, &port);
    if (server < 0) exit(3);
    char url[64];
    snprintf(url, sizeof url, "ws://127.0.0.1:%u/", port);
    rtcCreateWebSocket(url);
    usleep(200 * 1000);
}

// A server that completes the upgrade and then never answers anything, our
// close frame included: a client WebSocket deleted on it lingers, waiting
// for the close handshake, until its linger time runs out. Runs on its own
// thread in the child; returns whether the upgrade was answered.
bool lingering_client(uint16_t port, int listener) {
    char url[64];
    snprintf(url, sizeof url, "ws://127.0.0.1:%u/", port);
    int ws = rtcCreateWebSocket(url);
    if (ws < 0) return false;
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return false;
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
        std::string more = raw_read_some(fd, 5000);
        if (more.empty()) return false;
        request += more;
    }
    const char* name = "Sec-WebSocket-Key: ";
    size_t at = request.find(name);
    if (at == std::string::npos) return false;
    std::string key = request.substr(at + strlen(name), WS_KEY_SIZE);
    char accept_text[WS_ACCEPT_SIZE + 1];
    ws_accept_for_key(key.c_str(), accept_text);
    std::string response = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                       "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                           accept_text + "\r\n\r\n";
    if (!raw_send(fd, response)) return false;
    for (int i = 0; i < 500 && !rtcIsOpen(ws); i++) usleep(10 * 1000);
    if (!rtcIsOpen(ws)) return false;
    // Our close frame goes out and is never answered: the socket lingers.
    rtcDeleteWebSocket(ws);
    // fd stays open: the server neither answers nor hangs up.
    std::string close_frame = raw_read_some(fd, 5000);
    return !close_frame.empty() && static_cast<uint8_t>(close_frame[0]) == 0x88;
}

void lingering_then_exit() {
    rtcInitLogger(RTC_LOG_NONE, nullptr);
    // Long enough that the exit comes while the socket still lingers.
    ws_timeouts.close_linger_ms = 60000;
    uint16_t port = 0;
    int listener = listen_local(&port);
    if (listener < 0 || !lingering_client(port, listener)) exit(3);
}

void lingering_then_cleanup_then_exit() {
    lingering_then_exit();
    rtcCleanup();
}

TEST(Exit, ProcessEndsAfterUsingTheLibraryWithoutCleanup) {
    struct Case {
        const char* name;
        void (*body)();
    };
    const Case cases[] = {
        {"failed connection attempts", connect_then_exit},
        {"open server and client", connect_and_leave_open_then_exit},
        // Under the address sanitizer a record left unreachable at exit
        // fails the process, so these also check that nothing leaks.
        {"client lingering after its close frame", lingering_then_exit},
        {"client lingering after its close frame, then rtcCleanup", lingering_then_cleanup_then_exit},
    };
    for (const Case& c : cases) {
        int status = exit_status_of(c.body);
        ASSERT_NE(status, -1) << c.name << ": the process hung at exit";
        ASSERT_TRUE(WIFEXITED(status)) << c.name << ": status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
    }
}

}  // namespace
