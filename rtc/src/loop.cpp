#include "loop.h"

#include "log.h"

#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// The library's threads may outlive main() (a program need not call
// rtcCleanup), so the state they share is never destroyed: a destructor run
// at exit under a thread still waiting on it would hang the exit.
std::mutex rtc_lock;
std::condition_variable& rtc_changed = *new std::condition_variable;

namespace {

constexpr int LOOP_MAX_EVENTS = 64;
constexpr size_t LOOP_MAX_RESOLVES = 64;
constexpr size_t LOOP_MAX_HOST = 256;

struct Timer {
    uint64_t due_ms;
    uint64_t sequence;
    void (*fire)(int id, uint64_t token);
    int id;
    uint64_t token;
};

// Orders the heap so that the earliest timer sits at the front.
bool timer_later(const Timer& a, const Timer& b)
{
    if (a.due_ms != b.due_ms) return a.due_ms > b.due_ms;
    return a.sequence > b.sequence;
}

struct DeferredFree {
    void (*free_fn)(void*);
    void* p;
};

struct ResolveRequest {
    std::string host;
    uint16_t port;
    int id;
    void (*done)(int id, const sockaddr_storage* addresses, int count);
};

struct ResolveResult {
    ResolveRequest request;
    sockaddr_storage addresses[LOOP_MAX_ADDRESSES];
    int count;
};

struct LoopState {
    bool running = false;
    bool stopping = false;
    bool stopped = false;
    bool abandoned = false; // a stop timed out; the old thread may still run
    int epoll_fd = -1;
    int wake_fd = -1;
    std::thread thread;
    std::thread resolver;
    std::vector<Timer> timers;
    uint64_t timer_sequence = 0;
    std::vector<DeferredFree> deferred;
    std::vector<ResolveRequest> resolve_queue;
    std::vector<ResolveResult> resolved;
    std::condition_variable resolver_wake;
};

LoopState& loop = *new LoopState;
std::atomic<bool> wake_pending{false};
thread_local bool is_loop_thread = false;

PollTarget wake_target{nullptr, nullptr};

void loop_drain_wake_fd()
{
    // Cleared before the read so that a wake-up written meanwhile is kept.
    wake_pending.store(false);
    uint64_t value = 0;
    ssize_t n = read(loop.wake_fd, &value, sizeof value);
    (void)n; // EAGAIN only means another round already drained it
}

void loop_run_deferred()
{
    std::vector<DeferredFree> batch;
    batch.swap(loop.deferred);
    for (const DeferredFree& d : batch) d.free_fn(d.p);
}

void loop_run_timers()
{
    uint64_t now = loop_now_ms();
    while (!loop.timers.empty() && loop.timers.front().due_ms <= now) {
        std::pop_heap(loop.timers.begin(), loop.timers.end(), timer_later);
        Timer timer = loop.timers.back();
        loop.timers.pop_back();
        timer.fire(timer.id, timer.token);
    }
}

void loop_run_resolved()
{
    std::vector<ResolveResult> batch;
    batch.swap(loop.resolved);
    for (const ResolveResult& r : batch) r.request.done(r.request.id, r.addresses, r.count);
}

int loop_wait_timeout_ms()
{
    if (loop.timers.empty()) return 1000;
    uint64_t now = loop_now_ms();
    uint64_t due = loop.timers.front().due_ms;
    if (due <= now) return 0;
    return static_cast<int>(std::min<uint64_t>(due - now, 1000));
}

void resolver_main()
{
    std::unique_lock<std::mutex> lock(rtc_lock);
    for (;;) {
        loop.resolver_wake.wait(lock, [] { return loop.stopping || !loop.resolve_queue.empty(); });
        if (loop.stopping) return;
        ResolveRequest request = loop.resolve_queue.front();
        loop.resolve_queue.erase(loop.resolve_queue.begin());
        lock.unlock();

        ResolveResult result{};
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
        char service[8];
        snprintf(service, sizeof service, "%u", static_cast<unsigned>(request.port));
        addrinfo* list = nullptr;
        int error = getaddrinfo(request.host.c_str(), service, &hints, &list);
        if (error != 0) {
            LOG_WARNING("cannot resolve %s: %s", request.host.c_str(), gai_strerror(error));
        } else {
            for (addrinfo* a = list; a && result.count < LOOP_MAX_ADDRESSES; a = a->ai_next) {
                if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
                memcpy(&result.addresses[result.count++], a->ai_addr, a->ai_addrlen);
            }
            freeaddrinfo(list);
        }
        result.request = std::move(request);

        lock.lock();
        if (loop.stopping) return;
        loop.resolved.push_back(std::move(result));
        loop_wake();
    }
}

void loop_main()
{
    is_loop_thread = true;
    epoll_event events[LOOP_MAX_EVENTS];
    std::unique_lock<std::mutex> lock(rtc_lock);
    while (!loop.stopping) {
        loop_run_deferred();
        loop_run_resolved();
        loop_run_timers();
        bool more = registry_dispatch(lock);
        if (loop.stopping) break;
        // Callbacks may have deleted objects; free them before sleeping.
        loop_run_deferred();
        int timeout = more ? 0 : loop_wait_timeout_ms();
        lock.unlock();
        int n = epoll_wait(loop.epoll_fd, events, LOOP_MAX_EVENTS, timeout);
        int wait_error = errno;
        lock.lock();
        if (n < 0) {
            if (wait_error != EINTR) LOG_ERROR("epoll_wait failed: %s", strerror(wait_error));
            continue;
        }
        for (int i = 0; i < n; i++) {
            auto* target = static_cast<PollTarget*>(events[i].data.ptr);
            if (target == &wake_target) {
                loop_drain_wake_fd();
                continue;
            }
            target->on_io(target, events[i].events);
        }
    }
    loop.resolver_wake.notify_all();
    lock.unlock();
    if (loop.resolver.joinable()) loop.resolver.join();
    lock.lock();
    loop_run_deferred();
    loop.timers.clear();
    loop.resolve_queue.clear();
    loop.resolved.clear();
    close(loop.epoll_fd);
    close(loop.wake_fd);
    loop.epoll_fd = -1;
    loop.wake_fd = -1;
    loop.stopped = true;
    rtc_changed.notify_all();
}

// How long an exiting program waits for the library thread: long enough for
// a callback to finish, short enough that a stuck name lookup does not hold
// the exit up.
constexpr uint64_t LOOP_EXIT_WAIT_MS = 2000;

// Runs when the program exits: stops the library thread before later exit
// handlers (OpenSSL's clean-up among them) and static destructors take away
// what it uses. A thread that does not stop in time is left to the exit.
void loop_stop_at_exit()
{
    if (loop_on_thread()) return;
    loop_stop(loop_now_ms() + LOOP_EXIT_WAIT_MS);
}

// Exit handlers run in the reverse order of registration: OpenSSL is set up
// first, so that its own clean-up runs after ours.
void loop_register_exit_stop()
{
    static bool registered = false;
    if (registered) return;
    registered = true;
    if (OPENSSL_init_ssl(0, nullptr) != 1) LOG_WARNING("OpenSSL set-up failed");
    if (atexit(loop_stop_at_exit) != 0) LOG_WARNING("cannot register the exit-time stop");
}

} // namespace

bool loop_start(std::unique_lock<std::mutex>& lock)
{
    (void)lock;
    if (loop.running) return !loop.stopping;
    loop_register_exit_stop();
    if (loop.abandoned) {
        // The old thread still owns the loop state until it gets out of
        // the callback that held it up.
        if (!loop.stopped) {
            LOG_ERROR("library thread from before rtcCleanup is still busy");
            return false;
        }
        loop.abandoned = false;
    }
    loop.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (loop.epoll_fd < 0) {
        LOG_ERROR("epoll_create1 failed: %s", strerror(errno));
        return false;
    }
    loop.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (loop.wake_fd < 0) {
        LOG_ERROR("eventfd failed: %s", strerror(errno));
        close(loop.epoll_fd);
        loop.epoll_fd = -1;
        return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &wake_target;
    if (epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, loop.wake_fd, &event) != 0) {
        LOG_ERROR("epoll_ctl on the eventfd failed: %s", strerror(errno));
        close(loop.epoll_fd);
        close(loop.wake_fd);
        loop.epoll_fd = loop.wake_fd = -1;
        return false;
    }
    loop.running = true;
    loop.stopping = false;
    loop.stopped = false;
    wake_pending.store(false);
    // std::thread reports a failed start (no threads left) by throwing; the
    // C interface turns that into an error result.
    try {
        loop.thread = std::thread(loop_main);
    } catch (const std::exception& error) {
        LOG_ERROR("cannot start the library thread: %s", error.what());
        close(loop.epoll_fd);
        close(loop.wake_fd);
        loop.epoll_fd = loop.wake_fd = -1;
        loop.running = false;
        return false;
    }
    try {
        loop.resolver = std::thread(resolver_main);
    } catch (const std::exception& error) {
        LOG_ERROR("cannot start the resolver thread: %s", error.what());
        // The loop thread waits for rtc_lock; once it has it, it sees the
        // stop and closes everything itself, as after a stop that timed out.
        loop.stopping = true;
        loop.running = false;
        loop.abandoned = true;
        loop.thread.detach();
        return false;
    }
    pthread_setname_np(loop.thread.native_handle(), "rtc-loop");
    pthread_setname_np(loop.resolver.native_handle(), "rtc-resolve");
    return true;
}

void loop_request_stop()
{
    if (!loop.running) return;
    loop.stopping = true;
    loop_wake();
    loop.resolver_wake.notify_all();
}

void loop_stop(uint64_t deadline_ms)
{
    std::unique_lock<std::mutex> lock(rtc_lock);
    if (!loop.running) return;
    loop_request_stop();
    while (!loop.stopped) {
        uint64_t now = loop_now_ms();
        if (now >= deadline_ms) break;
        rtc_changed.wait_for(lock, std::chrono::milliseconds(deadline_ms - now));
    }
    bool stopped = loop.stopped;
    std::thread thread = std::move(loop.thread);
    loop.running = false;
    loop.abandoned = !stopped;
    lock.unlock();
    if (!thread.joinable()) {
        return; // another caller is stopping it
    } else if (stopped) {
        thread.join();
    } else {
        // A callback that never returns holds the thread; leave it behind
        // rather than hang the caller.
        LOG_ERROR("library thread did not stop in time; leaving it");
        thread.detach();
    }
}

bool loop_on_thread() { return is_loop_thread; }

uint64_t loop_now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

bool loop_watch(int fd, uint32_t events, PollTarget* target)
{
    epoll_event event{};
    event.events = events;
    event.data.ptr = target;
    if (epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
        LOG_ERROR("epoll_ctl add of fd %d failed: %s", fd, strerror(errno));
        return false;
    }
    return true;
}

bool loop_modify(int fd, uint32_t events, PollTarget* target)
{
    epoll_event event{};
    event.events = events;
    event.data.ptr = target;
    if (epoll_ctl(loop.epoll_fd, EPOLL_CTL_MOD, fd, &event) != 0) {
        LOG_ERROR("epoll_ctl modify of fd %d failed: %s", fd, strerror(errno));
        return false;
    }
    return true;
}

void loop_unwatch(int fd)
{
    if (loop.epoll_fd < 0) return;
    if (epoll_ctl(loop.epoll_fd, EPOLL_CTL_DEL, fd, nullptr) != 0)
        LOG_WARNING("epoll_ctl delete of fd %d failed: %s", fd, strerror(errno));
}

void loop_wake()
{
    if (is_loop_thread || loop.wake_fd < 0) return;
    if (wake_pending.exchange(true)) return;
    uint64_t one = 1;
    if (write(loop.wake_fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
        LOG_ERROR("eventfd write failed: %s", strerror(errno));
}

void loop_add_timer(uint64_t due_ms, void (*fire)(int id, uint64_t token), int id, uint64_t token)
{
    loop.timers.push_back(Timer{due_ms, ++loop.timer_sequence, fire, id, token});
    std::push_heap(loop.timers.begin(), loop.timers.end(), timer_later);
    loop_wake();
}

void loop_defer_free(void (*free_fn)(void*), void* p)
{
    loop.deferred.push_back(DeferredFree{free_fn, p});
    if (!loop.running) loop_run_deferred();
    else loop_wake();
}

bool loop_resolve(const char* host, uint16_t port, int id,
                  void (*done)(int id, const sockaddr_storage* addresses, int count))
{
    if (loop.resolve_queue.size() >= LOOP_MAX_RESOLVES) {
        LOG_WARNING("too many host names waiting to be resolved; refusing %s", host);
        return false;
    }
    if (strlen(host) >= LOOP_MAX_HOST) return false;
    loop.resolve_queue.push_back(ResolveRequest{host, port, id, done});
    loop.resolver_wake.notify_one();
    return true;
}
