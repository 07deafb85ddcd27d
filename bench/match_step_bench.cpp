// match_step for a full match of 16 goats in the middle of a round, replaying
// inputs recorded from the scripted player.
#include <benchmark/benchmark.h>

#include "sim/match.h"
#include "sim/trace/scripted_play.h"

namespace {

constexpr int WARM_UP_STEPS = 1200;  // 40 s into the first round
constexpr int RECORDED_STEPS = 900;  // 30 s more, still inside the round

struct RecordedMatch {
    MatchState start;
    PlayerInput inputs[RECORDED_STEPS][GOAT_SLOTS];
};

const RecordedMatch& recorded_match() {
    static RecordedMatch recording;
    static bool ready = false;
    if (ready) return recording;

    MatchState match;
    match_init(&match, 0xBE7C4u);
    for (int i = 0; i < GOAT_SLOTS; i++) add_goat(&match, "bench", 0);
    uint32_t script = 12345;
    PlayerInput inputs[GOAT_SLOTS] = {};
    for (int step = 0; step < WARM_UP_STEPS; step++) {
        scripted_inputs(&match, &script, inputs);
        match_step(&match, inputs, nullptr);
    }
    recording.start = match;
    for (int step = 0; step < RECORDED_STEPS; step++) {
        scripted_inputs(&match, &script, inputs);
        for (int s = 0; s < GOAT_SLOTS; s++) recording.inputs[step][s] = inputs[s];
        match_step(&match, inputs, nullptr);
    }
    ready = true;
    return recording;
}

void BM_match_step_16_goats(benchmark::State& state) {
    const RecordedMatch& recording = recorded_match();
    MatchState match = recording.start;
    EventList events = {};
    int step = 0;
    for (auto _ : state) {
        events.count = 0;
        match_step(&match, recording.inputs[step], &events);
        benchmark::DoNotOptimize(events.count);
        if (++step == RECORDED_STEPS) {
            // Back to the recorded start so that the inputs keep matching the match.
            step = 0;
            match = recording.start;
        }
    }
    benchmark::ClobberMemory();
    int alive = 0;
    for (const Goat& goat : recording.start.slots) alive += goat.active && goat.alive ? 1 : 0;
    state.counters["alive_at_start"] = alive;
    state.counters["round_clock"] = recording.start.clock;
}
BENCHMARK(BM_match_step_16_goats);

}  // namespace
