// The scripted library behind fake_library.h.
#include "fake_library.h"

#include <string.h>

#include <stdlib.h>

#include "failing_alloc.h"
#include "net/net_internal.h"

// The one shared record of the scripted library: every function below reads or writes it, and
// tests inspect and script it directly.
FakeLibrary fake;

int failing_alloc_fail_count = 0;

// Counts down the failures a test asked for: with a count of 2 the next two calls return null and
// the third allocates, so a test that sees the count back at 0 knows its failing allocation was
// reached.
void* failing_alloc_malloc(size_t size) {
    if (failing_alloc_fail_count > 0) {
        --failing_alloc_fail_count;
        return nullptr;
    }
    return malloc(size);
}

// Replacing the whole record also restarts ids at 1, which is why tests can expect the socket to
// be id 1 and the peer connection id 2 after a reset.
void fake_reset() { fake = FakeLibrary{}; }

std::vector<std::string> fake_take_calls() {
    std::vector<std::string> calls;
    // The swap leaves the recorded calls empty for the next take.
    calls.swap(fake.calls);
    return calls;
}

// The map iterates in ascending id order and ids only grow, so the last match is the most recently
// created object of that kind; -1 when there is none.
int fake_last_id_of(const char* kind) {
    int last = -1;
    for (const auto& [id, object] : fake.objects) {
        if (object.kind == kind) last = id;
    }
    return last;
}

static FakeObject* find(int id) {
    auto found = fake.objects.find(id);
    // The pointer stays valid until that object is erased, since map entries do not move when
    // others are added.
    return found == fake.objects.end() ? nullptr : &found->second;
}

static int create(const char* kind, const std::string& label = "") {
    int id = fake.next_id++;
    // Indexing the map creates the record; ids are never reused until the next reset.
    fake.objects[id].kind = kind;
    fake.objects[id].label = label;
    return id;
}

// Deleting reads the object's record as the library would in a last
// callback: a record freed too early shows up under the address sanitizer.
static int destroy(int id, const char* call) {
    // The call is recorded before the lookup, so deleting an unknown id still shows in the calls,
    // then returns RTC_ERR_INVALID.
    fake.calls.push_back(std::string(call) + " " + std::to_string(id));
    FakeObject* object = find(id);
    if (!object) return RTC_ERR_INVALID;
    // A server's user pointer is not a PeerRef, so only other kinds are read; the volatile read
    // keeps the access from being dropped.
    if (object->user && object->kind != "server") {
        volatile int32_t slot = static_cast<PeerRef*>(object->user)->slot;
        (void)slot;
    }
    fake.objects.erase(id);
    return RTC_ERR_SUCCESS;
}

template <typename Field, typename Callback>
static int set_callback(int id, Field FakeObject::*field, Callback callback) {
    FakeObject* object = find(id);
    if (!object) return RTC_ERR_INVALID;
    object->*field = callback;
    return RTC_ERR_SUCCESS;
}

extern "C" {

// The log callback is ignored; only the level is kept for tests to check.
void rtcInitLogger(rtcLogLevel level, rtcLogCallbackFunc) { fake.log_level = level; }

void rtcSetUserPointer(int id, void* ptr) {
    // Recorded even for an unknown id, in which case the pointer is dropped.
    fake.calls.push_back("user " + std::to_string(id));
    if (FakeObject* object = find(id)) object->user = ptr;
}

void* rtcGetUserPointer(int id) {
    FakeObject* object = find(id);
    return object ? object->user : nullptr;
}

int rtcCreatePeerConnection(const rtcConfiguration* config) {
    // Settings and ICE server strings are copied before the failure check, so a refused creation
    // still leaves them for tests to read.
    fake.last_config = *config;
    fake.last_ice_servers.clear();
    for (int i = 0; i < config->iceServersCount; ++i)
        fake.last_ice_servers.emplace_back(config->iceServers[i]);
    if (fake.fail_peer_connections) {
        // A refused creation makes no object and uses no id.
        fake.calls.push_back("create pc failed");
        return RTC_ERR_FAILURE;
    }
    int id = create("pc");
    fake.calls.push_back("create pc " + std::to_string(id));
    return id;
}

int rtcDeletePeerConnection(int pc) { return destroy(pc, "delete pc"); }

int rtcSetLocalDescriptionCallback(int pc, rtcDescriptionCallbackFunc cb) {
    fake.calls.push_back("on description " + std::to_string(pc));
    return set_callback(pc, &FakeObject::on_description, cb);
}
int rtcSetLocalCandidateCallback(int pc, rtcCandidateCallbackFunc cb) {
    fake.calls.push_back("on candidate " + std::to_string(pc));
    return set_callback(pc, &FakeObject::on_candidate, cb);
}
int rtcSetStateChangeCallback(int pc, rtcStateChangeCallbackFunc cb) {
    fake.calls.push_back("on state " + std::to_string(pc));
    return set_callback(pc, &FakeObject::on_state, cb);
}
int rtcSetDataChannelCallback(int pc, rtcDataChannelCallbackFunc cb) {
    fake.calls.push_back("on channel " + std::to_string(pc));
    return set_callback(pc, &FakeObject::on_channel, cb);
}

int rtcSetRemoteDescription(int pc, const char* sdp, const char* type) {
    fake.calls.push_back("remote " + std::to_string(pc) + " " + type + " " + sdp);
    return find(pc) ? RTC_ERR_SUCCESS : RTC_ERR_INVALID;
}

int rtcAddRemoteCandidate(int pc, const char* cand, const char* mid) {
    fake.calls.push_back("candidate " + std::to_string(pc) + " " + mid + " " + cand);
    return find(pc) ? RTC_ERR_SUCCESS : RTC_ERR_INVALID;
}

int rtcCreateDataChannel(int pc, const char* label) {
    if (!find(pc)) return RTC_ERR_INVALID;
    int id = create("dc", label);
    fake.calls.push_back("create dc " + std::to_string(id) + " " + label);
    return id;
}

// The init is kept for tests, and the " ex" suffix tells this call apart from the plain one.
int rtcCreateDataChannelEx(int pc, const char* label, const rtcDataChannelInit* init) {
    if (!find(pc)) return RTC_ERR_INVALID;
    fake.last_channel_init = *init;
    int id = create("dc", label);
    fake.calls.push_back("create dc " + std::to_string(id) + " " + label + " ex");
    return id;
}

int rtcDeleteDataChannel(int dc) { return destroy(dc, "delete dc"); }

int rtcGetDataChannelLabel(int dc, char* buffer, int size) {
    FakeObject* object = find(dc);
    if (!object) return RTC_ERR_INVALID;
    // The length counts the terminator: "fast" needs 5, so a buffer of 4 gets RTC_ERR_TOO_SMALL
    // and is left untouched.
    int needed = static_cast<int>(object->label.size()) + 1;
    if (needed > size) return RTC_ERR_TOO_SMALL;
    memcpy(buffer, object->label.c_str(), static_cast<size_t>(needed));
    return needed;
}

int rtcSetOpenCallback(int id, rtcOpenCallbackFunc cb) {
    fake.calls.push_back("on open " + std::to_string(id));
    return set_callback(id, &FakeObject::on_open, cb);
}
int rtcSetClosedCallback(int id, rtcClosedCallbackFunc cb) {
    fake.calls.push_back("on closed " + std::to_string(id));
    return set_callback(id, &FakeObject::on_closed, cb);
}
int rtcSetErrorCallback(int id, rtcErrorCallbackFunc cb) {
    fake.calls.push_back("on error " + std::to_string(id));
    return set_callback(id, &FakeObject::on_error, cb);
}
int rtcSetMessageCallback(int id, rtcMessageCallbackFunc cb) {
    fake.calls.push_back("on message " + std::to_string(id));
    return set_callback(id, &FakeObject::on_message, cb);
}

int rtcSendMessage(int id, const char* data, int size) {
    // A negative size means zero-terminated text, read up to its first zero byte; otherwise
    // exactly size bytes are taken, zero bytes included.
    std::string text = size < 0 ? std::string(data) : std::string(data, static_cast<size_t>(size));
    fake.calls.push_back("send " + std::to_string(id) + (size < 0 ? " text " : " binary ") + text);
    return find(id) ? RTC_ERR_SUCCESS : RTC_ERR_INVALID;
}

bool rtcIsOpen(int id) {
    FakeObject* object = find(id);
    // Only the create-time flag sets this; firing an open callback in a test leaves it as it was.
    return object && object->open;
}

int rtcCreateWebSocket(const char* url) {
    if (strncmp(url, "ws://", 5) != 0) return RTC_ERR_INVALID;
    int id = create("ws");
    // Lets a test have the socket already open when the layer first checks it.
    fake.objects[id].open = fake.open_at_create;
    fake.calls.push_back("create ws " + std::to_string(id) + " " + url);
    return id;
}

int rtcDeleteWebSocket(int ws) { return destroy(ws, "delete ws"); }

int rtcGetWebSocketRemoteAddress(int ws, char* buffer, int size) {
    FakeObject* object = find(ws);
    if (!object || object->kind != "ws") return RTC_ERR_INVALID;
    // Tests that do not give an arriving socket an address get RTC_ERR_NOT_AVAIL here.
    if (object->remote_address.empty()) return RTC_ERR_NOT_AVAIL;
    int needed = static_cast<int>(object->remote_address.size()) + 1;
    if (needed > size) return RTC_ERR_TOO_SMALL;
    memcpy(buffer, object->remote_address.c_str(), static_cast<size_t>(needed));
    return needed;
}

int rtcCreateWebSocketServer(const rtcWsServerConfiguration* config, rtcWebSocketClientCallbackFunc cb) {
    int id = create("server");
    // The client callback is kept so a test can announce an arriving socket as the library's
    // thread would.
    fake.objects[id].on_client = cb;
    fake.calls.push_back("create server " + std::to_string(id) + " port " + std::to_string(config->port));
    return id;
}

int rtcDeleteWebSocketServer(int wsserver) { return destroy(wsserver, "delete server"); }

// An existing server always reports port 1.
int rtcGetWebSocketServerPort(int wsserver) { return find(wsserver) ? 1 : RTC_ERR_INVALID; }

void rtcCleanup(void) {
    fake.calls.push_back("cleanup");
    // All objects go, but ids keep counting from where they were.
    fake.objects.clear();
}

}  // extern "C"
