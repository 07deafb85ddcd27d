// A scripted stand-in for the data-channel library, linked instead of it by
// fake_library_test: it records every call the layer makes, hands out ids,
// keeps user pointers and callbacks, and lets a test fire those callbacks as
// the library's thread would. Peer connections and data channels work here,
// so the layer's use of them can be checked before the real ones exist.
#pragma once

#include <rtc/rtc.h>

#include <map>
#include <string>
#include <vector>

struct FakeObject {
    std::string kind;  // "ws", "server", "pc", "dc"
    std::string label;
    void* user = nullptr;
    rtcOpenCallbackFunc on_open = nullptr;
    rtcClosedCallbackFunc on_closed = nullptr;
    rtcErrorCallbackFunc on_error = nullptr;
    rtcMessageCallbackFunc on_message = nullptr;
    rtcDescriptionCallbackFunc on_description = nullptr;
    rtcCandidateCallbackFunc on_candidate = nullptr;
    rtcStateChangeCallbackFunc on_state = nullptr;
    rtcDataChannelCallbackFunc on_channel = nullptr;
    rtcWebSocketClientCallbackFunc on_client = nullptr;
    bool open = false;
    std::string remote_address;  // a WebSocket's peer; empty: not available
};

struct FakeLibrary {
    std::vector<std::string> calls;
    std::map<int, FakeObject> objects;
    int next_id = 1;
    bool fail_peer_connections = false;
    bool open_at_create = false;
    rtcConfiguration last_config = {};
    std::vector<std::string> last_ice_servers;
    rtcDataChannelInit last_channel_init = {};
    int log_level = -1;
};

extern FakeLibrary fake;

void fake_reset();
// The calls recorded since the last take, and forgets them.
std::vector<std::string> fake_take_calls();
int fake_last_id_of(const char* kind);
