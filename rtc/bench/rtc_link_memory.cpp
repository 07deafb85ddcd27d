// Resident memory per idle link on the server side.
//
//   rtc_link_memory [LINKS]    (default 64)
//
// This process is the server: every peer connection shares one UDP port.
// The clients run in a second copy of this program, so that their memory
// is not counted; the signaling texts travel between the two over a socket
// pair. One warm-up link first pays for what the library sets up once
// (usrsctp, the loop, the certificate, the shared socket); then LINKS more
// links open both their channels and stay idle, and the growth of VmRSS
// divided by LINKS is the figure printed.
#include "split_links.h"

#include <rtc/rtc.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace split_links;

size_t resident_kib() {
    FILE* status = fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    size_t kib = 0;
    while (fgets(line, sizeof line, status))
        if (sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
    fclose(status);
    return kib;
}

// Client: opens links on request ("<first> <count>" on standard input).
int run_clients() {
    std::thread reader(read_signaling);
    reader.detach();
    int first = 0;
    int count = 0;
    while (scanf("%d %d", &first, &count) == 2)
        for (int i = first; i < first + count; i++) open_client_link(i);
    return 0;
}

// Longest wait for links to open.
constexpr int OPEN_TIMEOUT_SECONDS = 60;

}  // namespace

int main(int argc, char** argv) {
    rtcInitLogger(RTC_LOG_ERROR, nullptr);
    if (argc == 3 && strcmp(argv[1], "--clients") == 0) {
        signaling_fd = atoi(argv[2]);
        return run_clients();
    }
    int links = argc > 1 ? atoi(argv[1]) : 64;
    if (links <= 0 || links > 100) {
        fprintf(stderr, "usage: %s [LINKS (1..100)]\n", argv[0]);
        return 2;
    }
    int control = -1;
    pid_t child = start_clients(argv[0], nullptr, &control);
    if (child < 0) return 1;

    auto request = [&](int first, int count) {
        std::string line = std::to_string(first) + " " + std::to_string(count) + "\n";
        return write(control, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    };
    int result = 0;
    if (!request(0, 1) || !wait_open(0, 1, OPEN_TIMEOUT_SECONDS)) {
        fprintf(stderr, "the warm-up link did not open\n");
        result = 1;
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        size_t before = resident_kib();
        if (!request(1, links) || !wait_open(1, links, OPEN_TIMEOUT_SECONDS)) {
            fprintf(stderr, "not every link opened\n");
            result = 1;
        } else {
            // Idle: let every handshake's leftovers settle.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            size_t after = resident_kib();
            printf("server VmRSS with 1 link %.1f MiB, with %d more %.1f MiB: %.1f KiB (%.3f MiB) per link\n",
                   before / 1024.0, links, after / 1024.0, static_cast<double>(after - before) / links,
                   static_cast<double>(after - before) / links / 1024.0);
        }
    }
    close(control);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return result;
}
