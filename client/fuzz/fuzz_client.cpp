// Feeds arbitrary network events and server messages through the client's
// real frame update, over a stand-in network layer, and draws every eighth
// frame (at most four per input, drawing being by far the dearest part) on
// SDL's offscreen driver, for the inputs that ask for it. Set
// FUZZ_CLIENT_DRAW=0 to leave drawing out altogether (a faster run of the
// message handling and stepping alone).
//
// Input: byte 0 picks the starting mode; then records, each starting with an
// op byte, until the input ends:
//   op % 5 == 0  the link is up (NET_EVENT_CONNECTED)
//   op % 5 == 1  the link is lost (NET_EVENT_DISCONNECTED)
//   op % 5 == 2  a message of n bytes, n the next byte
//   op % 5 == 3  a message of n bytes, n the next two bytes (little-endian)
//   op % 5 == 4  a frame of b milliseconds, b the next byte (0 to 255)
// A message's channel is bit 7 of its op byte; a message runs to the end of
// the input when fewer bytes remain. Events wait in a queue until the next
// frame polls them, as the real layer's do; a last frame follows the input.
//
// Mode byte: bit 0 --autoplay, bit 1 a local match runs from the start,
// bit 2 --kiosk, bit 3 the client starts online, bit 4 --offline, bit 5
// this input is drawn.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "client/client.h"

namespace {

constexpr int EVENT_QUEUE_SIZE = 256;
constexpr int DRAW_EVERY = 8;
constexpr int DRAWS_PER_INPUT = 4;
constexpr double START_TIME = 1000.0;  // the fake frame clock at start-up

struct QueuedEvent {
    NetEvent event;
};

struct StandInNet {
    QueuedEvent queue[EVENT_QUEUE_SIZE];
    int head;
    int count;
};

StandInNet stand_in;
bool drawing = true;  // a renderer exists and drawing is wanted
bool draw_this_input = false;

void queue_event(int32_t kind, int32_t channel, const uint8_t* data, int32_t length) {
    if (stand_in.count == EVENT_QUEUE_SIZE) return;  // a full queue drops, as the real one does
    NetEvent* e = &stand_in.queue[(stand_in.head + stand_in.count) % EVENT_QUEUE_SIZE].event;
    e->kind = kind;
    e->peer = 0;
    e->channel = channel;
    e->length = length;
    e->data = length > 0 ? data : nullptr;
    stand_in.count += 1;
}

void run_frame(double seconds, int* frames) {
    float dt = frame_begin(client.frame.now + seconds);
    float draw_time = frame_update(dt);
    if (draw_this_input && *frames % DRAW_EVERY == 0 && *frames / DRAW_EVERY < DRAWS_PER_INPUT) {
        frame_draw(draw_time);
    }
    (void)frame_end();
    *frames += 1;
}

void start_client(uint8_t mode) {
    SDL_Window* window = client.window;
    SDL_Renderer* renderer = client.renderer;
    client = ClientState{};
    client.window = window;
    client.renderer = renderer;
    stand_in = StandInNet{};
    SDL_srand(1);  // the same particles and pitches for the same input
    draw_this_input = drawing && (mode & 0x20) != 0;

    SDL_strlcpy(client.server_url, "wss://fuzz.invalid/ws", sizeof client.server_url);
    SDL_strlcpy(client.player_name, "Fuzzer", sizeof client.player_name);
    client.start_time = client.frame.now = client.frame.prev_time = START_TIME;
    client.screen_time = client.last_input_time = START_TIME;
    client.opt_autoplay = mode & 0x01;
    client.opt_kiosk = (mode >> 2) & 0x01;
    client.opt_offline = (mode >> 4) & 0x01;
    client.conn.state = client.opt_offline ? CONN_OFFLINE : (mode & 0x08) ? CONN_ONLINE : CONN_CONNECTING;
    client.conn.time = START_TIME;
    reset_play();
    if (mode & 0x02) start_local_match(frame_clock_seed());
}

}  // namespace

// ---- The stand-in network layer ---------------------------------------------------------

bool net_connect(const char* server_url) {
    (void)server_url;
    return true;
}

bool net_poll(NetEvent* event) {
    if (stand_in.count == 0) return false;
    *event = stand_in.queue[stand_in.head].event;
    stand_in.head = (stand_in.head + 1) % EVENT_QUEUE_SIZE;
    stand_in.count -= 1;
    return true;
}

bool net_send(int32_t channel, const uint8_t* bytes, int32_t length) {
    (void)channel;
    (void)bytes;
    return length > 0;
}

void net_disconnect() {}

// ---- libFuzzer entry points --------------------------------------------------------------

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    setenv("SDL_VIDEO_DRIVER", "offscreen", 0);
    setenv("SDL_AUDIO_DRIVER", "dummy", 0);
    const char* draw = getenv("FUZZ_CLIENT_DRAW");
    drawing = draw == nullptr || strcmp(draw, "0") != 0;
    if (!drawing) return 0;
    draw_keep_fills_cached();
    if (!SDL_Init(SDL_INIT_VIDEO) ||
        !SDL_CreateWindowAndRenderer("fuzz", 320, 180, 0, &client.window, &client.renderer)) {
        SDL_Log("fuzz_client: no offscreen renderer (%s); fuzzing without drawing", SDL_GetError());
        drawing = false;
        return 0;
    }
    SDL_SetRenderDrawBlendMode(client.renderer, SDL_BLENDMODE_BLEND);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    start_client(data[0]);
    size_t at = 1;
    int frames = 0;
    while (at < size) {
        uint8_t op = data[at++];
        int32_t channel = op >> 7;
        switch (op % 5) {
        case 0: queue_event(NET_EVENT_CONNECTED, 0, nullptr, 0); break;
        case 1: queue_event(NET_EVENT_DISCONNECTED, 0, nullptr, 0); break;
        case 2:
        case 3: {
            size_t length = 0;
            if (at < size) length = data[at++];
            if (op % 5 == 3 && at < size) length |= (size_t)data[at++] << 8;
            if (length > size - at) length = size - at;
            queue_event(NET_EVENT_MESSAGE, channel, data + at, (int32_t)length);
            at += length;
            break;
        }
        default: {
            double milliseconds = at < size ? data[at++] : 33;
            run_frame(milliseconds / 1000.0, &frames);
            break;
        }
        }
    }
    run_frame(1.0 / 30.0, &frames);
    return 0;
}
