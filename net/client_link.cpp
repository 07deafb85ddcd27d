// The client's link to the game server: slot 0 of the client context,
// opened, used and closed by the front end. It watches its objects with the
// callbacks of link.cpp, which the server side shares, and adds one of its
// own: as the offering side, it opens the link's channels once its
// signaling socket is open.
#include <string.h>

#include "net/net_internal.h"

constexpr int32_t CLIENT_SLOT = 0;

// ---- Signaling socket open -------------------------------------------------

// Creating the first channel makes the library offer on its own; the offer
// and the candidates go out through the shared callbacks.
static void on_signaling_open(int ws, void* user) {
    (void)ws;
    PeerRef* ref = static_cast<PeerRef*>(user);
    if (!ref) return;
    NetContext* context = ref->context;
    pthread_mutex_lock(&context->peer_lock);
    PeerSlot* slot = &context->peers[ref->slot];
    if (!net_ref_is_live(ref) || slot->dc[CHANNEL_RELIABLE] >= 0) {
        pthread_mutex_unlock(&context->peer_lock);
        return;
    }
    slot->dc[CHANNEL_RELIABLE] = rtcCreateDataChannel(slot->pc, "reliable");
    net_watch_channel(ref, slot->dc[CHANNEL_RELIABLE], CHANNEL_RELIABLE);

    rtcDataChannelInit fast = {};
    fast.reliability.unordered = true;
    fast.reliability.unreliable = true;
    fast.reliability.maxPacketLifeTime = 0;
    fast.reliability.maxRetransmits = 0;
    fast.protocol = nullptr;
    fast.negotiated = false;
    fast.manualStream = false;
    fast.stream = 0;
    // A "fast" channel the server may have opened already stays alive until
    // the link goes, like any channel displaced from its place.
    net_displace_channel_locked(context, ref->slot, CHANNEL_FAST);
    slot->dc[CHANNEL_FAST] = rtcCreateDataChannelEx(slot->pc, "fast", &fast);
    net_watch_channel(ref, slot->dc[CHANNEL_FAST], CHANNEL_FAST);
    pthread_mutex_unlock(&context->peer_lock);
}

// ---- Front-end functions ---------------------------------------------------

void net_disconnect() { net_tear_down_slot(&net_client_context, CLIENT_SLOT); }

bool net_connect(const char* server_url) {
    NetContext* context = &net_client_context;
    net_initialise_once();
    net_disconnect();

    pthread_mutex_lock(&context->peer_lock);
    PeerSlot* slot = &context->peers[CLIENT_SLOT];
    net_reset_slot(slot);
    slot->in_use = 1;
    memset(&context->pc_config, 0, sizeof(context->pc_config));

    slot->ws = rtcCreateWebSocket(server_url);
    if (slot->ws < 0) {
        slot->in_use = 0;
        pthread_mutex_unlock(&context->peer_lock);
        return false;
    }
    PeerRef live = {context, CLIENT_SLOT, slot->generation, nullptr, -1};
    if (!net_watch_signaling(&live, slot->ws)) {
        // Without its record the socket could never report the link's loss.
        LinkObjects objects = net_release_slot_locked(slot);
        pthread_mutex_unlock(&context->peer_lock);
        net_delete_link(objects);
        return false;
    }
    rtcSetOpenCallback(slot->ws, on_signaling_open);

    slot->pc = rtcCreatePeerConnection(&context->pc_config);
    net_watch_peer_connection(&live, slot->pc);
    int32_t ws = slot->ws;
    pthread_mutex_unlock(&context->peer_lock);

    // A socket that is already open may have missed its open callback; the
    // handler creates the channels only once either way.
    if (rtcIsOpen(ws)) {
        void* user = rtcGetUserPointer(ws);
        if (user) on_signaling_open(ws, user);
    }
    return true;
}

bool net_poll(NetEvent* event) { return net_context_poll(&net_client_context, event); }

bool net_send(int32_t channel, const uint8_t* bytes, int32_t length) {
    return net_context_send(&net_client_context, CLIENT_SLOT, channel, bytes, length);
}
