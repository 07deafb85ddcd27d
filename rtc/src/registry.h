// The id map of every library object and the queue of events each object
// has not yet handed to its callbacks. All functions need rtc_lock.
#pragma once

#include <rtc/rtc.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

enum ObjectKind : unsigned char {
    OBJECT_WEBSOCKET,
    OBJECT_WS_SERVER,
    OBJECT_PEER_CONNECTION,
    OBJECT_DATA_CHANNEL,
};

enum EventKind : unsigned char {
    EVENT_OPEN,
    EVENT_CLOSED,
    EVENT_ERROR,         // data: the error text
    EVENT_MESSAGE,       // data: the bytes; text tells text from binary
    EVENT_CLIENT,        // number: the new WebSocket's id
    EVENT_DESCRIPTION,   // data: SDP, extra: type
    EVENT_CANDIDATE,     // data: candidate, extra: mid
    EVENT_STATE,         // number: rtcState
    EVENT_DATA_CHANNEL,  // number: the new channel's id
};

struct Event {
    EventKind kind;
    bool text;
    int number;
    std::string data;
    std::string extra;
};

// Live objects in the process: a full server (64 links, each a WebSocket,
// a peer connection and two channels: 256 objects) many times over.
constexpr int REGISTRY_MAX_OBJECTS = 4096;
// Messages waiting for a message callback, per object; past either limit
// registry_post drops the message and the caller fails the connection.
// 1024 messages are over 30 s of a 30 Hz stream; 8 MiB holds 32 of the
// largest (256 KiB) messages.
constexpr size_t REGISTRY_MAX_QUEUED_MESSAGES = 1024;
constexpr size_t REGISTRY_MAX_QUEUED_BYTES = 8u << 20;

struct ObjectCallbacks {
    rtcOpenCallbackFunc on_open;
    rtcClosedCallbackFunc on_closed;
    rtcErrorCallbackFunc on_error;
    rtcMessageCallbackFunc on_message;
    rtcWebSocketClientCallbackFunc on_client;
    rtcDescriptionCallbackFunc on_description;
    rtcCandidateCallbackFunc on_candidate;
    rtcStateChangeCallbackFunc on_state;
    rtcDataChannelCallbackFunc on_data_channel;
};

// What one kind of object does for the registry. The module that makes the
// object hands its kind's table to registry_create, the way usrsctp takes
// its output function from its user: the registry calls up into the
// modules above it without knowing them. Every entry runs with rtc_lock held.
struct ObjectOps {
    // Frees the module's part of a deleted object (now or later on the loop).
    void (*release)(void* impl);
    // Adds the ids of objects that cannot work without this one; may be null.
    void (*collect_dependents)(const void* impl, std::vector<int>& ids);
    // rtcSendMessage and rtcIsOpen; null for kinds that carry no messages.
    int (*send_message)(void* impl, bool text, const uint8_t* data, size_t size);
    bool (*is_open)(const void* impl);
};

struct Object {
    int id;
    ObjectKind kind;
    const ObjectOps* ops;
    bool deleted;
    bool in_ready;
    void* user;
    void* impl;  // WsConn*, WsServer*, ... owned by the kind's module
    ObjectCallbacks callbacks;
    std::deque<Event> events;
    size_t queued_messages;
    size_t queued_bytes;
};

// A new object with the next id, or nullptr when the table is full. ops
// must outlive the object (a static table of the kind's module).
Object* registry_create(ObjectKind kind, const ObjectOps* ops, void* impl);

// How many objects are alive now. Takes rtc_lock itself: for tests that
// check a teardown leaves nothing behind.
size_t registry_live_count();

// The live object with this id (and kind), or nullptr.
Object* registry_find(int id);
Object* registry_find_kind(int id, ObjectKind kind);

// Queues an event for the object's callbacks. Messages count against the
// queue limits: false (event dropped) when they are reached.
bool registry_post(Object* object, Event event);

// Deletes an object: releases its module part, drops its events and removes
// its id. Waits for a running callback of it when called from another thread
// (until deadline_ms on the monotonic clock; 0 waits as long as it takes).
void registry_delete(std::unique_lock<std::mutex>& lock, Object* object, uint64_t deadline_ms);

// Common part of the rtcDelete* functions.
int registry_delete_id(int id, ObjectKind kind);

// Starts the library thread if it is not running, with the delivery of
// queued events to the callbacks as its work each round: the loop calls
// only what it is handed, never up into the registry by name. False when
// the thread cannot start.
bool registry_start_loop(std::unique_lock<std::mutex>& lock);

// Deletes every object and forgets what was ready, for rtcCleanup: a delete
// that waits for a running callback gives deadline_ms up to it.
void registry_delete_all(std::unique_lock<std::mutex>& lock, uint64_t deadline_ms);
