// The edge between the C interface and the library. rtc.h promises that
// nothing throws, yet the library keeps its state in standard containers
// and strings, so an allocation anywhere beneath an entry point may throw
// std::bad_alloc. Every entry point runs its body through api_call, which
// turns any exception into the given failure result. Locks are RAII, so
// unwinding releases them; bodies that register objects undo the
// registration themselves before they let an exception pass.
#pragma once

#include "log.h"

#include <new>

template <typename Result, typename Body>
Result api_call(const char* entry, Result on_failure, Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        LOG_ERROR("%s: out of memory", entry);
    } catch (...) {
        LOG_ERROR("%s: unexpected exception", entry);
    }
    return on_failure;
}

template <typename Body>
void api_call_void(const char* entry, Body body) noexcept {
    try {
        body();
    } catch (const std::bad_alloc&) {
        LOG_ERROR("%s: out of memory", entry);
    } catch (...) {
        LOG_ERROR("%s: unexpected exception", entry);
    }
}

// For work the library thread does for one object (its socket, its timer,
// its resolved name): an exception there leaves that object in an unknown
// state, so it is failed, the way a broken transport fails it, and the
// thread and every other object carry on.
template <typename Body, typename Fail>
void loop_guard(const char* what, Body body, Fail fail) noexcept {
    try {
        body();
        return;
    } catch (const std::bad_alloc&) {
        LOG_ERROR("%s: out of memory; the object fails", what);
    } catch (...) {
        LOG_ERROR("%s: unexpected exception; the object fails", what);
    }
    try {
        fail();
    } catch (...) {
        LOG_ERROR("%s: the object could not be failed either", what);
    }
}
