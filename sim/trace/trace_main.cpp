// Plays a few headless matches with the scripted player, and offline bot
// matches through the driver (five bots, a local player who joins and later
// leaves), and prints one hash of every event and of the final matches. Built at several optimisation
// levels; the hashes must agree, or some build lets the compiler change the
// floating-point results (contraction, excess precision, fast-math).
#include <cstdio>

#include "sim/match.h"
#include "sim/trace/scripted_play.h"
#include "sim/trace/state_hash.h"

namespace {

constexpr int TRACE_GOATS = 8;
constexpr int TRACE_STEPS = 6000;  // two rounds and an intermission
constexpr uint32_t TRACE_SEEDS[] = {1, 0xC0FFEEu, 0};

void trace_match(uint32_t seed, TraceHash* hash) {
    static MatchState match;
    match_init(&match, seed);
    for (int i = 0; i < TRACE_GOATS; i++) add_goat(&match, "tracer", 0);
    uint32_t script = seed | 1u;
    PlayerInput inputs[GOAT_SLOTS] = {};
    EventList events = {};
    for (int step = 0; step < TRACE_STEPS; step++) {
        scripted_inputs(&match, &script, inputs);
        events.count = 0;
        match_step(&match, inputs, &events);
        for (int e = 0; e < events.count; e++) trace_hash_event(hash, match.tick, events.events[e]);
    }
    trace_hash_match(hash, match);
}

// The local player's input, from integers only so that the two builds feed
// the match the same bytes: the stick sweeping, the aim turning, and the hook
// button pressed and let go every few steps.
PlayerInput trace_human_input(uint32_t step) {
    PlayerInput input = {};
    input.sequence = static_cast<uint16_t>(step);
    input.move_x = static_cast<int8_t>(static_cast<int>((step * 37u) % 255u) - 127);
    input.move_y = static_cast<int8_t>(static_cast<int>((step * 91u) % 255u) - 127);
    input.aim = static_cast<uint8_t>(step * 7u);
    input.buttons = (step / 9u) % 2u == 0 ? BUTTON_HOOK : 0;
    return input;
}

constexpr int BOT_TRACE_STEPS = 6000;  // two rounds and an intermission
constexpr int BOT_TRACE_JOIN = 400;    // the local player joins...
constexpr int BOT_TRACE_LEAVE = 3500;  // ...and leaves during the second round
constexpr uint32_t BOT_TRACE_SEEDS[] = {0x5eed1234u, 0};

void trace_bot_match(uint32_t seed, TraceHash* hash) {
    offline_reset(seed);
    EventList events = {};
    for (int step = 0; step < BOT_TRACE_STEPS; step++) {
        if (step == BOT_TRACE_JOIN) trace_hash_value(hash, offline_add_human("tracer"));
        if (step == BOT_TRACE_LEAVE) offline_remove_human();
        PlayerInput input = trace_human_input(static_cast<uint32_t>(step));
        events.count = 0;
        offline_step(&input, &events);
        const MatchState* match = offline_match();
        for (int e = 0; e < events.count; e++) trace_hash_event(hash, match->tick, events.events[e]);
    }
    trace_hash_match(hash, *offline_match());
}

}  // namespace

int main() {
    TraceHash hash;
    for (uint32_t seed : TRACE_SEEDS) trace_match(seed, &hash);
    for (uint32_t seed : BOT_TRACE_SEEDS) trace_bot_match(seed, &hash);
    std::printf("%016llx\n", static_cast<unsigned long long>(hash.value));
    return 0;
}
