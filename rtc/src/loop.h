// The library thread: one epoll loop with an eventfd for wake-ups, a timer
// heap and helper threads for host names. Everything the loop touches is
// guarded by the one library lock, which the loop drops only while it waits
// in epoll_wait and while it runs an application callback.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

// The library lock. Held only for short, non-blocking work.
extern std::mutex rtc_lock;
// Signalled whenever a callback returns or the loop stops (with rtc_lock).
extern std::condition_variable& rtc_changed;

// Something the loop watches. on_io runs on the loop thread with rtc_lock
// held; events are the epoll bits.
struct PollTarget {
    void (*on_io)(PollTarget* target, uint32_t events);
    void* owner;
};

// The work the loop hands each round to the layer above it, after its
// timers: delivering queued events to the application's callbacks. Runs on
// the loop thread with rtc_lock held through lock, which it may drop around
// each callback. True when work is left for another round at once.
using LoopRound = bool (*)(std::unique_lock<std::mutex>& lock);

// Starts the loop thread if it is not running. round runs once a round; a
// null one keeps the round given before (none at first). The loop knows
// nothing above it but this. Needs rtc_lock. False when epoll, the eventfd
// or the thread cannot be made.
bool loop_start(std::unique_lock<std::mutex>& lock, LoopRound round);

// Tells the loop thread to stop; from then on loop_start fails until
// loop_stop has finished. Needs rtc_lock.
void loop_request_stop();

// Stops the loop thread and waits for it at most until deadline_ms (on the
// monotonic clock). Call without rtc_lock, never from the loop thread.
void loop_stop(uint64_t deadline_ms);

bool loop_on_thread();
uint64_t loop_now_ms();

// epoll registration; need rtc_lock. False (logged) on failure.
bool loop_watch(int fd, uint32_t events, PollTarget* target);
bool loop_modify(int fd, uint32_t events, PollTarget* target);
void loop_unwatch(int fd);

// Makes the loop run its next round soon (to deliver events or see new
// timers). Cheap on the loop thread itself.
void loop_wake();

// Timers of both kinds fire in passes, one a round of the loop: a pass
// first takes every timer due at its start, then fires each of those once.
// A timer set during the pass, even for a time already past, waits for the
// next pass, after the loop has looked at its sockets: a handler that keeps
// re-arming itself in the past makes the loop go round, never spin inside
// one pass with the lock held.
//
// Calls fire(id, token) on the loop thread, with rtc_lock held, at due_ms or
// soon after. Timers are never cancelled: fire checks that the id still
// names a live object and the token still matches.
void loop_add_timer(uint64_t due_ms, void (*fire)(int id, uint64_t token), int id, uint64_t token);

// A timer its owner embeds and moves as its deadline changes: at most one
// pending deadline, no stale entries left behind, no look-up when it fires.
// fire runs on the loop thread with rtc_lock held, after the timer has
// stopped (it may set it again). The owner cancels it before the record
// goes away. All calls need rtc_lock.
struct LoopTimer {
    void (*fire)(LoopTimer* timer);
    void* owner;
    // Module state.
    uint64_t due_ms;
    // Its place in the heap, or in the list of the timer pass under way
    // when in_pass; LOOP_TIMER_STOPPED when not pending.
    size_t heap_index;
    bool in_pass;
};
constexpr size_t LOOP_TIMER_STOPPED = SIZE_MAX;

void loop_timer_init(LoopTimer* timer, void (*fire)(LoopTimer* timer), void* owner);
// Sets or moves the deadline (sooner or later); may throw std::bad_alloc
// when the timer was not pending.
void loop_timer_set(LoopTimer* timer, uint64_t due_ms);
void loop_timer_cancel(LoopTimer* timer);
inline bool loop_timer_pending(const LoopTimer* timer) { return timer->heap_index != LOOP_TIMER_STOPPED; }
// When a pending timer fires; UINT64_MAX for one that is not pending.
inline uint64_t loop_timer_due(const LoopTimer* timer) {
    return loop_timer_pending(timer) ? timer->due_ms : UINT64_MAX;
}

// Frees p with free_fn on the loop thread at the start of its next round,
// when no epoll event of this round can still point at it.
void loop_defer_free(void (*free_fn)(void*), void* p);

// Makes room for `more` deferred frees, and for as many new timers of
// either kind (a release may start one: a WebSocket's close linger, a
// connection's timer when a channel goes), so that the loop_defer_free,
// loop_add_timer and loop_timer_set calls that follow cannot fail. May
// throw std::bad_alloc; needs rtc_lock.
void loop_reserve_deferred(size_t more);

// Host name resolution on a small pool of helper threads, so that a name
// the DNS never answers holds up only the lookups of its own owner: a
// connection's own host name is never queued behind candidate names, and
// the lookups of an owner that is gone make way for everyone else's.
// An owner is the pair (id, done); the same id with another done function
// is another owner.
enum ResolvePurpose : unsigned char {
    RESOLVE_CONNECT,    // a host to open a TCP connection to
    RESOLVE_CANDIDATE,  // a remote ICE candidate's host name (UDP)
};
// Addresses kept per name: a client tries them in turn, each with its own
// connect, so a few cover dual-stack hosts with some to spare.
constexpr int LOOP_MAX_ADDRESSES = 8;

// getaddrinfo cannot be cancelled, and with a DNS server that never answers
// it takes the resolver's timeout times its attempts per server (5 s x 2 by
// default, more with several servers or search domains). So a lookup whose
// owner is gone still holds its thread until then, and the pool must have
// room beside such lookups for the ones that matter now.
//
// Helper threads at most, started when a lookup has none to run on. A
// client attempt leaves at most LOOP_LOOKUPS_PER_OWNER candidate lookups
// behind when it is torn down, and attempts come seconds apart, so this
// stays ahead of what a dead DNS server strands.
constexpr int LOOP_MAX_RESOLVERS = 16;
// Threads that candidate lookups never take, live owner or not: a
// connection's own host name always finds one.
constexpr int LOOP_CONNECT_RESERVE = 2;
// Candidate lookups of owners still alive, at once. One server's names
// resolving slowly must not take every thread from the others.
constexpr int LOOP_MAX_CANDIDATE_LOOKUPS = 4;
// Lookups of one owner at once: two, so that one name that never answers
// does not hold up a good one behind it, and no owner takes the pool.
constexpr int LOOP_LOOKUPS_PER_OWNER = 2;

// done(id, token, addresses, count) runs later on the loop thread with
// rtc_lock held; count 0 means the name did not resolve. Needs rtc_lock.
// False when the request queue is full or no helper thread can start.
using ResolveDone = void (*)(int id, uint64_t token, const sockaddr_storage* addresses, int count);
bool loop_resolve(ResolvePurpose purpose, const char* host, uint16_t port, int id, uint64_t token,
                  ResolveDone done);

// Forgets every lookup of the owner: queued ones never start, results not
// yet delivered are dropped, and a lookup already under way is left to
// finish on its own and then dropped. Needs rtc_lock.
void loop_cancel_resolves(int id, ResolveDone done);

// What turns a name into addresses: at most max of them, into addresses;
// the count, 0 when the name does not resolve. Runs on a helper thread
// without rtc_lock and may block. The default is the system's getaddrinfo.
using LoopLookup = int (*)(const char* host, uint16_t port, int socktype, sockaddr_storage* addresses,
                           int max);
// Replaces the lookup (nullptr restores the default); lets tests stand in
// for a DNS that is slow or never answers. Call without rtc_lock.
void loop_set_lookup(LoopLookup lookup);
