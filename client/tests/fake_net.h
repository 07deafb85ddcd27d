// A stand-in for the network layer, linked into a test executable in place of
// the real one: nothing connects, only the events a test queues arrive, and
// every message handed to net_send is recorded so that a test can read its
// bytes back.
// Include it in exactly one source file of a test executable: it defines the
// four functions that the client calls, so the linker takes no network object
// from the net library.
#pragma once

#include <stdint.h>
#include <string.h>

#include "net/net.h"

struct SentMessage {
    int32_t channel;
    int32_t length;
    uint8_t bytes[64];
};

struct QueuedNetEvent {
    int32_t kind;
    int32_t channel;
    int32_t length;
    uint8_t bytes[2048];
};

struct FakeNet {
    SentMessage sent[64];
    int count;     // messages recorded (at most 64 are kept)
    int attempts;  // net_send calls, kept or not
    int connects;
    QueuedNetEvent events[8];  // handed out by net_poll in order
    int events_queued;
    int events_polled;
};

inline FakeNet fake_net;

inline void fake_net_reset() { fake_net = FakeNet{}; }

// Queues one event for the next net_poll calls; false when the queue is full
// or the message does not fit.
inline bool fake_net_queue(int32_t kind, int32_t channel = 0, const uint8_t* bytes = nullptr,
                           int32_t length = 0) {
    if (fake_net.events_queued == 8 || length < 0 || length > 2048) return false;
    QueuedNetEvent* e = &fake_net.events[fake_net.events_queued++];
    e->kind = kind;
    e->channel = channel;
    e->length = length;
    if (length > 0) memcpy(e->bytes, bytes, (size_t)length);
    return true;
}

bool net_connect(const char* server_url) {
    (void)server_url;
    fake_net.connects += 1;
    return false;
}

bool net_poll(NetEvent* event) {
    if (fake_net.events_polled == fake_net.events_queued) return false;
    const QueuedNetEvent* e = &fake_net.events[fake_net.events_polled++];
    event->kind = e->kind;
    event->peer = 0;
    event->channel = e->channel;
    event->length = e->length;
    event->data = e->length > 0 ? e->bytes : nullptr;
    return true;
}

bool net_send(int32_t channel, const uint8_t* bytes, int32_t length) {
    fake_net.attempts += 1;
    if (fake_net.count < 64 && length >= 0 && length <= 64) {
        SentMessage* m = &fake_net.sent[fake_net.count++];
        m->channel = channel;
        m->length = length;
        memcpy(m->bytes, bytes, (size_t)length);
    }
    return true;
}

void net_disconnect() {}
