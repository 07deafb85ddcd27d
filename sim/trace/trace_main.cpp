// Plays a few headless matches with the scripted player and prints one hash
// of every event and of the final match. Built at several optimisation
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

}  // namespace

int main() {
    TraceHash hash;
    for (uint32_t seed : TRACE_SEEDS) trace_match(seed, &hash);
    std::printf("%016llx\n", static_cast<unsigned long long>(hash.value));
    return 0;
}
