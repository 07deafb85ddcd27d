// The two network contexts, their event queues and the poll that hands the
// events to the main thread and tears a link down when its loss is polled.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "net/net_internal.h"

// Both start as the record's defaults say: empty queue, free slots,
// generation 0, no server.
NetContext net_client_context;
NetContext net_host_context;

static bool net_initialised = false;  // main thread only

constexpr int32_t QUEUE_FIRST_CAPACITY = 256;
constexpr long DEFAULT_LOG_LEVEL = RTC_LOG_WARNING;

static void make_recursive(pthread_mutex_t* lock) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0 ||
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) != 0 ||
        pthread_mutex_init(lock, &attributes) != 0) {
        fprintf(stderr, "net: cannot make the peer lock recursive\n");
    }
    pthread_mutexattr_destroy(&attributes);
}

rtcLogLevel net_log_level(const char* text) {
    long level = text ? strtol(text, nullptr, 10) : DEFAULT_LOG_LEVEL;
    // The library knows levels 0 to 6 only; anything beyond is its nearest end.
    if (level < RTC_LOG_NONE) level = RTC_LOG_NONE;
    if (level > RTC_LOG_VERBOSE) level = RTC_LOG_VERBOSE;
    return static_cast<rtcLogLevel>(level);
}

void net_initialise_once() {
    if (net_initialised) return;
    net_initialised = true;
    make_recursive(&net_client_context.peer_lock);
    make_recursive(&net_host_context.peer_lock);
    rtcInitLogger(net_log_level(getenv("NET_LOG")), nullptr);
}

// Under queue_lock: makes room for one more entry. False when the larger
// ring cannot be had; the queue is then left exactly as it was.
static bool queue_make_room(NetContext* context) {
    if (context->count < context->capacity) return true;
    int32_t new_capacity = context->capacity == 0 ? QUEUE_FIRST_CAPACITY : context->count * 2;
    NetQueueEntry* ring =
        static_cast<NetQueueEntry*>(malloc(sizeof(NetQueueEntry) * static_cast<size_t>(new_capacity)));
    if (!ring) return false;
    for (int32_t i = 0; i < context->count; ++i) {
        ring[i] = context->entries[(context->head + i) % context->capacity];
    }
    free(context->entries);
    context->entries = ring;
    context->capacity = new_capacity;
    context->head = 0;
    return true;
}

bool net_queue_push(NetContext* context, int32_t kind, int32_t slot, int32_t generation, int32_t channel,
                    const uint8_t* bytes, int32_t length) {
    pthread_mutex_lock(&context->queue_lock);
    uint8_t* copy = nullptr;
    if (length > 0) {
        copy = static_cast<uint8_t*>(malloc(static_cast<size_t>(length)));
        if (copy) memcpy(copy, bytes, static_cast<size_t>(length));
    }
    if ((length > 0 && !copy) || !queue_make_room(context)) {
        pthread_mutex_unlock(&context->queue_lock);
        free(copy);
        fprintf(stderr, "net: out of memory, event %d of slot %d (%d bytes) dropped\n", kind, slot, length);
        return false;
    }
    NetQueueEntry* entry = &context->entries[(context->head + context->count) % context->capacity];
    entry->kind = kind;
    entry->slot = slot;
    entry->generation = generation;
    entry->channel = channel;
    entry->length = length;
    entry->data = copy;
    context->count += 1;
    pthread_mutex_unlock(&context->queue_lock);
    return true;
}

void net_report_loss_locked(NetContext* context, int32_t slot_index) {
    PeerSlot* slot = &context->peers[slot_index];
    if (slot->closed) return;
    slot->closed = 1;
    if (net_queue_push(context, NET_EVENT_DISCONNECTED, slot_index, slot->generation, 0, nullptr, 0)) return;
    // Without its event the application would never learn of the loss, and
    // the slot would stay taken; a loss needs no bytes, so the slot itself
    // keeps it for the poll.
    slot->loss_unqueued = 1;
    context->losses_unqueued.store(1);
}

bool net_ref_is_live(const PeerRef* ref) {
    if (ref->slot < 0 || ref->slot >= MAX_PEERS) return false;
    const PeerSlot& slot = ref->context->peers[ref->slot];
    return slot.in_use && slot.generation == ref->generation;
}

PeerRef* net_make_ref(NetContext* context, int32_t slot, int32_t generation, int32_t object) {
    PeerRef* ref = static_cast<PeerRef*>(malloc(sizeof(PeerRef)));
    if (!ref) {
        fprintf(stderr, "net: out of memory for the user record of slot %d\n", slot);
        return nullptr;
    }
    ref->context = context;
    ref->slot = slot;
    ref->generation = generation;
    ref->next_displaced = nullptr;
    ref->object = object;
    return ref;
}

// Files a set-aside channel's record on its slot's list, whose objects are
// deleted with the link.
static void file_aside_locked(PeerSlot* slot, PeerRef* ref) {
    ref->generation = NET_SET_ASIDE_GENERATION;
    ref->next_displaced = slot->displaced;
    slot->displaced = ref;
}

void net_displace_channel_locked(NetContext* context, int32_t slot_index, int32_t channel) {
    PeerSlot* slot = &context->peers[slot_index];
    int32_t dc = slot->dc[channel];
    PeerRef* ref = slot->refs[REF_DC + channel];
    slot->dc[channel] = -1;
    slot->refs[REF_DC + channel] = nullptr;
    if (dc < 0) {
        free(ref);
        return;
    }
    // A channel that never got its record still has to be found at teardown.
    if (!ref) ref = net_make_ref(context, slot_index, NET_SET_ASIDE_GENERATION, dc);
    if (!ref) {
        fprintf(stderr, "net: displaced channel %d of slot %d is left to its peer connection\n", dc,
                slot_index);
        return;
    }
    file_aside_locked(slot, ref);
}

void net_refuse_channel_locked(NetContext* context, int32_t slot_index, int32_t dc) {
    PeerSlot* slot = &context->peers[slot_index];
    PeerRef* ref = net_make_ref(context, slot_index, NET_SET_ASIDE_GENERATION, dc);
    if (!ref) {
        fprintf(stderr, "net: refused channel %d of slot %d is left to its peer connection\n", dc,
                slot_index);
        return;
    }
    // Its own record, not the peer connection's it came with, and no
    // callbacks: nothing it does reaches the link.
    rtcSetUserPointer(dc, ref);
    file_aside_locked(slot, ref);
}

void net_reset_slot(PeerSlot* slot) {
    int32_t generation = slot->generation;
    memset(slot, 0, sizeof(*slot));
    slot->generation = generation;
    slot->ws = -1;
    slot->pc = -1;
    slot->dc[CHANNEL_RELIABLE] = -1;
    slot->dc[CHANNEL_FAST] = -1;
}

LinkObjects net_release_slot_locked(PeerSlot* slot) {
    LinkObjects objects;
    objects.ws = slot->ws;
    objects.pc = slot->pc;
    objects.dc[CHANNEL_RELIABLE] = slot->dc[CHANNEL_RELIABLE];
    objects.dc[CHANNEL_FAST] = slot->dc[CHANNEL_FAST];
    for (int i = 0; i < REF_COUNT; ++i) objects.refs[i] = slot->refs[i];
    objects.displaced = slot->displaced;
    net_reset_slot(slot);
    slot->generation += 1;
    return objects;
}

void net_delete_link(const LinkObjects& objects) {
    if (objects.dc[CHANNEL_RELIABLE] >= 0) rtcDeleteDataChannel(objects.dc[CHANNEL_RELIABLE]);
    if (objects.dc[CHANNEL_FAST] >= 0) rtcDeleteDataChannel(objects.dc[CHANNEL_FAST]);
    for (const PeerRef* ref = objects.displaced; ref; ref = ref->next_displaced) {
        rtcDeleteDataChannel(ref->object);
    }
    if (objects.pc >= 0) rtcDeletePeerConnection(objects.pc);
    if (objects.ws >= 0) rtcDeleteWebSocket(objects.ws);
    // No callback of a deleted object runs any more, so its record can go.
    for (int i = 0; i < REF_COUNT; ++i) free(objects.refs[i]);
    PeerRef* ref = objects.displaced;
    while (ref) {
        PeerRef* next = ref->next_displaced;
        free(ref);
        ref = next;
    }
}

void net_tear_down_slot(NetContext* context, int32_t slot_index) {
    pthread_mutex_lock(&context->peer_lock);
    PeerSlot* slot = &context->peers[slot_index];
    if (!slot->in_use) {
        pthread_mutex_unlock(&context->peer_lock);
        return;
    }
    LinkObjects objects = net_release_slot_locked(slot);
    pthread_mutex_unlock(&context->peer_lock);
    net_delete_link(objects);
}

static void fill_disconnect(const NetContext* context, int32_t slot, NetEvent* event) {
    event->kind = NET_EVENT_DISCONNECTED;
    event->peer = context->is_host ? slot : 0;
    event->channel = 0;
    event->length = 0;
    event->data = nullptr;
}

// A loss that found no room in the queue, once none of its link's messages
// wait ahead of it any more: torn down and handed out as a queued one would
// be. Only a connect event may still wait for that link; it is dropped.
// The poll's outcome for such a loss.
enum UnqueuedLoss { LOSS_NONE, LOSS_REPORTED, LOSS_SILENT };

// On the server side a peer exists for the application from its connect
// event on: the loss of a link that never connected is not reported.
static bool loss_is_silent(const NetContext* context, const PeerSlot& slot) {
    return context->is_host && !slot.connected;
}

static UnqueuedLoss take_unqueued_loss(NetContext* context, NetEvent* event) {
    if (context->losses_unqueued.load() == 0) return LOSS_NONE;
    pthread_mutex_lock(&context->peer_lock);
    int32_t ready = -1;
    bool waiting = false;
    for (int32_t i = 0; i < MAX_PEERS; ++i) {
        const PeerSlot& slot = context->peers[i];
        if (!slot.in_use || !slot.loss_unqueued) continue;
        if (ready < 0 && slot.queued_messages == 0) {
            ready = i;
        } else {
            waiting = true;
        }
    }
    if (!waiting) context->losses_unqueued.store(0);
    if (ready < 0) {
        pthread_mutex_unlock(&context->peer_lock);
        return LOSS_NONE;
    }
    bool silent = loss_is_silent(context, context->peers[ready]);
    LinkObjects objects = net_release_slot_locked(&context->peers[ready]);
    pthread_mutex_unlock(&context->peer_lock);
    net_delete_link(objects);
    if (silent) return LOSS_SILENT;
    fill_disconnect(context, ready, event);
    return LOSS_REPORTED;
}

bool net_context_poll(NetContext* context, NetEvent* event) {
    for (;;) {
        UnqueuedLoss unqueued_loss = take_unqueued_loss(context, event);
        if (unqueued_loss == LOSS_SILENT) continue;
        pthread_mutex_lock(&context->queue_lock);
        free(context->last_payload);
        context->last_payload = nullptr;
        if (unqueued_loss == LOSS_REPORTED) {
            pthread_mutex_unlock(&context->queue_lock);
            return true;
        }
        if (context->count == 0) {
            pthread_mutex_unlock(&context->queue_lock);
            return false;
        }
        NetQueueEntry entry = context->entries[context->head];
        context->head = (context->head + 1) % context->capacity;
        context->count -= 1;
        context->last_payload = entry.data;
        pthread_mutex_unlock(&context->queue_lock);

        pthread_mutex_lock(&context->peer_lock);
        PeerSlot* slot = &context->peers[entry.slot];
        if (!slot->in_use || slot->generation != entry.generation) {
            pthread_mutex_unlock(&context->peer_lock);
            continue;
        }
        if (entry.kind == NET_EVENT_MESSAGE) {
            slot->queued_messages -= 1;
            slot->queued_bytes -= entry.length;
        }
        if (entry.kind == NET_EVENT_DISCONNECTED) {
            bool silent = loss_is_silent(context, *slot);
            LinkObjects objects = net_release_slot_locked(slot);
            pthread_mutex_unlock(&context->peer_lock);
            net_delete_link(objects);
            if (silent) continue;
        } else {
            pthread_mutex_unlock(&context->peer_lock);
        }

        event->kind = entry.kind;
        event->peer = context->is_host ? entry.slot : 0;
        event->channel = entry.channel;
        event->length = entry.length;
        event->data = entry.data;
        return true;
    }
}
