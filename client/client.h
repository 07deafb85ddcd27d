// The game client's one header: the global ClientState record, its constants
// and the entry points that the client's modules offer each other.
// Each module keeps its declarations in its own section below.
#pragma once

#include <SDL3/SDL.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "net/net.h"
#include "sim/match.h"

// ===========================================================================
// Shared sizes and records (client/app.cpp owns the record and the shared steps)
// ===========================================================================

constexpr int SERVER_URL_SIZE = 512;  // 511 characters and a NUL
constexpr int PLAYER_NAME_SIZE = 17;  // 16 bytes of UTF-8 and a NUL
constexpr int SNAPSHOT_RING_SIZE = 32;
constexpr int INPUT_HISTORY_SIZE = 128;
constexpr int INPUT_HISTORY_MASK = INPUT_HISTORY_SIZE - 1;  // entry of a sequence number
static_assert((INPUT_HISTORY_SIZE & INPUT_HISTORY_MASK) == 0, "the history size is a power of 2");
constexpr int HIGH_SCORE_ENTRIES = 5;
constexpr int HIGH_SCORE_NAME_SIZE = 20;
constexpr int MAX_FLOATING_TEXTS = 16;
constexpr int FLOATING_TEXT_SIZE = 24;  // 23 characters and a NUL
constexpr int MAX_PARTICLES = 768;
constexpr int BANNER_TEXT_SIZE = 64;  // 63 characters and a NUL
constexpr int AWARD_KINDS = 4;

// Connection state (client/frame.cpp)
constexpr int32_t CONN_CONNECTING = 0;
constexpr int32_t CONN_ONLINE = 1;
constexpr int32_t CONN_OFFLINE = 2;

// Attract screens while the player is not in a match (client/frame.cpp)
constexpr int32_t SCREEN_TITLE = 0;
constexpr int32_t SCREEN_DEMO = 1;

// Input mode: the device family used last (client/play.cpp)
constexpr int32_t INPUT_KEYBOARD_MOUSE = 0;
constexpr int32_t INPUT_GAMEPAD = 1;
constexpr int32_t INPUT_TOUCH = 2;

// The best local or server results, best first (client/offline.cpp).
struct HighScoreEntry {
    char name[HIGH_SCORE_NAME_SIZE];  // at most 16 characters and a NUL
    int32_t score;
};

struct HighScoreTable {
    HighScoreEntry entries[HIGH_SCORE_ENTRIES];
    int32_t count;  // 0 to 5
};

// One match state as the client keeps it (client/snapshots.cpp).
struct Snapshot {
    uint32_t tick;
    float clock;  // negative during the intermission
    float cheese_radius;
    float clover_x;
    float clover_y;
    uint16_t fallen_pegs;
    uint16_t crumbling_pegs;
    uint8_t bell_slot;  // NO_SLOT for none
    uint8_t present[GOAT_SLOTS];
    Goat slots[GOAT_SLOTS];  // all zero where present is 0
};

// The last 32 states; entry (count - 1) mod 32 is the newest while count > 0.
struct SnapshotRing {
    Snapshot entries[SNAPSHOT_RING_SIZE];
    int32_t count;  // states stored since the ring was last emptied
};

// Inputs sent most recently (client/prediction.cpp).
struct InputHistory {
    PlayerInput inputs[INPUT_HISTORY_SIZE];
    uint16_t next_sequence;  // wraps, never reset
    // Input ticks run since start-up, counted by send_input and held at
    // INPUT_MESSAGE_MAX: until then the history's older entries were never made.
    uint8_t ticks_run;
};

// Rising score and name labels in the world (client/present.cpp).
struct FloatingText {
    float x, y;  // metres
    float vy;    // m/s
    float life;  // seconds left; free when not above 0
    char text[FLOATING_TEXT_SIZE];
    SDL_FColor colour;
};

struct Particle {
    float x, y;    // metres
    float vx, vy;  // m/s
    float life;    // seconds left; free when not above 0
    float life_span;
    float size;  // radius, metres
    SDL_FColor colour;
};

// The connection attempt: set_connection sets both fields at each attempt,
// at the first slot message of a link and when the link is lost
// (client/frame.cpp, client/messages.cpp); nothing wipes it.
struct ClientConnection {
    int32_t state = CONN_CONNECTING;
    double time = 0;  // frame time of the last attempt or state change
};

// The frame clock: frame_begin sets it at the start of every frame, and every
// time stamp until the next frame uses `now` (app_init sets it at start-up).
struct ClientFrame {
    double now = 0;
    double prev_time = 0;
};

// The player's stint in a match, wiped whole by reset_play (leaving play, a
// lost link, the server's "no slot"); a slot message or a join starts it.
struct ClientPlay {
    int32_t own_slot = -1;  // -1: not in a match
    uint8_t join_pending = 0;
    uint8_t help_shown = 0;  // device events toggle it
};

// The prediction of the player's own goat: it needs both a stint in the
// server's match and the snapshot stream it is reconciled against, so
// reset_snapshots wipes it with the stream, and reset_play and a slot message
// that gives a slot wipe it alone. Reconciliation sets it.
struct ClientPrediction {
    Goat goat = {};
    uint8_t valid = 0;
};

// One stream of match states, from the server's link or the local match:
// wiped whole by reset_snapshots (a new connection attempt, the local match's
// start, a tick jump, dropping one match for the other).
struct ClientStream {
    SnapshotRing snapshots = {};
    // The render clock, in ticks; snapshots and the local match set it.
    double render_tick = 0;
    uint8_t render_tick_valid = 0;
    ClientPrediction prediction = {};
};

// The front end's one global record: what lives for the whole run, with the
// shorter-lived records above as members, each wiped whole by its own reset.
// Every field starts at the value that the program expects before app_init;
// tests reset it with `client = ClientState{}`. Each group of the run's
// own fields says what sets it; nothing wipes them.
struct ClientState {
    // window: made by app_init, kept for the run
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    // server: chosen at start-up, kept for the run
    char server_url[SERVER_URL_SIZE] = {};
    // player: chosen at start-up, kept for the run
    char player_name[PLAYER_NAME_SIZE] = {};
    ClientConnection conn = {};
    ClientFrame frame = {};
    double start_time = 0;
    // options: from the command line, kept for the run (the first press ends
    // forced_demo)
    uint8_t opt_offline = 0;
    uint8_t opt_kiosk = 0;
    uint8_t opt_autoplay = 0;
    uint8_t forced_demo = 0;
    double quit_after = 0;  // seconds; 0 means never
    // local match: start_local_match sets it running; it stops only when the
    // player drops into the server's match (client/messages.cpp, client/play.cpp)
    uint8_t local_running = 0;
    double local_acc = 0;
    ClientPlay play = {};
    // attract: set_screen (reset_play returns to the title)
    int32_t screen = SCREEN_TITLE;
    double screen_time = 0;
    // activity
    double last_input_time = 0;
    // names: names messages and the offline tick overwrite them
    char goat_names[GOAT_SLOTS][PLAYER_NAME_SIZE] = {};
    // high scores: a high-score message replaces the table whole
    HighScoreTable high_scores = {};
    ClientStream stream = {};
    // correction offset: reconciliation adds to it and it fades every frame;
    // it outlives the prediction it was drawn with, and fades out the same
    // whether or not a new one starts
    SDL_FPoint correction_offset = {0, 0};  // metres
    // input history: the sequence runs on across matches and links
    InputHistory input_history = {};
    // input ticks: the accumulator carries its remainder
    double input_acc = 0;
    // hook flags: set at each join, then by sample_input and device events
    uint8_t hook_pressed = 0;
    uint8_t hook_suppress = 0;
    // mouse: device events only
    SDL_FPoint mouse_px = {0, 0};  // output pixels
    double mouse_aim_time = 0;
    uint8_t mouse_held = 0;
    // aim: written by every sample_input
    int32_t assist_peg = -1;
    int32_t assist_goat = -1;
    float assist_angle = 0;
    // awards, indexed by AWARD_YANKS .. AWARD_OWN_FALLS: cleared by a round
    // start event
    int32_t award_goat[AWARD_KINDS] = {-1, -1, -1, -1};
    int32_t award_value[AWARD_KINDS] = {};
    uint8_t double_points = 0;
    // floating texts: each frees itself when its life runs out
    FloatingText floating_texts[MAX_FLOATING_TEXTS] = {};
    // devices: device events
    int32_t input_mode = INPUT_KEYBOARD_MOUSE;
    uint8_t pad_overlay = 0;
    // touch (positions in SDL's normalised touch coordinates): touch events only
    SDL_FingerID stick_finger = 0;
    SDL_FPoint stick_origin = {0, 0};
    SDL_FPoint stick_pos = {0, 0};
    uint8_t stick_down = 0;
    uint8_t hook_finger_down = 0;
    SDL_FingerID hook_finger = 0;
    // camera: the world point at the view centre, and the eased zoom factor;
    // set_screen centres it
    SDL_FPoint camera = {0, 0};  // metres
    float zoom_factor = 1;
    // camera focus: set_screen ends it
    float focus_x = 0;
    float focus_y = 0;
    double focus_until = 0;  // 0: no focus
    int32_t focus_priority = 0;
    // particles: each frees itself when its life runs out
    Particle particles[MAX_PARTICLES] = {};
    // effects: decay every frame
    float shake = 0;
    float hit_stop = 0;
    float flash = 0;
    char banner_text[BANNER_TEXT_SIZE] = {};
    double banner_until = 0;
    float wobble = 0;
    // autoplay: xorshift32 state for bot_think driving the player's goat
    uint32_t autoplay_random = 0x51ED270Bu;
    // counters
    int32_t ring_outs_seen = 0;
    uint32_t offline_ticks = 0;
    int32_t corrections = 0;
    int32_t big_corrections = 0;
};

extern ClientState client;

// Floats from the network (snapshot and event positions, speeds) are used as
// they come; before they become particles, labels or pixels they are made
// safe: not finite gives 0, anything else is held within ±NETWORK_FLOAT_LIMIT.
// The bound is far outside any arena, yet maps to pixels within the
// renderer's integer range at any zoom.
constexpr float NETWORK_FLOAT_LIMIT = 1000.0f;
inline float network_float_held(float v) {
    if (!isfinite(v)) return 0.0f;
    return fminf(fmaxf(v, -NETWORK_FLOAT_LIMIT), NETWORK_FLOAT_LIMIT);
}

// ===========================================================================
// Start-up, options and shut-down (client/app.cpp; main and app_main in client/main.cpp)
// ===========================================================================

int app_main(int argc, char* argv[]);
SDL_AppResult app_init(void** appstate, int argc, char* argv[]);
void app_quit(void* appstate, SDL_AppResult result);

// Command-line lookup: flags anywhere in argv[1..argc-1]; a value option only in
// argv[1..argc-2], its value the next argument, the first occurrence deciding.
bool option_flag(int argc, char* argv[], const char* name);
const char* option_value(int argc, char* argv[], const char* name);
// True for argv[index] that starts with '-' but is none of the game's options
// and not the value of a value option before it: app_init names each such one
// in a log line, and starts all the same.
bool option_is_unknown(int argc, char* argv[], int index);
// quit_after from the --quit-after text: 0 (never) for 0, negative or unparsable.
double parse_quit_after(const char* text);
// server_url: the default, then a non-empty GAME_SERVER, then --server.
void choose_server_url(int argc, char* argv[]);
// Copies `name` into `out` (`size` bytes, its NUL included) as far as whole
// UTF-8 characters fit, so that no cut leaves half a character. A byte that
// starts no well-formed character, and a control character, becomes '?': the
// name goes into log lines and to the server as text. Every place that cuts
// the player's name goes through here.
void copy_name(char* out, size_t size, const char* name);

// Shared steps on the client record.
void set_screen(int32_t screen);
// A new connection state, from this frame's time on.
void set_connection(int32_t state);
// Sets a sub-record back to its fresh state in one assignment. The fresh
// copy lives in static storage, so its padding is zero rather than whatever
// a temporary's stack held: a record then reads the same bytes however it
// got there, which the tests that compare whole records rely on.
template <typename Record>
void renew(Record* record) {
    static const Record fresh{};
    *record = fresh;
}
void reset_play();
void reset_snapshots();
// The local match starts afresh from seed; the game seeds it with
// frame_clock_seed(), so a test's fake clock fixes it as well.
void start_local_match(uint32_t seed);
// The frame clock in nanoseconds, cut to 32 bits.
uint32_t frame_clock_seed();

// ===========================================================================
// Frame loop and connection policy (client/frame.cpp)
// ===========================================================================

SDL_AppResult app_iterate(void* appstate);
// One frame, split so that it can run on a fake clock without a window:
// frame_begin reads the clock value and returns the capped frame time,
// frame_update runs network, policy, stepping, timers and effect decay and
// returns the draw time, frame_draw draws and presents, frame_end checks the
// --quit-after time.
float frame_begin(double now_seconds);
float frame_update(float dt);
void frame_draw(float draw_time);
SDL_AppResult frame_end();
// The policy's decisions at the current frame clock.
bool reconnect_due();
bool local_start_due();
bool idle_kick_due();

// ===========================================================================
// Game messages (client/messages.cpp; the reader in client/message_reader.cpp)
// ===========================================================================

constexpr uint8_t MSG_HELLO = 0x01;
constexpr uint8_t MSG_INPUT = 0x02;
constexpr uint8_t MSG_JOIN = 0x03;
constexpr uint8_t MSG_LEAVE = 0x04;
constexpr uint8_t MSG_SLOT = 0x40;
constexpr uint8_t MSG_SNAPSHOT = 0x41;
constexpr uint8_t MSG_EVENT = 0x42;
constexpr uint8_t MSG_NAMES = 0x43;
constexpr uint8_t MSG_HIGH_SCORES = 0x44;

// Decoding cursor over one received message. A read that needs more bytes
// than remain, and every read after that, yields zero and sets `short_read`.
struct MessageReader {
    const uint8_t* pos;
    const uint8_t* end;
    bool short_read;
};

MessageReader reader_make(const uint8_t* bytes, int length);
uint8_t reader_u8(MessageReader* r);
int16_t reader_i16(MessageReader* r);
uint16_t reader_u16(MessageReader* r);
uint32_t reader_u32(MessageReader* r);
float reader_f32(MessageReader* r);
// Copies the next `size` bytes, or writes `size` zero bytes when they are not
// all there (a name cut short reads as empty, not as a prefix).
void reader_bytes(MessageReader* r, void* out, size_t size);

// Inputs per MSG_INPUT: the newest and up to three before it.
constexpr int INPUT_MESSAGE_MAX = 4;
constexpr int HELLO_LENGTH = 18;
constexpr int WIRE_NAME_SIZE = 16;  // names on the wire: NUL-padded, no NUL when full

void handle_message(const uint8_t* bytes, int length);
void send_hello();
void send_join();
void send_leave();
// MSG_INPUT with the newest input of the history and up to three earlier ones.
void send_input();

// ===========================================================================
// Play flow and device events (client/play.cpp)
// ===========================================================================

SDL_AppResult app_event(void* appstate, SDL_Event* event);
void start_play();
void leave_play(const char* banner_text);

// ===========================================================================
// Offline tick and high scores (client/offline.cpp)
// ===========================================================================

void offline_tick();
// The player's goat joins the local match under the player's name (as much of
// it as a goat's name holds); its slot, or -1 when the match is full.
int32_t offline_add_player();
// Inserts below every entry with an equal or higher score; a full table of
// scores all at least `score` takes nothing.
void high_scores_insert(HighScoreTable* table, const char* name, int32_t score);

// ===========================================================================
// Snapshots and the snapshot ring (client/snapshots.cpp)
// ===========================================================================

// Decodes a MSG_SNAPSHOT body (reader after the type byte) into `out` and the
// acknowledged input sequence; false when the message is short.
bool snapshot_decode(MessageReader* r, Snapshot* out, uint16_t* ack_sequence);
// Stores `snap` when the ring is empty or its tick is newer than the newest.
bool snapshot_ring_store(SnapshotRing* ring, const Snapshot* snap);
// The newest entry, or null when the ring is empty.
const Snapshot* snapshot_ring_newest(const SnapshotRing* ring);
// True when `tick` lies further than the ring spans (32 ticks) ahead of or
// behind the newest entry: apply_snapshot then restarts the ring from it.
bool snapshot_tick_jumped(const SnapshotRing* ring, uint32_t tick);
void apply_snapshot(MessageReader* r);
// The local match's state as a snapshot: its tick, arena and active goats
// (full records, names included).
void snapshot_from_match(const MatchState* match, Snapshot* out);
// A match rebuilt from the ring's newest snapshot, for the bot logic and aim
// assist online: arena and present goats, everything else zero.
void match_from_snapshot(MatchState* out);

// ===========================================================================
// Prediction and reconciliation (client/prediction.cpp)
// ===========================================================================

// A reconciliation that moves the own goat by more than this (|dx| + |dy|,
// metres) counts as a big correction.
constexpr float BIG_CORRECTION = 0.25f;
// An accumulated offset beyond this (|x| + |y|, metres) is dropped: the goat
// jumps to its corrected place instead of gliding there.
constexpr float MAX_CORRECTION_OFFSET = 3.0f;

// What a prediction step needs of a snapshot: its cheese, and whether its
// round clock stands in the intermission, when the server steps no goat.
struct PredictionArena {
    CheeseState cheese;
    bool intermission;
};
PredictionArena prediction_arena(const Snapshot* snap);

// Input tick step: applies one input to the predicted own goat on the arena
// of the newest snapshot. Does nothing while there is no prediction or while
// that arena is in its intermission.
void prediction_apply_input(const PlayerInput* input, const PredictionArena* arena);
// Resets the predicted goat to the server's copy and replays later inputs on
// the arena of the snapshot being applied (none in its intermission).
void prediction_reconcile(const Goat* server_goat, uint16_t ack_sequence, const PredictionArena* arena);

// ===========================================================================
// Input sampling (client/input.cpp)
// ===========================================================================

PlayerInput sample_input();
// Where sample_input reads the held keys: SDL_GetKeyboardState, or a test's table.
extern const bool* (*input_keyboard_state)(int* numkeys);

// ===========================================================================
// Event presentation and effects (client/present.cpp)
// ===========================================================================

void present_event(const GameEvent* event);
void spawn_burst(float x, float y, int count, float speed, float life_span, float size, SDL_FColor colour);
void add_floating_text(float x, float y, const char* text, SDL_FColor colour);
void show_banner(const char* text, double seconds);
void request_focus(float x, float y, int32_t priority, double seconds);

// ===========================================================================
// Gamepads (client/gamepad.cpp)
// ===========================================================================

constexpr int32_t PAD_ACTION_NONE = 0;
constexpr int32_t PAD_ACTION_HOOK = 1;
constexpr int32_t PAD_ACTION_HELP = 2;
constexpr int PAD_MESSAGE_SIZE = 96;

struct GamepadEventResult {
    int32_t action;
    uint8_t activity;
    char message[PAD_MESSAGE_SIZE];
};

bool on_gamepad_event(const SDL_Event* event, GamepadEventResult* result);
bool gamepad_move(float* x, float* y);
void gamepad_rumble(uint32_t duration_ms, float low, float high);
bool gamepad_is_open();
bool gamepad_button_held(int32_t which);
const char* hook_button_label(int32_t which);
void format_gamepad_overlay(char* buffer, int size);

// ===========================================================================
// Sound (client/sound.cpp)
// ===========================================================================

constexpr uint32_t SOUND_HOOK = 0;
constexpr uint32_t SOUND_LATCH = 1;
constexpr uint32_t SOUND_YANK = 2;
constexpr uint32_t SOUND_FLING = 3;
constexpr uint32_t SOUND_BUMP = 4;
constexpr uint32_t SOUND_RING_OUT = 5;
constexpr uint32_t SOUND_CLOVER = 6;
constexpr uint32_t SOUND_SAVE = 7;
constexpr uint32_t SOUND_CRUMBLE = 8;
constexpr uint32_t SOUND_ROUND = 9;
constexpr uint32_t SOUND_COUNT = 10;
constexpr int VOICE_COUNT = 16;

struct Sound {
    SDL_AudioSpec spec;  // format, channels and rate of the samples
    uint8_t* samples;    // owned by the sound table for the life of the program
    uint32_t length;     // bytes
};

struct Voice {
    SDL_AudioStream* stream;  // bound to the device; null when not created
    uint64_t start_ms;        // SDL_GetTicks when the voice last started a sound
    uint32_t sound;           // the sound it last started; SOUND_COUNT for none
};

bool audio_init();
void play_sound(uint32_t sound, float gain, float pitch);
void audio_shutdown();
const Sound* sound_table();  // SOUND_COUNT entries
const Voice* voice_table();  // VOICE_COUNT entries
// Where audio_init looks for "assets/sfx/"; SDL_GetBasePath unless a test
// points it at a directory of its own.
extern const char* (*sound_base_path)();
// Synthesis: the sample count (0 for an unknown index), the oscillator's
// frequency in Hz at a sample, and the whole sound written into `out`, which
// has room for sound_sample_count(sound) floats.
uint32_t sound_sample_count(uint32_t sound);
float sound_frequency(uint32_t sound, uint32_t sample);
void sound_synthesise(uint32_t sound, float* out);

// ===========================================================================
// World view (client/world_view.cpp)
// ===========================================================================

// Draws the world (or the title background) and the HUD; returns the number
// of human goats in the drawn snapshot.
int32_t draw_scene(float dt);
// The match state to show this frame: the newest ring entry, interpolated at
// the render tick, with the predicted own goat online. False for an empty ring.
bool build_drawn_snapshot(Snapshot* out);
// Slots present in `drawn` that are not bots, alive or not.
int32_t count_humans(const Snapshot* drawn);
// Where the camera heads and the zoom factor it eases to, held within 0.6 of
// the cheese radius from the centre.
void camera_target(const Snapshot* drawn, SDL_FPoint* target, float* zoom_target);
// Metres shown across the shorter output side at zoom factor 1.
float view_span(float cheese_radius);

// ===========================================================================
// HUD (client/hud.cpp)
// ===========================================================================

// The last stage of draw_scene, with the drawn snapshot and the output size.
void draw_hud(const Snapshot* drawn, int w, int h);

constexpr int HUD_AWARDS_SIZE = 512;

// One HUD text laid out: the text, where it goes (left or centre x as the
// caller draws it, top y), its size and colour.
struct HudLine {
    char text[64];
    float x, y;
    float size;
    SDL_FColor colour;
};

// The round timer, centred; false out of a match.
bool hud_timer_line(float clock, int w, HudLine* out);
// The present slots, highest score first, equal scores in slot order.
int hud_scoreboard_order(const Snapshot* drawn, int32_t order[GOAT_SLOTS]);
// The k-th scoreboard line for `slot`, drawn left-aligned.
void hud_scoreboard_line(const Snapshot* drawn, int32_t slot, int k, HudLine* out);
// The awards panel text; false when no award is set.
bool hud_awards_text(char* buffer, int size);
// The banner, centred; false when none is shown.
bool hud_banner_line(int w, int h, HudLine* out);
void draw_banner(int w, int h);

// ===========================================================================
// Drawing primitives and text (client/draw.cpp)
// ===========================================================================

// The view transform: camera position is client.camera; zoom and centre here.
struct ViewTransform {
    float zoom;      // pixels per metre
    float centre_x;  // pixel at which the camera position is drawn
    float centre_y;
};
extern ViewTransform view;
// On SDL's software renderer, shapes and text are filled as runs of rects
// that cover exactly the pixels of SDL's own triangle filler and debug text,
// at a fraction of their cost. True by default; false sends them through
// SDL_RenderGeometry and SDL_RenderDebugText.
extern bool draw_software_spans;

// Called before SDL is initialised: keeps SDL's rect fills from writing past
// the CPU caches (client/draw.cpp). A mask the user set wins.
void draw_keep_fills_cached();

SDL_FPoint world_to_screen(float x, float y);
SDL_FPoint screen_to_world(float x, float y);
void draw_ellipse(float cx, float cy, float rx, float ry, SDL_FColor colour);
void draw_rotated_ellipse(float cx, float cy, float rx, float ry, float angle, SDL_FColor colour);
// An unturned ellipse in world metres, drawn opaque.
struct EllipseCover {
    float cx, cy, rx, ry;
};
// draw_ellipse for a shape that `cover` is drawn over later in the frame,
// opaque, with nothing that reads the pixels in between: the pixels the cover
// fills anyway may be left out, so the finished frame is the same with less
// filling.
void draw_ellipse_under(float cx, float cy, float rx, float ry, SDL_FColor colour, EllipseCover cover);
void draw_thick_line(float x0, float y0, float x1, float y1, float width, SDL_FColor colour);
// Shapes drawn between begin_shape_batch and end_shape_batch, with no other
// SDL call on the renderer in between (text included), give the same pixels
// in the same order as without, but keep the draw colour and blend mode set
// from shape to shape and ask the renderer's output size once; the caller's
// colour and blend mode are back after end_shape_batch.
void begin_shape_batch();
void end_shape_batch();
void draw_text_centered(const char* text, float centre_x, float top, float size, SDL_FColor colour);
void draw_text(const char* text, float left, float top, float size, SDL_FColor colour);
// Lines of text are LINE_SPACING times the text size apart.
constexpr float LINE_SPACING = 1.4f;
void draw_text_lines(const char* text, float left, float top, float size, SDL_FColor colour);
// Number of lines (1 plus the newlines) and the longest line in bytes.
void measure_lines(const char* text, int* lines, int* longest);
void draw_message_panel(const char* text, float centre_x, float centre_y, float size, SDL_FColor colour);
// Returns ok; a failed drawing call is logged with SDL_GetError() the first
// time that call name fails, and only then (client/render_calls.cpp).
bool draw_ok(bool ok, const char* call);

// ===========================================================================
// Goat figure (client/goat_figure.cpp)
// ===========================================================================

extern const SDL_FColor GOAT_COLORS[GOAT_SLOTS];
void draw_goat(const Goat* goat, int32_t slot, bool has_bell, float now);

// ===========================================================================
// Screens (client/screens.cpp)
// ===========================================================================

void draw_screens(int32_t humans);

// One frame's screen texts laid out before drawing, so that layouts can be
// checked without a renderer. Texts point at the fixed texts or at the plan's
// own buffers.
constexpr int32_t SCREEN_ITEM_TEXT = 0;         // draw_text_centered at x, top y
constexpr int32_t SCREEN_ITEM_PANEL = 1;        // draw_message_panel centred at x, y
constexpr int32_t SCREEN_ITEM_PAD_OVERLAY = 2;  // `panel` filled, lines from left x, top y
constexpr int SCREEN_ITEMS_MAX = 8;

struct ScreenItem {
    int32_t kind;
    const char* text;
    float x, y;
    float size;
    SDL_FColor colour;
    SDL_FRect panel;  // gamepad overlay only
};

struct ScreenPlan {
    ScreenItem items[SCREEN_ITEMS_MAX];
    int32_t count;
    char panel_text[1024];
    char status_text[1024];
    char hint_text[2048];
    char help_text[2048];
    char overlay_text[2048];
};

void screens_plan(int32_t humans, int w, int h, ScreenPlan* plan);

// ===========================================================================
// Scene drawing (client/scene.cpp)
// ===========================================================================

// The world stage of draw_scene; returns the human count of `drawn`.
int32_t scene_draw(const Snapshot* drawn, float dt);
// The opaque cheese rim that scene_draw paints over the clouds.
EllipseCover cheese_rim(float cheese_radius);
// True by default: what the opaque cheese rim paints over later in the frame
// (the clouds) is not filled first. The finished frame is the same
// either way; false fills everything, for comparison.
extern bool draw_skip_hidden;
// The cheese holes come from a generator restarted every frame at this seed.
constexpr uint32_t CHEESE_HOLE_SEED = 0x1234567u;
constexpr int CHEESE_HOLE_COUNT = 40;
