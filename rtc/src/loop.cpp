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

// Socket events taken from one epoll_wait; more wait for the next round.
constexpr int LOOP_MAX_EVENTS = 64;
// A round that comes this much later than the loop meant to be back was
// held up: the process was stopped (SIGSTOP, a debugger, a suspended
// machine), a callback blocked, or the machine starved the thread. What the
// peers sent meanwhile waits unread in the sockets, and timers that judged
// a peer's silence before reading it would take our own pause for theirs,
// so the sockets are read first. Far below the 4 s a peer may be silent
// for, so any pause that could fool that verdict is caught; above the
// scheduling delays of a quiet machine, so a normal round does not pay for
// the extra look (one epoll_wait that finds nothing).
constexpr uint64_t LOOP_LATE_MS = 250;
// How many times such a catch-up asks epoll again: each handler reads a
// bounded batch (a UDP socket 64 datagrams), and epoll reports a socket
// that still holds more the next time, so one socket gives up to 2048
// datagrams, about what its 1 MiB buffer holds of game-sized ones, before
// the timers go ahead.
constexpr int LOOP_CATCH_UP_ROUNDS = 32;
// Lookups waiting for a helper thread, all owners together.
constexpr size_t LOOP_MAX_RESOLVES = 64;
// A DNS name is at most 253 characters (RFC 1035 section 2.3.4); with its
// terminating zero it fits 256.
constexpr size_t LOOP_MAX_HOST = 256;

// A helper thread with nothing to do for this long ends.
constexpr uint64_t LOOP_RESOLVER_IDLE_MS = 30000;

struct Timer {
    uint64_t due_ms;
    uint64_t sequence;
    void (*fire)(int id, uint64_t token);
    int id;
    uint64_t token;
};

// Orders the heap so that the earliest timer sits at the front.
bool timer_later(const Timer& a, const Timer& b) {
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
    ResolvePurpose purpose;
    int id;
    uint64_t token;
    ResolveDone done;
    bool cancelled;  // the owner is gone: the result is dropped
};

struct ResolveResult {
    ResolveRequest request;
    sockaddr_storage addresses[LOOP_MAX_ADDRESSES];
    int count;
};

enum ResolverSlotState : unsigned char {
    RESOLVER_FREE,
    RESOLVER_RUNNING,  // waiting for work or looking a name up
    RESOLVER_ENDED,    // the thread has returned and waits to be joined
};

// One helper thread of the current run of the loop.
struct ResolverSlot {
    std::thread thread;
    ResolverSlotState state = RESOLVER_FREE;
    bool busy = false;  // inside a lookup of request
    ResolveRequest request;
};

struct LoopState {
    bool running = false;
    bool stopping = false;
    bool stopped = false;
    bool abandoned = false;  // a stop timed out; the old thread may still run
    int epoll_fd = -1;
    int wake_fd = -1;
    // Counts the starts of the loop; a helper thread of an earlier run that
    // comes back from a long lookup sees it changed and touches nothing.
    uint64_t run = 0;
    std::thread thread;
    LoopRound round = nullptr;
    std::vector<Timer> timers;
    uint64_t timer_sequence = 0;
    // Owner-held timers, a binary heap on due_ms, each knowing its place.
    std::vector<LoopTimer*> owned_timers;
    // The timer pass under way: what was due at its start, taken out of the
    // heaps. An owner-held entry is null once fired, cancelled or moved.
    std::vector<Timer> pass_timers;
    std::vector<LoopTimer*> pass_owned;
    size_t pass_owned_left = 0;  // entries of pass_owned not null
    std::vector<DeferredFree> deferred;
    std::vector<ResolveRequest> resolve_queue;
    std::vector<ResolveResult> resolved;
    ResolverSlot resolvers[LOOP_MAX_RESOLVERS];
    std::condition_variable resolver_wake;
    LoopLookup lookup = nullptr;
};

LoopState& loop = *new LoopState;
std::atomic<bool> wake_pending{false};
thread_local bool is_loop_thread = false;

PollTarget wake_target{nullptr, nullptr};

void loop_drain_wake_fd() {
    // Cleared before the read so that a wake-up written meanwhile is kept.
    wake_pending.store(false);
    uint64_t value = 0;
    ssize_t n = read(loop.wake_fd, &value, sizeof value);
    (void)n;  // EAGAIN only means another round already drained it
}

void loop_run_deferred() {
    std::vector<DeferredFree> batch;
    batch.swap(loop.deferred);
    for (const DeferredFree& d : batch) d.free_fn(d.p);
    // The queue keeps its room, so that deleting an object rarely needs an
    // allocation.
    batch.clear();
    if (loop.deferred.empty()) loop.deferred.swap(batch);
}

// ---- Owner-held timers: a heap whose entries know their own index ---------

void owned_place(size_t index, LoopTimer* timer) {
    loop.owned_timers[index] = timer;
    timer->heap_index = index;
}

void owned_sift_up(size_t index) {
    LoopTimer* timer = loop.owned_timers[index];
    while (index > 0) {
        size_t parent = (index - 1) / 2;
        if (loop.owned_timers[parent]->due_ms <= timer->due_ms) break;
        owned_place(index, loop.owned_timers[parent]);
        index = parent;
    }
    owned_place(index, timer);
}

void owned_sift_down(size_t index) {
    std::vector<LoopTimer*>& heap = loop.owned_timers;
    LoopTimer* timer = heap[index];
    for (;;) {
        size_t child = 2 * index + 1;
        if (child >= heap.size()) break;
        if (child + 1 < heap.size() && heap[child + 1]->due_ms < heap[child]->due_ms) child++;
        if (timer->due_ms <= heap[child]->due_ms) break;
        owned_place(index, heap[child]);
        index = child;
    }
    owned_place(index, timer);
}

// Room in the heap for one more timer, beside those of the pass under way
// that a handler may move back into it: so a timer that is pending, in the
// heap or in the pass, moves without an allocation.
void owned_make_room() {
    std::vector<LoopTimer*>& heap = loop.owned_timers;
    size_t needed = heap.size() + loop.pass_owned_left + 1;
    if (needed > heap.capacity()) heap.reserve(std::max(needed, 2 * heap.capacity()));
}

// Needs the room owned_make_room makes.
void owned_push(LoopTimer* timer) {
    loop.owned_timers.push_back(timer);
    timer->heap_index = loop.owned_timers.size() - 1;
    owned_sift_up(timer->heap_index);
}

// Takes a timer out of the pass under way; its place in the heap is kept.
void pass_forget(LoopTimer* timer) {
    loop.pass_owned[timer->heap_index] = nullptr;
    loop.pass_owned_left--;
    timer->in_pass = false;
    timer->heap_index = LOOP_TIMER_STOPPED;
}

void owned_remove(LoopTimer* timer) {
    size_t index = timer->heap_index;
    timer->heap_index = LOOP_TIMER_STOPPED;
    LoopTimer* last = loop.owned_timers.back();
    loop.owned_timers.pop_back();
    if (last == timer) return;
    owned_place(index, last);
    owned_sift_down(index);
    owned_sift_up(last->heap_index);
}

// The earliest deadline of either kind of timer, UINT64_MAX for none.
uint64_t earliest_due() {
    uint64_t due = UINT64_MAX;
    if (!loop.timers.empty()) due = loop.timers.front().due_ms;
    if (!loop.owned_timers.empty()) due = std::min(due, loop.owned_timers.front()->due_ms);
    return due;
}

// Runs the handlers of the socket events epoll_wait gave; returns how
// many were sockets (not the wake-up eventfd).
int loop_dispatch_io(const epoll_event* events, int count) {
    int sockets = 0;
    for (int i = 0; i < count; i++) {
        auto* target = static_cast<PollTarget*>(events[i].data.ptr);
        if (target == &wake_target) {
            loop_drain_wake_fd();
            continue;
        }
        sockets++;
        // Every on_io fails its own object on an exception; this only
        // keeps the thread alive should one let something through.
        try {
            target->on_io(target, events[i].events);
        } catch (...) {
            LOG_ERROR("socket event handler threw; ignored");
        }
    }
    return sockets;
}

// Reads what waits in the sockets now, without sleeping: for a round that
// came late (see LOOP_LATE_MS), before its timers.
void loop_catch_up() {
    epoll_event events[LOOP_MAX_EVENTS];
    for (int round = 0; round < LOOP_CATCH_UP_ROUNDS; round++) {
        int count = epoll_wait(loop.epoll_fd, events, LOOP_MAX_EVENTS, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0 || loop_dispatch_io(events, count) == 0) return;
    }
}

// The same for a timer pass that finds the clock moved on since it last
// looked (the thread was held in the middle of the pass).
void loop_catch_up_if_late(uint64_t* looked_ms) {
    uint64_t now = loop_now_ms();
    if (now <= *looked_ms + LOOP_LATE_MS) return;
    LOG_DEBUG("library thread held up %llu ms in its timers; reading the sockets first",
              static_cast<unsigned long long>(now - *looked_ms));
    loop_catch_up();
    *looked_ms = loop_now_ms();
}

// One timer pass (see loop.h): takes what is due at now out of the heaps,
// then fires each of those once.
void loop_run_timers(uint64_t now) {
    // Room first: should it fail, every timer is still in its heap.
    loop.pass_timers.reserve(loop.timers.size());
    loop.pass_owned.reserve(loop.owned_timers.size());
    while (!loop.timers.empty() && loop.timers.front().due_ms <= now) {
        std::pop_heap(loop.timers.begin(), loop.timers.end(), timer_later);
        loop.pass_timers.push_back(loop.timers.back());
        loop.timers.pop_back();
    }
    while (!loop.owned_timers.empty() && loop.owned_timers.front()->due_ms <= now) {
        LoopTimer* timer = loop.owned_timers.front();
        owned_remove(timer);
        timer->in_pass = true;
        timer->heap_index = loop.pass_owned.size();
        loop.pass_owned.push_back(timer);
        loop.pass_owned_left++;
    }
    // A handler that throws loses its own work only: the pass goes on, so
    // no timer taken out of the heaps is left behind.
    uint64_t looked_ms = now;
    for (const Timer& timer : loop.pass_timers) {
        loop_catch_up_if_late(&looked_ms);
        try {
            timer.fire(timer.id, timer.token);
        } catch (...) {
            LOG_ERROR("timer handler threw; ignored");
        }
    }
    loop.pass_timers.clear();
    for (size_t i = 0; i < loop.pass_owned.size(); i++) {
        if (!loop.pass_owned[i]) continue;
        // Reading may cancel or move timers of this pass.
        loop_catch_up_if_late(&looked_ms);
        LoopTimer* timer = loop.pass_owned[i];
        if (!timer) continue;
        pass_forget(timer);
        try {
            timer->fire(timer);
        } catch (...) {
            LOG_ERROR("timer handler threw; ignored");
        }
    }
    loop.pass_owned.clear();
}

void loop_run_resolved() {
    std::vector<ResolveResult> batch;
    batch.swap(loop.resolved);
    for (const ResolveResult& r : batch) r.request.done(r.request.id, r.request.token, r.addresses, r.count);
}

// The longest epoll wait: with no timer due the loop still wakes once a
// second, so a missed wake-up costs at most that.
constexpr int LOOP_MAX_WAIT_MS = 1000;

int loop_wait_timeout_ms() {
    uint64_t due = earliest_due();
    if (due == UINT64_MAX) return LOOP_MAX_WAIT_MS;
    uint64_t now = loop_now_ms();
    if (due <= now) return 0;
    return static_cast<int>(std::min<uint64_t>(due - now, LOOP_MAX_WAIT_MS));
}

// ---- Host-name lookups ------------------------------------------------------

int lookup_with_getaddrinfo(const char* host, uint16_t port, int socktype, sockaddr_storage* addresses,
                            int max) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    char service[8];
    snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    addrinfo* list = nullptr;
    // A name that does not resolve is looked up again on every retry: a
    // warning when that starts or its cause changes, then debug lines.
    static LogFailures failures;
    int error = getaddrinfo(host, service, &hints, &list);
    if (error != 0) {
        const char* cause = gai_strerror(error);
        log_write(log_failure_level(&failures, host, cause, RTC_LOG_WARNING), "cannot resolve %s: %s", host,
                  cause);
        return 0;
    }
    log_failure_over(&failures, host);
    int count = 0;
    for (addrinfo* a = list; a && count < max; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        memset(&addresses[count], 0, sizeof addresses[count]);
        memcpy(&addresses[count++], a->ai_addr, a->ai_addrlen);
    }
    freeaddrinfo(list);
    return count;
}

bool same_owner(const ResolveRequest& a, int id, ResolveDone done) { return a.id == id && a.done == done; }

// What the helper threads are looking up now, counted the ways the limits
// above need.
struct ResolverLoad {
    int candidates;       // candidate lookups under way, cancelled or not
    int live_candidates;  // of those, the ones whose owner is still there
};

ResolverLoad resolver_load() {
    ResolverLoad load{};
    for (const ResolverSlot& slot : loop.resolvers) {
        if (!slot.busy || slot.request.purpose != RESOLVE_CANDIDATE) continue;
        load.candidates++;
        if (!slot.request.cancelled) load.live_candidates++;
    }
    return load;
}

int owner_lookups(int id, ResolveDone done) {
    int count = 0;
    for (const ResolverSlot& slot : loop.resolvers)
        if (slot.busy && !slot.request.cancelled && same_owner(slot.request, id, done)) count++;
    return count;
}

bool resolve_may_start(const ResolveRequest& request, const ResolverLoad& load) {
    if (owner_lookups(request.id, request.done) >= LOOP_LOOKUPS_PER_OWNER) return false;
    if (request.purpose != RESOLVE_CANDIDATE) return true;
    return load.live_candidates < LOOP_MAX_CANDIDATE_LOOKUPS &&
           load.candidates < LOOP_MAX_RESOLVERS - LOOP_CONNECT_RESERVE;
}

// The queued request a free thread should take next, or -1: connections
// first, then candidates, each in the order they came.
int resolve_next() {
    ResolverLoad load = resolver_load();
    int first_candidate = -1;
    for (size_t i = 0; i < loop.resolve_queue.size(); i++) {
        const ResolveRequest& request = loop.resolve_queue[i];
        if (!resolve_may_start(request, load)) continue;
        if (request.purpose != RESOLVE_CANDIDATE) return static_cast<int>(i);
        if (first_candidate < 0) first_candidate = static_cast<int>(i);
    }
    return first_candidate;
}

void resolver_main(int index, uint64_t run);

// Starts a helper thread when a queued lookup could start now and every
// running thread is already inside a lookup. False when it was needed but
// could not be started.
bool resolver_start_if_needed() {
    int running = 0;
    int busy = 0;
    int free_index = -1;
    for (int i = 0; i < LOOP_MAX_RESOLVERS; i++) {
        const ResolverSlot& slot = loop.resolvers[i];
        if (slot.state == RESOLVER_RUNNING) {
            running++;
            if (slot.busy) busy++;
        } else if (free_index < 0) {
            free_index = i;
        }
    }
    if (running > busy || free_index < 0 || resolve_next() < 0) return true;
    ResolverSlot& slot = loop.resolvers[free_index];
    // An ended thread has left its function and only needs reaping.
    if (slot.state == RESOLVER_ENDED && slot.thread.joinable()) slot.thread.join();
    slot.state = RESOLVER_FREE;
    try {
        slot.thread = std::thread(resolver_main, free_index, loop.run);
    } catch (const std::exception& error) {
        LOG_ERROR("cannot start a resolver thread: %s", error.what());
        return false;
    }
    slot.state = RESOLVER_RUNNING;
    slot.busy = false;
    pthread_setname_np(slot.thread.native_handle(), "rtc-resolve");
    return true;
}

void resolver_run(int index, uint64_t run) {
    std::unique_lock<std::mutex> lock(rtc_lock);
    // Until a later run of the loop: then this slot is no longer ours.
    auto ours = [run] { return loop.run == run && !loop.stopping; };
    uint64_t idle_since = loop_now_ms();
    for (;;) {
        if (!ours()) return;
        ResolverSlot& slot = loop.resolvers[index];
        int next = resolve_next();
        if (next < 0) {
            uint64_t now = loop_now_ms();
            if (now - idle_since >= LOOP_RESOLVER_IDLE_MS) {
                slot.state = RESOLVER_ENDED;
                return;
            }
            uint64_t left_ms = LOOP_RESOLVER_IDLE_MS - (now - idle_since);
            loop.resolver_wake.wait_for(lock, std::chrono::milliseconds(left_ms));
            continue;
        }
        slot.request = std::move(loop.resolve_queue[static_cast<size_t>(next)]);
        loop.resolve_queue.erase(loop.resolve_queue.begin() + next);
        slot.busy = true;
        // More may be able to start beside this one.
        if (!resolver_start_if_needed()) loop.resolver_wake.notify_all();
        LoopLookup lookup = loop.lookup ? loop.lookup : lookup_with_getaddrinfo;
        std::string host = slot.request.host;
        uint16_t port = slot.request.port;
        int socktype = slot.request.purpose == RESOLVE_CANDIDATE ? SOCK_DGRAM : SOCK_STREAM;
        lock.unlock();

        ResolveResult result{};
        result.count = std::clamp(lookup(host.c_str(), port, socktype, result.addresses, LOOP_MAX_ADDRESSES),
                                  0, LOOP_MAX_ADDRESSES);

        lock.lock();
        if (!ours()) return;
        slot.busy = false;
        idle_since = loop_now_ms();
        if (slot.request.cancelled) {
            LOG_DEBUG("lookup of %s finished after its owner was gone; dropped", host.c_str());
        } else {
            result.request = std::move(slot.request);
            loop.resolved.push_back(std::move(result));
            loop_wake();
        }
        // This lookup no longer counts against the limits.
        loop.resolver_wake.notify_all();
    }
}

// An allocation that fails on a helper thread loses the lookup in hand,
// which then ends as one the DNS never answers: a WebSocket's connect timer
// fails it, a candidate stays missing. The slot is given up; the next
// lookup starts a new thread.
void resolver_main(int index, uint64_t run) {
    try {
        resolver_run(index, run);
    } catch (...) {
        LOG_ERROR("name lookup thread: an exception (out of memory?) lost its lookup");
        std::lock_guard<std::mutex> lock(rtc_lock);
        if (loop.run != run) return;
        loop.resolvers[index].busy = false;
        loop.resolvers[index].state = RESOLVER_ENDED;
        loop.resolver_wake.notify_all();
    }
}

// At the loop's end: idle helper threads are joined; one stuck in a lookup
// is left to finish it (it then sees the run is over and touches nothing),
// so that a DNS server that never answers cannot hold up rtcCleanup.
void resolvers_stop(std::unique_lock<std::mutex>& lock) {
    loop.resolver_wake.notify_all();
    std::vector<std::thread> idle;
    int left = 0;
    for (ResolverSlot& slot : loop.resolvers) {
        if (slot.thread.joinable()) {
            if (slot.busy) {
                slot.thread.detach();
                left++;
            } else {
                idle.push_back(std::move(slot.thread));
            }
        }
        slot.state = RESOLVER_FREE;
        slot.busy = false;
        slot.request = ResolveRequest{};
    }
    if (left > 0) LOG_INFO("%d host-name lookups still under way; their threads are left to finish", left);
    lock.unlock();
    for (std::thread& thread : idle) thread.join();
    lock.lock();
}

void loop_main() {
    is_loop_thread = true;
    epoll_event events[LOOP_MAX_EVENTS];
    std::unique_lock<std::mutex> lock(rtc_lock);
    // When the loop meant to be back at its timers, and whether its wait
    // was cut short by a signal (as it is when a stopped process goes on):
    // either way the sockets are read before any timer judges a silence.
    uint64_t back_ms = loop_now_ms();
    bool interrupted = false;
    while (!loop.stopping) {
        bool more = false;
        uint64_t pass_ms = 0;
        try {
            loop_run_deferred();
            loop_run_resolved();
            pass_ms = loop_now_ms();
            if (interrupted || pass_ms > back_ms + LOOP_LATE_MS) {
                LOG_DEBUG("library thread %s; reading the sockets before the timers",
                          interrupted ? "interrupted" : "held up");
                interrupted = false;
                loop_catch_up();
                pass_ms = loop_now_ms();
            }
            loop_run_timers(pass_ms);
            if (loop.round) more = loop.round(lock);
        } catch (...) {
            // Handlers fail their own objects; what reaches here lost one
            // round's work, which the next round takes up again.
            LOG_ERROR("library thread round cut short by an exception");
            more = true;
        }
        if (loop.stopping) break;
        // Callbacks may have deleted objects; free them before sleeping.
        loop_run_deferred();
        int timeout = more ? 0 : loop_wait_timeout_ms();
        // Counted from the timers, so that a callback that held the thread
        // makes the next round late too.
        back_ms = pass_ms + static_cast<uint64_t>(timeout);
        lock.unlock();
        int n = epoll_wait(loop.epoll_fd, events, LOOP_MAX_EVENTS, timeout);
        int wait_error = errno;
        lock.lock();
        if (n < 0) {
            if (wait_error == EINTR)
                interrupted = true;
            else
                LOG_ERROR("epoll_wait failed: %s", strerror(wait_error));
            continue;
        }
        loop_dispatch_io(events, n);
    }
    resolvers_stop(lock);
    loop_run_deferred();
    loop.timers.clear();
    for (LoopTimer* timer : loop.owned_timers) timer->heap_index = LOOP_TIMER_STOPPED;
    loop.owned_timers.clear();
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
void loop_stop_at_exit() {
    if (loop_on_thread()) return;
    loop_stop(loop_now_ms() + LOOP_EXIT_WAIT_MS);
}

// Exit handlers run in the reverse order of registration: OpenSSL is set up
// first, so that its own clean-up runs after ours.
void loop_register_exit_stop() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    if (OPENSSL_init_ssl(0, nullptr) != 1) LOG_WARNING("OpenSSL set-up failed");
    if (atexit(loop_stop_at_exit) != 0) LOG_WARNING("cannot register the exit-time stop");
}

}  // namespace

bool loop_start(std::unique_lock<std::mutex>& lock, LoopRound round) {
    (void)lock;
    if (round) loop.round = round;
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
    loop.run++;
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
    pthread_setname_np(loop.thread.native_handle(), "rtc-loop");
    return true;
}

void loop_request_stop() {
    if (!loop.running) return;
    loop.stopping = true;
    loop_wake();
    loop.resolver_wake.notify_all();
}

void loop_stop(uint64_t deadline_ms) {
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
        return;  // another caller is stopping it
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

// The library has one monotonic clock; the log, below the loop, keeps it.
uint64_t loop_now_ms() { return log_now_ms(); }

bool loop_watch(int fd, uint32_t events, PollTarget* target) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = target;
    if (epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
        LOG_ERROR("epoll_ctl add of fd %d failed: %s", fd, strerror(errno));
        return false;
    }
    return true;
}

bool loop_modify(int fd, uint32_t events, PollTarget* target) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = target;
    if (epoll_ctl(loop.epoll_fd, EPOLL_CTL_MOD, fd, &event) != 0) {
        LOG_ERROR("epoll_ctl modify of fd %d failed: %s", fd, strerror(errno));
        return false;
    }
    return true;
}

void loop_unwatch(int fd) {
    if (loop.epoll_fd < 0) return;
    if (epoll_ctl(loop.epoll_fd, EPOLL_CTL_DEL, fd, nullptr) != 0)
        LOG_WARNING("epoll_ctl delete of fd %d failed: %s", fd, strerror(errno));
}

void loop_wake() {
    if (is_loop_thread || loop.wake_fd < 0) return;
    if (wake_pending.exchange(true)) return;
    uint64_t one = 1;
    if (write(loop.wake_fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
        LOG_ERROR("eventfd write failed: %s", strerror(errno));
}

void loop_add_timer(uint64_t due_ms, void (*fire)(int id, uint64_t token), int id, uint64_t token) {
    loop.timers.push_back(Timer{due_ms, ++loop.timer_sequence, fire, id, token});
    std::push_heap(loop.timers.begin(), loop.timers.end(), timer_later);
    loop_wake();
}

void loop_timer_init(LoopTimer* timer, void (*fire)(LoopTimer* timer), void* owner) {
    timer->fire = fire;
    timer->owner = owner;
    timer->due_ms = 0;
    timer->heap_index = LOOP_TIMER_STOPPED;
    timer->in_pass = false;
}

void loop_timer_set(LoopTimer* timer, uint64_t due_ms) {
    // The loop sleeps until the earliest deadline it saw; only one sooner
    // than that needs to wake it.
    bool sooner = due_ms < earliest_due();
    if (timer->in_pass) {
        // Due in the pass under way but not fired yet: it goes back to the
        // heap, into the room it had there, and waits for a later pass.
        pass_forget(timer);
        timer->due_ms = due_ms;
        owned_push(timer);
    } else if (!loop_timer_pending(timer)) {
        owned_make_room();
        timer->due_ms = due_ms;
        owned_push(timer);
    } else if (due_ms != timer->due_ms) {
        bool earlier = due_ms < timer->due_ms;
        timer->due_ms = due_ms;
        if (earlier)
            owned_sift_up(timer->heap_index);
        else
            owned_sift_down(timer->heap_index);
    }
    if (sooner) loop_wake();
}

void loop_timer_cancel(LoopTimer* timer) {
    if (timer->in_pass)
        pass_forget(timer);
    else if (loop_timer_pending(timer))
        owned_remove(timer);
}

void loop_defer_free(void (*free_fn)(void*), void* p) {
    loop.deferred.push_back(DeferredFree{free_fn, p});
    if (!loop.running)
        loop_run_deferred();
    else
        loop_wake();
}

void loop_reserve_deferred(size_t more) {
    loop.deferred.reserve(loop.deferred.size() + more);
    loop.timers.reserve(loop.timers.size() + more);
    loop.owned_timers.reserve(loop.owned_timers.size() + loop.pass_owned_left + more);
}

bool loop_resolve(ResolvePurpose purpose, const char* host, uint16_t port, int id, uint64_t token,
                  ResolveDone done) {
    if (loop.resolve_queue.size() >= LOOP_MAX_RESOLVES) {
        LOG_WARNING("too many host names waiting to be resolved; refusing %s", host);
        return false;
    }
    if (strlen(host) >= LOOP_MAX_HOST) return false;
    loop.resolve_queue.push_back(ResolveRequest{host, port, purpose, id, token, done, false});
    if (!resolver_start_if_needed()) {
        auto running = [](const ResolverSlot& slot) { return slot.state == RESOLVER_RUNNING; };
        bool any_running = std::any_of(std::begin(loop.resolvers), std::end(loop.resolvers), running);
        if (!any_running) {
            loop.resolve_queue.pop_back();
            return false;
        }
    }
    loop.resolver_wake.notify_all();
    return true;
}

void loop_cancel_resolves(int id, ResolveDone done) {
    auto owned = [id, done](const ResolveRequest& request) { return same_owner(request, id, done); };
    auto& queue = loop.resolve_queue;
    queue.erase(std::remove_if(queue.begin(), queue.end(), owned), queue.end());
    auto& results = loop.resolved;
    results.erase(std::remove_if(results.begin(), results.end(),
                                 [&owned](const ResolveResult& result) { return owned(result.request); }),
                  results.end());
    bool freed = false;
    for (ResolverSlot& slot : loop.resolvers) {
        if (!slot.busy || slot.request.cancelled || !owned(slot.request)) continue;
        slot.request.cancelled = true;
        freed = true;
    }
    if (!freed) return;
    // A cancelled lookup no longer counts for its owner or the candidate
    // limit: others may start beside it.
    resolver_start_if_needed();
    loop.resolver_wake.notify_all();
}

void loop_set_lookup(LoopLookup lookup) {
    std::lock_guard<std::mutex> lock(rtc_lock);
    loop.lookup = lookup;
}
