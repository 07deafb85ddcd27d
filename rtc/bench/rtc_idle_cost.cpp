// What idle links cost: CPU time and wake-ups of 64 connected links that
// carry nothing, ours next to node-datachannel's (libdatachannel), on the
// same machine in the same run.
//
//   rtc_idle_cost [LINKS [SECONDS]] [--ours | --node]   (default 64 links, 60 s)
//
// Each side is built the same way: one server process whose peer
// connections all share one UDP port, and one process with all the
// clients, each link with the game's two channels ("reliable" and "fast").
// Ours: this process is the server and a second copy of this program holds
// the clients (signaling over a socket pair). Theirs: tests/interop/
// idle_links.js, a server process and its clients process. Once every
// channel is open and the handshakes have settled, the tool reads
// /proc/PID/task/*/stat and status of both processes, waits SECONDS, and
// reads them again. Printed per process, and per thread name:
//   CPU-s       user plus system time of its threads in the window
//   wake-ups/s  voluntary plus involuntary context switches per second: a
//               thread that sleeps in epoll_wait and is woken counts one
// A measuring tool, not part of the test suite.
#include "split_links.h"

#include <rtc/rtc.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace split_links;

// Handshakes leave work behind (nomination, the last retransmission
// timers, the first consent checks): the window starts this long after the
// last channel opened.
constexpr int SETTLE_SECONDS = 3;
// Longest wait for every link of one side to open.
constexpr int OPEN_TIMEOUT_SECONDS = 60;

// ---- Reading /proc ----------------------------------------------------------

struct ThreadSample {
    std::string name;
    unsigned long long ticks = 0;     // utime + stime, in clock ticks
    unsigned long long switches = 0;  // voluntary + involuntary
};

using ProcessSample = std::map<int, ThreadSample>;  // by thread id

bool read_file(const std::string& path, std::string& text) {
    FILE* file = fopen(path.c_str(), "r");
    if (!file) return false;
    char chunk[4096];
    size_t n;
    text.clear();
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    fclose(file);
    return true;
}

ProcessSample sample_process(pid_t pid) {
    ProcessSample sample;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(dir.c_str());
    if (!tasks) return sample;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string base = dir + "/" + entry->d_name;
        std::string stat;
        std::string status;
        if (!read_file(base + "/stat", stat) || !read_file(base + "/status", status)) continue;
        // The name sits in parentheses and may hold spaces; the fields
        // after it are numbered from 3 (state), so utime and stime, fields
        // 14 and 15, are the 12th and 13th after the parenthesis.
        size_t open = stat.find('(');
        size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        ThreadSample thread;
        thread.name = stat.substr(open + 1, close - open - 1);
        const char* at = stat.c_str() + close + 2;
        unsigned long long fields[13] = {};
        for (int i = 0; i < 13; i++) {
            while (*at == ' ') at++;
            if (i >= 11) fields[i] = strtoull(at, nullptr, 10);
            while (*at && *at != ' ') at++;
        }
        thread.ticks = fields[11] + fields[12];
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            size_t where = status.find(key);
            if (where != std::string::npos)
                thread.switches += strtoull(status.c_str() + where + strlen(key), nullptr, 10);
        }
        sample[atoi(entry->d_name)] = thread;
    }
    closedir(tasks);
    return sample;
}

struct Usage {
    double cpu_seconds = 0;
    double wakeups_per_second = 0;
};

// What the threads used between two samples, in total and by thread name
// (threads started in the window count from zero).
void usage_between(const ProcessSample& before, const ProcessSample& after, double seconds, Usage* total,
                   std::map<std::string, Usage>* by_name) {
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& [tid, now] : after) {
        auto then = before.find(tid);
        unsigned long long ticks = now.ticks - (then != before.end() ? then->second.ticks : 0);
        unsigned long long switches = now.switches - (then != before.end() ? then->second.switches : 0);
        Usage used{ticks / tick, switches / seconds};
        total->cpu_seconds += used.cpu_seconds;
        total->wakeups_per_second += used.wakeups_per_second;
        Usage& named = (*by_name)[now.name];
        named.cpu_seconds += used.cpu_seconds;
        named.wakeups_per_second += used.wakeups_per_second;
    }
}

struct Measured {
    Usage server;
    Usage clients;
};

void print_usage(const char* who, const char* role, int links, const Usage& usage,
                 const std::map<std::string, Usage>& by_name) {
    printf("%-5s %-8s %7.3f CPU-s  %6.2f ms per link  %8.1f wake-ups/s\n", who, role, usage.cpu_seconds,
           usage.cpu_seconds * 1000.0 / links, usage.wakeups_per_second);
    for (const auto& [name, used] : by_name) {
        if (used.cpu_seconds < 0.0005 && used.wakeups_per_second < 0.05) continue;
        printf("        thread %-16s %7.3f CPU-s  %8.1f wake-ups/s\n", name.c_str(), used.cpu_seconds,
               used.wakeups_per_second);
    }
}

// Samples both processes, waits the window out and reports.
Measured measure_window(const char* who, pid_t server, pid_t clients, int links, int seconds) {
    ProcessSample server_before = sample_process(server);
    ProcessSample clients_before = sample_process(clients);
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ProcessSample server_after = sample_process(server);
    ProcessSample clients_after = sample_process(clients);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Measured measured;
    std::map<std::string, Usage> server_names;
    std::map<std::string, Usage> client_names;
    usage_between(server_before, server_after, elapsed, &measured.server, &server_names);
    usage_between(clients_before, clients_after, elapsed, &measured.clients, &client_names);
    print_usage(who, "server", links, measured.server, server_names);
    print_usage(who, "clients", links, measured.clients, client_names);
    fflush(stdout);
    return measured;
}

double load_average() {
    std::string text;
    return read_file("/proc/loadavg", text) ? atof(text.c_str()) : -1;
}

// ---- Our links ----------------------------------------------------------------

// The clients' copy: opens LINKS links at once, then holds them until its
// standard input closes.
int run_clients(int links) {
    std::thread reader(read_signaling);
    reader.detach();
    for (int i = 0; i < links; i++) open_client_link(i);
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {}
    rtcCleanup();
    return 0;
}

bool run_ours(const char* self, int links, int seconds, Measured* measured) {
    std::string links_text = std::to_string(links);
    int control = -1;
    pid_t child = start_clients(self, links_text.c_str(), &control);
    if (child < 0) return false;
    bool ok = wait_open(0, links, OPEN_TIMEOUT_SECONDS);
    if (!ok) {
        fprintf(stderr, "ours: not every link opened within %d s\n", OPEN_TIMEOUT_SECONDS);
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(SETTLE_SECONDS));
        *measured = measure_window("ours", getpid(), child, links, seconds);
    }
    close(control);
    waitpid(child, nullptr, 0);
    rtcCleanup();
    return ok;
}

// ---- node-datachannel's links ---------------------------------------------------

// The next line from fd, or "" when it closes or nothing comes in time.
std::string read_line(int fd, std::string& buffered, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t newline = buffered.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffered.substr(0, newline);
            buffered.erase(0, newline + 1);
            return line;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) return "";
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[1024];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return "";
        buffered.append(chunk, static_cast<size_t>(n));
    }
}

bool run_node(int links, int seconds, Measured* measured) {
    std::string node = RTC_NODE_EXECUTABLE;
    std::string script = std::string(RTC_INTEROP_DIR) + "/idle_links.js";
    if (node.empty() || access(script.c_str(), R_OK) != 0) {
        fprintf(stderr, "node: no node executable or no %s\n", script.c_str());
        return false;
    }
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    pid_t pid = -1;
    std::string buffered;
    std::string line;
    // The script claims its shared ICE port first; one that another process
    // holds already is given up for a fresh one.
    for (int attempt = 0; attempt < FREE_PORT_CLASH_RETRIES; attempt++) {
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        std::string port = std::to_string(free_port(SOCK_DGRAM));
        std::string count = std::to_string(links);
        char* argv[] = {node.data(), script.data(), port.data(), count.data(), nullptr};
        int spawned = posix_spawn(&pid, node.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        if (spawned != 0) return false;
        buffered.clear();
        do {
            line = read_line(output[0], buffered, OPEN_TIMEOUT_SECONDS * 1000);
        } while (!line.empty() && line.rfind("READY ", 0) != 0 && line.rfind("ICE_PORT_TAKEN ", 0) != 0);
        if (line.rfind("ICE_PORT_TAKEN ", 0) != 0) break;
        close(input[1]);
        waitpid(pid, nullptr, 0);
        close(output[0]);
    }
    if (line.rfind("ICE_PORT_TAKEN ", 0) == 0) return false;
    bool ok = false;
    int server = 0;
    int clients = 0;
    if (sscanf(line.c_str(), "READY %d %d", &server, &clients) != 2) {
        fprintf(stderr, "node: not every link opened within %d s (%s)\n", OPEN_TIMEOUT_SECONDS, line.c_str());
    } else {
        ok = true;
        std::this_thread::sleep_for(std::chrono::seconds(SETTLE_SECONDS));
        const char mark[] = "MARK\n";
        if (write(input[1], mark, sizeof mark - 1) < 0) ok = false;
        *measured = measure_window("node", server, clients, links, seconds);
        const char report[] = "REPORT\n";
        if (write(input[1], report, sizeof report - 1) < 0) ok = false;
        // node's own account of the same window, as a cross-check.
        for (int i = 0; i < 2; i++) {
            line = read_line(output[0], buffered, 5000);
            char role[16] = {};
            unsigned long long user = 0;
            unsigned long long system = 0;
            if (sscanf(line.c_str(), "CPUUSAGE %15s %llu %llu", role, &user, &system) == 3)
                printf("node  %-8s process.cpuUsage(): %.3f CPU-s\n", role, (user + system) / 1e6);
        }
    }
    close(input[1]);
    waitpid(pid, nullptr, 0);
    close(output[0]);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    rtcInitLogger(RTC_LOG_ERROR, nullptr);
    if (argc == 4 && strcmp(argv[1], "--clients") == 0) {
        signaling_fd = atoi(argv[2]);
        return run_clients(atoi(argv[3]));
    }
    int numbers[2] = {64, 60};
    int given = 0;
    bool ours = true;
    bool node = true;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--ours") == 0)
            node = false;
        else if (strcmp(argv[i], "--node") == 0)
            ours = false;
        else if (given < 2)
            numbers[given++] = atoi(argv[i]);
    }
    int links = numbers[0];
    int seconds = numbers[1];
    if (links <= 0 || links > 100 || seconds <= 0 || (!ours && !node)) {
        fprintf(stderr, "usage: %s [LINKS (1..100) [SECONDS]] [--ours | --node]\n", argv[0]);
        return 2;
    }
    printf("%d idle links for %d s; load average %.2f on %ld cores\n", links, seconds, load_average(),
           sysconf(_SC_NPROCESSORS_ONLN));
    Measured mine{};
    Measured theirs{};
    bool ours_ok = !ours || run_ours(argv[0], links, seconds, &mine);
    bool node_ok = !node || run_node(links, seconds, &theirs);
    if (ours && node && ours_ok && node_ok) {
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        printf("ours/node server: CPU %.2fx, wake-ups %.2fx; clients: CPU %.2fx, wake-ups %.2fx\n",
               ratio(mine.server.cpu_seconds, theirs.server.cpu_seconds),
               ratio(mine.server.wakeups_per_second, theirs.server.wakeups_per_second),
               ratio(mine.clients.cpu_seconds, theirs.clients.cpu_seconds),
               ratio(mine.clients.wakeups_per_second, theirs.clients.wakeups_per_second));
    }
    printf("load average at the end %.2f\n", load_average());
    return ours_ok && node_ok ? 0 : 1;
}
