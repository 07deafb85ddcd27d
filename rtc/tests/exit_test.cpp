// A program that used the library and then simply exits, without
// rtcCleanup, must end: the game client never cleans the library up.
#include "rtc_test_support.h"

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

TEST(Exit, ProcessEndsAfterUsingTheLibraryWithoutCleanup) {
    struct Case {
        const char* name;
        void (*body)();
    };
    const Case cases[] = {
        {"failed connection attempts", connect_then_exit},
        {"open server and client", connect_and_leave_open_then_exit},
    };
    for (const Case& c : cases) {
        int status = exit_status_of(c.body);
        ASSERT_NE(status, -1) << c.name << ": the process hung at exit";
        ASSERT_TRUE(WIFEXITED(status)) << c.name << ": status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
    }
}

}  // namespace
