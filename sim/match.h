// Match simulation: the records of one match, the fixed 30 Hz step, the hook
// aim assist, the bots and the offline match driver.
//
// Everything here is deterministic single-precision arithmetic: the client
// replays goat_step for prediction and must get the server's bits, so the
// sources are built with -ffp-contract=off and never with -ffast-math.
#pragma once

#include <cstdint>

// ---- Constants -------------------------------------------------------------

inline constexpr int GOAT_SLOTS = 16;
inline constexpr uint8_t NO_SLOT = 255;        // a one-byte slot field naming no goat
inline constexpr float SIM_DT = 1.0f / 30.0f;  // 0.0333333351 s
inline constexpr int TICK_RATE = 30;           // render clock and input ticks per second
inline constexpr int MAX_EVENTS = 96;
inline constexpr int PEG_COUNT = 14;

inline constexpr float PI = 3.1415927f;      // pi rounded to single precision
inline constexpr float TWO_PI = 6.2831855f;  // 2 pi rounded to single precision, exactly 2 * PI

// The round: its clock runs up to ROUND_LENGTH; ring-outs and clovers count
// double in its last 15 s; the cheese shrinks from START_RADIUS (cheese_radius_at).
inline constexpr float ROUND_LENGTH = 90.0f;        // s
inline constexpr float DOUBLE_POINTS_TIME = 75.0f;  // s on the round clock: the last 15 s
inline constexpr float START_RADIUS = 13.0f;        // m

inline constexpr float HOOK_SPEED = 34.0f;      // m/s of a thrown hook; aiming leads a moving goat by it
inline constexpr float STICK_SCALE = 127.0f;    // PlayerInput::move_x or move_y at full deflection
inline constexpr float LENGTH_GUARD = 0.0001f;  // m added to a length before dividing by it

// Peg coordinates in metres, cheese centre at the origin: the centre, an inner
// ring of 5 near 4.8 m and an outer ring of 8 near 9.3 m.
inline constexpr float PEG_POSITIONS[PEG_COUNT][2] = {
    {0.0f, 0.0f},                                                                        // centre
    {4.8f, 0.0f},  {1.48f, 4.56f},  {-3.88f, 2.82f}, {-3.88f, -2.82f}, {1.48f, -4.56f},  // inner
    {-9.3f, 0.0f}, {-6.58f, 6.58f}, {0.0f, 9.3f},    {6.58f, 6.58f},                     // outer
    {9.3f, 0.0f},  {6.58f, -6.58f}, {0.0f, -9.3f},   {-6.58f, -6.58f},
};

// Hook states (Goat::hook_state).
inline constexpr uint8_t HOOK_IDLE = 0;
inline constexpr uint8_t HOOK_FLYING = 1;
inline constexpr uint8_t HOOK_ON_PEG = 2;

// PlayerInput::buttons bit: hook button held.
inline constexpr uint8_t BUTTON_HOOK = 0x01;

// GameEvent::kind.
inline constexpr uint8_t EVENT_BUMP = 1;
inline constexpr uint8_t EVENT_RING_OUT = 2;
inline constexpr uint8_t EVENT_CLOVER = 3;
inline constexpr uint8_t EVENT_HOOK_THROWN = 4;
inline constexpr uint8_t EVENT_HOOK_LATCHED = 5;
inline constexpr uint8_t EVENT_YANK = 6;
inline constexpr uint8_t EVENT_FLING = 7;
inline constexpr uint8_t EVENT_SAVE = 8;
inline constexpr uint8_t EVENT_PEG_FELL = 9;
inline constexpr uint8_t EVENT_DOUBLE_POINTS = 10;
inline constexpr uint8_t EVENT_AWARD = 11;
inline constexpr uint8_t EVENT_ROUND_OVER = 12;
inline constexpr uint8_t EVENT_ROUND_START = 13;

// Award kinds, carried in GameEvent::b of EVENT_AWARD.
inline constexpr uint8_t AWARD_YANKS = 0;
inline constexpr uint8_t AWARD_SAVES = 1;
inline constexpr uint8_t AWARD_FLING_SPEED = 2;
inline constexpr uint8_t AWARD_OWN_FALLS = 3;

// ---- Records ---------------------------------------------------------------

// One player slot of a match.
struct Goat {
    uint8_t active;  // slot in use; every pass skips inactive slots
    uint8_t alive;   // in play; 0 from a ring-out until the respawn
    uint8_t is_bot;
    uint8_t hook_button;    // hook button held at the last step (press detection)
    uint8_t slot;           // own slot index
    float x, y;             // m
    float vx, vy;           // m/s
    float facing;           // radians, 0 along +x, a quarter turn is +y
    float stun_time;        // s left: no steering, turning or throwing
    float fling_time;       // s left: light drag, top speed recorded
    float yank_time;        // s left: passes through the goat in yanked_by
    float off_cheese_time;  // s beyond the rim without a hook on a peg
    float respawn_time;     // s until a fallen goat respawns
    uint8_t yanked_by;
    uint8_t hook_state;  // HOOK_IDLE, HOOK_FLYING or HOOK_ON_PEG
    uint8_t hook_peg;    // peg held (or last reached)
    float hook_x, hook_y;
    float hook_vx, hook_vy;
    float hook_cooldown;   // s until the hook can be thrown again
    float rope_length;     // m, never below 1.4
    int16_t score;         // points this round
    uint8_t last_toucher;  // last goat that yanked or bumped this one, or NO_SLOT
    float touch_time;      // round clock of that touch
    uint8_t yanks;
    uint8_t own_falls;
    uint8_t saves;
    uint8_t ring_outs;
    float top_fling_speed;  // m/s, may exceed the speed cap
    char name[16];          // NUL-terminated, at most 15 characters
};

// The whole state of one match; plain data, copied by value.
struct MatchState {
    uint32_t tick;            // steps taken; wraps
    float clock;              // round clock, s; negative in the intermission
    float cheese_radius;      // m
    uint16_t fallen_pegs;     // peg mask
    uint16_t crumbling_pegs;  // peg mask of cracked pegs that will fall
    float next_crumble;       // round-clock time of the next timed crumble
    uint8_t bell_slot;        // or NO_SLOT
    float clover_x, clover_y;
    uint32_t random_state;  // xorshift32, never 0
    Goat slots[GOAT_SLOTS];
};

// What goat_step reads of the arena.
struct CheeseState {
    float radius;          // m
    uint16_t fallen_pegs;  // peg mask
};

// One goat's input for one step (6 bytes on the wire).
struct PlayerInput {
    uint16_t sequence;  // front end's input number; the simulation never reads it
    int8_t move_x;      // -127..127
    int8_t move_y;
    uint8_t aim;      // 256 steps per turn
    uint8_t buttons;  // BUTTON_HOOK
};

// One thing a step reports (12 bytes on the wire).
struct GameEvent {
    uint8_t kind;
    uint8_t a;  // first slot or peg
    uint8_t b;  // second slot, peg or award
    uint8_t value;
    float x, y;  // position, m
};

// The events of one step. The step only appends; the owner clears count.
struct EventList {
    GameEvent events[MAX_EVENTS];
    int32_t count;
};

// ---- Random numbers (xorshift32 13/17/5) -----------------------------------

uint32_t random_next(uint32_t* state);
float random_uniform(uint32_t* state);  // low 24 bits x 2^-24, in [0, 1)

// ---- Match records and set-up ----------------------------------------------

void match_init(MatchState* match, uint32_t seed);
int add_goat(MatchState* match, const char* name, uint8_t is_bot);  // slot or -1
void remove_goat(MatchState* match, int slot);
void respawn_goat(MatchState* match, int slot);
void place_clover(MatchState* match);
int peg_count();
// Writes peg's coordinates and returns true; an index outside 0..13 (it may
// come from network bytes) returns false and leaves both outputs untouched.
bool peg_position(int peg, float* x, float* y);
int peg_standing(const CheeseState* cheese, unsigned peg);
CheeseState cheese_state(const MatchState* match);
long angle_to_byte(float radians);  // callers keep the low 8 bits
float byte_to_angle(uint8_t b);
float cheese_radius_at(float clock);

// ---- Movement and match step -----------------------------------------------

void goat_step(Goat* goat, const PlayerInput* input, const CheeseState* cheese);
// inputs: GOAT_SLOTS records indexed by slot; events may be null.
void match_step(MatchState* match, const PlayerInput* inputs, EventList* events);

// ---- Aim assist --------------------------------------------------------------

float aim_assist(const MatchState* match, int32_t slot, int32_t* out_peg, int32_t* out_goat, float aim);

// ---- Bots --------------------------------------------------------------------

const char* bot_name(uint32_t index);
int32_t bot_pick_peg(const MatchState* match, float from_x, float from_y, float toward_x, float toward_y,
                     float cone);
void bot_think(const MatchState* match, uint32_t slot, PlayerInput* out, uint32_t* random_state);

// ---- Offline match driver ------------------------------------------------------

void offline_reset(uint32_t seed);
int32_t offline_add_human(const char* name);
void offline_remove_human();
void offline_step(const PlayerInput* human_input, EventList* events);
const MatchState* offline_match();
int32_t offline_human_slot();
