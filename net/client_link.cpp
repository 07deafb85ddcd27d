// The client's link to the game server: slot 0 of the client context,
// opened, used and closed by the front end. The library callbacks it
// registers are those of link.cpp, which the server side shares.
#include <string.h>

#include "net/net_internal.h"

constexpr int32_t CLIENT_SLOT = 0;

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
    net_attach_ref(&live, slot->ws, REF_WS);
    if (!slot->refs[REF_WS]) {
        // Without its record the socket could never report the link's loss.
        LinkObjects objects = net_release_slot_locked(slot);
        pthread_mutex_unlock(&context->peer_lock);
        net_delete_link(objects);
        return false;
    }
    rtcSetMessageCallback(slot->ws, on_signaling_message);
    rtcSetClosedCallback(slot->ws, on_signaling_closed);
    rtcSetErrorCallback(slot->ws, on_signaling_error);
    rtcSetOpenCallback(slot->ws, on_signaling_open);

    slot->pc = rtcCreatePeerConnection(&context->pc_config);
    net_attach_ref(&live, slot->pc, REF_PC);
    if (slot->pc >= 0) {
        rtcSetLocalDescriptionCallback(slot->pc, on_local_description);
        rtcSetLocalCandidateCallback(slot->pc, on_local_candidate);
        rtcSetStateChangeCallback(slot->pc, on_peer_state);
        rtcSetDataChannelCallback(slot->pc, on_data_channel);
    }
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

bool net_send(int32_t channel, const uint8_t* bytes, int32_t length) {
    return net_context_send(&net_client_context, CLIENT_SLOT, channel, bytes, length);
}
