#include "registry.h"

#include "boundary.h"
#include "log.h"
#include "loop.h"

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

// Ids are never reused, not even across rtcCleanup.
int next_id = 1;
// A program may exit without rtcCleanup, with objects alive: the table that
// holds them is never destroyed, so they stay reachable to the end, as the
// program left them.
std::unordered_map<int, Object*>& objects = *new std::unordered_map<int, Object*>;
// Objects that may have deliverable events.
std::deque<int>& ready = *new std::deque<int>;
// The object whose callback runs now on the loop thread, 0 when none.
int running_id = 0;

// Events handed out in one round before the loop looks at sockets again:
// 256 is a 30 Hz tick's messages for a full server of 64 links four times
// over. One object gets at most a quarter of a round, so a flooded one
// cannot starve the rest.
constexpr int DISPATCH_BUDGET = 256;
constexpr int DISPATCH_PER_OBJECT = 64;

// Records a release hands to the loop to free: a peer connection its SCTP
// association, its UDP socket and itself; every other kind only itself.
constexpr size_t DEFERRED_FREES_PER_OBJECT = 3;

void registry_mark_ready(Object* object) {
    if (object->in_ready) return;
    // Queued first: if that fails the flag must not claim it is queued.
    ready.push_back(object->id);
    object->in_ready = true;
    loop_wake();
}

bool event_has_callback(const Object* object, const Event& event) {
    const ObjectCallbacks& c = object->callbacks;
    switch (event.kind) {
    case EVENT_OPEN: return c.on_open != nullptr;
    case EVENT_CLOSED: return c.on_closed != nullptr;
    case EVENT_ERROR: return c.on_error != nullptr;
    case EVENT_MESSAGE: return c.on_message != nullptr;
    case EVENT_CLIENT: return c.on_client != nullptr;
    case EVENT_DESCRIPTION: return c.on_description != nullptr;
    case EVENT_CANDIDATE: return c.on_candidate != nullptr;
    case EVENT_STATE: return c.on_state != nullptr;
    case EVENT_DATA_CHANNEL: return c.on_data_channel != nullptr;
    }
    return false;
}

void event_deliver(int id, const ObjectCallbacks& callbacks, void* user, const Event& event) {
    switch (event.kind) {
    case EVENT_OPEN: callbacks.on_open(id, user); break;
    case EVENT_CLOSED: callbacks.on_closed(id, user); break;
    case EVENT_ERROR: callbacks.on_error(id, event.data.c_str(), user); break;
    case EVENT_MESSAGE: {
        int size = static_cast<int>(event.data.size());
        callbacks.on_message(id, event.data.c_str(), event.text ? -(size + 1) : size, user);
        break;
    }
    case EVENT_CLIENT: callbacks.on_client(id, event.number, user); break;
    case EVENT_DESCRIPTION:
        callbacks.on_description(id, event.data.c_str(), event.extra.c_str(), user);
        break;
    case EVENT_CANDIDATE: callbacks.on_candidate(id, event.data.c_str(), event.extra.c_str(), user); break;
    case EVENT_STATE: callbacks.on_state(id, static_cast<rtcState>(event.number), user); break;
    case EVENT_DATA_CHANNEL: callbacks.on_data_channel(id, event.number, user); break;
    }
}

void object_release_impl(Object* object) {
    object->ops->release(object->impl);
    object->impl = nullptr;
}

// Objects that go with this one: those that only a dropped event named,
// which nobody else could ever delete, and a connection's channels, which
// cannot work without it. An application that still holds such an id gets
// an error for it from then on, as for any deleted object.
void collect_dependents(const Object* object, std::vector<int>& dependents) {
    for (const Event& event : object->events)
        if (event.kind == EVENT_CLIENT || event.kind == EVENT_DATA_CHANNEL)
            dependents.push_back(event.number);
    if (object->ops->collect_dependents && object->impl)
        object->ops->collect_dependents(object->impl, dependents);
}

}  // namespace

Object* registry_create(ObjectKind kind, const ObjectOps* ops, void* impl) {
    if (objects.size() >= static_cast<size_t>(REGISTRY_MAX_OBJECTS)) {
        LOG_WARNING("object table full (%d objects)", REGISTRY_MAX_OBJECTS);
        return nullptr;
    }
    auto made = std::make_unique<Object>();
    Object* object = made.get();
    object->id = next_id++;
    object->kind = kind;
    object->ops = ops;
    object->impl = impl;
    objects.emplace(object->id, object);
    return made.release();
}

size_t registry_live_count() {
    std::lock_guard<std::mutex> lock(rtc_lock);
    return objects.size();
}

Object* registry_find(int id) {
    auto it = objects.find(id);
    return it == objects.end() ? nullptr : it->second;
}

Object* registry_find_kind(int id, ObjectKind kind) {
    Object* object = registry_find(id);
    return object && object->kind == kind ? object : nullptr;
}

bool registry_post(Object* object, Event event) {
    if (object->deleted) return false;
    if (event.kind == EVENT_MESSAGE) {
        if (object->queued_messages >= REGISTRY_MAX_QUEUED_MESSAGES ||
            object->queued_bytes + event.data.size() > REGISTRY_MAX_QUEUED_BYTES) {
            LOG_WARNING("object %d: %zu messages (%zu bytes) wait for a message callback; "
                        "dropping one of %zu bytes",
                        object->id, object->queued_messages, object->queued_bytes, event.data.size());
            return false;
        }
        object->queued_messages++;
        object->queued_bytes += event.data.size();
    }
    object->events.push_back(std::move(event));
    registry_mark_ready(object);
    return true;
}

void registry_delete(std::unique_lock<std::mutex>& lock, Object* object, uint64_t deadline_ms) {
    int id = object->id;
    // Collected before anything changes: an allocation that fails here
    // leaves the object as it was.
    std::vector<int> dependents;
    collect_dependents(object, dependents);
    loop_reserve_deferred(DEFERRED_FREES_PER_OBJECT * (1 + dependents.size()));
    object->deleted = true;
    objects.erase(id);
    // A connection goes first: its channels then only have their records
    // left to free, with no stream to close on an association being torn
    // down anyway.
    object_release_impl(object);
    object->events.clear();
    object->queued_messages = 0;
    object->queued_bytes = 0;

    for (int dependent_id : dependents)
        if (Object* dependent = registry_find(dependent_id)) registry_delete(lock, dependent, deadline_ms);

    if (running_id != id) {
        delete object;
        return;
    }
    // Its callback runs now. Inside that callback we must not wait; the
    // dispatcher frees the object when the callback returns.
    if (loop_on_thread()) return;
    while (running_id == id) {
        if (deadline_ms == 0) {
            rtc_changed.wait(lock);
            continue;
        }
        uint64_t now = loop_now_ms();
        if (now >= deadline_ms) {
            LOG_ERROR("object %d: callback still running at the deadline", id);
            return;
        }
        rtc_changed.wait_for(lock, std::chrono::milliseconds(deadline_ms - now));
    }
}

int registry_delete_id(int id, ObjectKind kind) {
    std::unique_lock<std::mutex> lock(rtc_lock);
    Object* object = registry_find_kind(id, kind);
    if (!object) return RTC_ERR_INVALID;
    registry_delete(lock, object, 0);
    return RTC_ERR_SUCCESS;
}

void registry_delete_all(std::unique_lock<std::mutex>& lock, uint64_t deadline_ms) {
    // A delete that waits for a running callback drops the lock, and that
    // callback or the loop may create objects meanwhile; so take them one at
    // a time until none is left. Each pass removes one id, and a timed-out
    // wait no longer blocks, so this ends.
    while (!objects.empty()) registry_delete(lock, objects.begin()->second, deadline_ms);
    ready.clear();
}

namespace {

// The loop's work each round: delivers queued events, dropping the lock
// around each callback. True when events are left for another round.
bool registry_dispatch(std::unique_lock<std::mutex>& lock) {
    int budget = DISPATCH_BUDGET;
    while (!ready.empty() && budget > 0) {
        int id = ready.front();
        ready.pop_front();
        Object* object = registry_find(id);
        if (!object) continue;
        object->in_ready = false;
        for (int delivered = 0;; delivered++) {
            if (delivered == DISPATCH_PER_OBJECT || budget == 0) {
                registry_mark_ready(object);
                break;
            }
            // Events without a callback yet wait for it while later ones go
            // ahead, except candidates: signaling drops a candidate that
            // comes before its description, so none passes a waiting one.
            auto it = object->events.begin();
            bool description_waits = false;
            for (; it != object->events.end(); ++it) {
                if (it->kind == EVENT_CANDIDATE && description_waits) continue;
                if (event_has_callback(object, *it)) break;
                if (it->kind == EVENT_DESCRIPTION) description_waits = true;
            }
            if (it == object->events.end()) break;
            Event event = std::move(*it);
            object->events.erase(it);
            if (event.kind == EVENT_MESSAGE) {
                object->queued_messages--;
                object->queued_bytes -= event.data.size();
            }
            // Copied under the lock; the call runs without it.
            ObjectCallbacks callbacks = object->callbacks;
            void* user = object->user;
            budget--;

            running_id = id;
            lock.unlock();
            // The callbacks are the application's; one that throws must
            // not take the library thread down with it.
            try {
                event_deliver(id, callbacks, user, event);
            } catch (...) {
                LOG_ERROR("object %d: a callback threw; ignored", id);
            }
            lock.lock();
            running_id = 0;
            rtc_changed.notify_all();
            if (object->deleted) {
                delete object;
                break;
            }
        }
    }
    return !ready.empty();
}

}  // namespace

bool registry_start_loop(std::unique_lock<std::mutex>& lock) { return loop_start(lock, registry_dispatch); }

// ---- C interface: user pointers, callbacks, sending, clean-up -------------

namespace {

bool kind_has_channel_callbacks(ObjectKind kind) {
    return kind == OBJECT_WEBSOCKET || kind == OBJECT_DATA_CHANNEL;
}

// Sets one callback field when the object's kind has it.
template <typename Callback>
int registry_set_callback(int id, Callback ObjectCallbacks::*field, bool (*kind_ok)(ObjectKind),
                          Callback callback) {
    std::lock_guard<std::mutex> lock(rtc_lock);
    Object* object = registry_find(id);
    if (!object || !kind_ok(object->kind)) return RTC_ERR_INVALID;
    object->callbacks.*field = callback;
    if (!object->events.empty()) registry_mark_ready(object);
    return RTC_ERR_SUCCESS;
}

bool kind_is_peer_connection(ObjectKind kind) { return kind == OBJECT_PEER_CONNECTION; }

}  // namespace

namespace {

void registry_set_user(int id, void* user) {
    std::lock_guard<std::mutex> lock(rtc_lock);
    if (Object* object = registry_find(id)) object->user = user;
}

void* registry_user(int id) {
    std::lock_guard<std::mutex> lock(rtc_lock);
    Object* object = registry_find(id);
    return object ? object->user : nullptr;
}

int registry_send_message(int id, bool text, const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(rtc_lock);
    Object* object = registry_find(id);
    if (!object || !object->ops->send_message) return RTC_ERR_INVALID;
    return object->ops->send_message(object->impl, text, data, size);
}

bool registry_is_open(int id) {
    std::lock_guard<std::mutex> lock(rtc_lock);
    Object* object = registry_find(id);
    return object && object->ops->is_open && object->ops->is_open(object->impl);
}

}  // namespace

extern "C" {

void rtcInitLogger(rtcLogLevel level, rtcLogCallbackFunc cb) { log_init(level, cb); }

void rtcSetUserPointer(int id, void* ptr) {
    api_call_void("rtcSetUserPointer", [&] { registry_set_user(id, ptr); });
}

void* rtcGetUserPointer(int id) {
    return api_call("rtcGetUserPointer", static_cast<void*>(nullptr), [&] { return registry_user(id); });
}

int rtcSetOpenCallback(int id, rtcOpenCallbackFunc cb) {
    return api_call("rtcSetOpenCallback", RTC_ERR_FAILURE, [&] {
        return registry_set_callback(id, &ObjectCallbacks::on_open, kind_has_channel_callbacks, cb);
    });
}

int rtcSetClosedCallback(int id, rtcClosedCallbackFunc cb) {
    return api_call("rtcSetClosedCallback", RTC_ERR_FAILURE, [&] {
        return registry_set_callback(id, &ObjectCallbacks::on_closed, kind_has_channel_callbacks, cb);
    });
}

int rtcSetErrorCallback(int id, rtcErrorCallbackFunc cb) {
    return api_call("rtcSetErrorCallback", RTC_ERR_FAILURE, [&] {
        return registry_set_callback(id, &ObjectCallbacks::on_error, kind_has_channel_callbacks, cb);
    });
}

int rtcSetMessageCallback(int id, rtcMessageCallbackFunc cb) {
    return api_call("rtcSetMessageCallback", RTC_ERR_FAILURE, [&] {
        return registry_set_callback(id, &ObjectCallbacks::on_message, kind_has_channel_callbacks, cb);
    });
}

int rtcSetLocalDescriptionCallback(int pc, rtcDescriptionCallbackFunc cb) {
    return api_call("rtcSetLocalDescriptionCallback", RTC_ERR_FAILURE, [&] {
        return registry_set_callback(pc, &ObjectCallbacks::on_description, kind_is_peer_connection, cb);
    });
}

int rtcSetLocalCandidateCallback(int pc, rtcCandidateCallbackFunc cb) {
    return api_call("rtcSetLocalCandidateCallback", RTC_ERR_FAILURE, [&] {
        return registry_set_callback(pc, &ObjectCallbacks::on_candidate, kind_is_peer_connection, cb);
    });
}

int rtcSetStateChangeCallback(int pc, rtcStateChangeCallbackFunc cb) {
    return api_call("rtcSetStateChangeCallback", RTC_ERR_FAILURE, [&] {
        return registry_set_callback(pc, &ObjectCallbacks::on_state, kind_is_peer_connection, cb);
    });
}

int rtcSetDataChannelCallback(int pc, rtcDataChannelCallbackFunc cb) {
    return api_call("rtcSetDataChannelCallback", RTC_ERR_FAILURE, [&] {
        return registry_set_callback(pc, &ObjectCallbacks::on_data_channel, kind_is_peer_connection, cb);
    });
}

int rtcSendMessage(int id, const char* data, int size) {
    if (!data) return RTC_ERR_INVALID;
    bool text = size < 0;
    size_t length = text ? strlen(data) : static_cast<size_t>(size);
    return api_call("rtcSendMessage", RTC_ERR_FAILURE, [&] {
        return registry_send_message(id, text, reinterpret_cast<const uint8_t*>(data), length);
    });
}

bool rtcIsOpen(int id) {
    return api_call("rtcIsOpen", false, [&] { return registry_is_open(id); });
}

}  // extern "C"
