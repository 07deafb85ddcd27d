// Headless Chromium as an interop peer: found on PATH, started in a process
// group of its own with a fresh directory for its profile and pages, and
// ended with every helper process it started before that directory is
// removed. Nothing here throws: it runs from test tear-downs and
// destructors, where a throw would end the whole test program.
#pragma once

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

struct ChromiumProcess {
    pid_t pid = -1;  // also the id of its process group
    std::filesystem::path directory;
};

// The browser on PATH, "" when there is none.
inline std::string chromium_find() {
    const char* path = getenv("PATH");
    std::string paths = path ? path : "/usr/bin";
    size_t start = 0;
    while (start <= paths.size()) {
        size_t end = paths.find(':', start);
        if (end == std::string::npos) end = paths.size();
        for (const char* name : {"chromium", "chromium-browser"}) {
            std::string candidate = paths.substr(start, end - start) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return "";
}

// Why Chromium cannot connect to a peer on this machine, "" when it can.
// It gathers no candidates on loopback, even with
// --allow-loopback-in-peer-connection: it needs an interface that is up
// and running with an IPv4 address or an IPv6 address beyond link-local,
// and talks to our 127.0.0.1 from there. Without one its checks never
// start and a test would only time out.
inline std::string chromium_cannot_connect_reason() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "getifaddrs failed, so Chromium's interfaces are unknown";
    bool usable = false;
    for (const ifaddrs* entry = list; entry && !usable; entry = entry->ifa_next) {
        if (!entry->ifa_addr || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        if (!(entry->ifa_flags & IFF_UP) || !(entry->ifa_flags & IFF_RUNNING)) continue;
        if (entry->ifa_addr->sa_family == AF_INET) usable = true;
        if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* six = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            usable = !IN6_IS_ADDR_LINKLOCAL(&six->sin6_addr);
        }
    }
    freeifaddrs(list);
    if (usable) return "";
    return "this machine has no network interface but loopback that is up with an address, and Chromium "
           "gathers no ICE candidates on loopback: it could never reach our side";
}

// Makes a fresh directory for the browser's profile and pages, named after
// prefix. False when it cannot.
inline bool chromium_make_directory(ChromiumProcess* chromium, const char* prefix) {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) return false;
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) return false;
    chromium->directory = pattern;
    return true;
}

// Starts the browser with args (argv[0] included) in a process group of its
// own; its output goes to /dev/null. False when it cannot start.
inline bool chromium_start(ChromiumProcess* chromium, std::vector<std::string> args) {
    // Its helpers outlive it by a moment when it is killed: as our children
    // then, they are ours to reap, whatever the system's first process does.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Set from both sides, so that the group exists whichever runs first.
    setpgid(pid, pid);
    chromium->pid = pid;
    return true;
}

// Kills the browser and every process of its group (renderers, the GPU and
// network services, zygotes), waits until the group is gone (at most a few
// seconds), then removes the directory. Safe to call twice.
inline void chromium_stop(ChromiumProcess* chromium) {
    if (chromium->pid > 0) {
        kill(-chromium->pid, SIGKILL);
        waitpid(chromium->pid, nullptr, 0);
        // The helpers come to us once the browser is gone; the group is
        // over when none of them is left, reaped or not.
        for (int i = 0; i < 300; i++) {
            while (waitpid(-chromium->pid, nullptr, WNOHANG) > 0) {}
            if (kill(-chromium->pid, 0) != 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        chromium->pid = -1;
    }
    if (chromium->directory.empty()) return;
    // A process of the group that was still writing when it was killed may
    // leave a file behind the removal: try again a few times.
    std::error_code error;
    for (int attempt = 0; attempt < 10; attempt++) {
        std::filesystem::remove_all(chromium->directory, error);
        if (!error) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (error)
        fprintf(stderr, "cannot remove %s: %s\n", chromium->directory.c_str(), error.message().c_str());
    chromium->directory.clear();
}
