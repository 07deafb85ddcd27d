// Cost of one offline tick with a full match: fifteen bots thinking and one
// player, then the match step.
#include <benchmark/benchmark.h>

#include "sim/match.h"

namespace {

void fill_with_bots() {
    // The driver keeps five bots; a full match is built on its record here.
    MatchState* match = const_cast<MatchState*>(offline_match());
    int slot = 0;
    do {
        slot = add_goat(match, "Bot", 1);
    } while (slot >= 0);
}

void BM_OfflineStepFullMatch(benchmark::State& state) {
    offline_reset(0x5eed1234u);
    fill_with_bots();
    // Joining a full match swaps the highest bot for the player; the trim would
    // then send ten bots away, so refill the freed slots afterwards.
    int32_t human = offline_add_human("Player");
    fill_with_bots();
    if (human < 0) {
        state.SkipWithError("no slot for the player");
        return;
    }
    int active = 0;
    for (const Goat& goat : offline_match()->slots) active += goat.active;
    if (active != GOAT_SLOTS) {
        state.SkipWithError("match not full");
        return;
    }

    PlayerInput input = {};
    EventList events;
    uint32_t step = 0;
    for (auto _ : state) {
        // Wander and throw now and then, so the player's goat takes part.
        input.sequence = static_cast<uint16_t>(step);
        input.move_x = static_cast<int8_t>((step / 40u) % 2u ? 100 : -100);
        input.move_y = static_cast<int8_t>((step / 65u) % 2u ? 90 : -90);
        input.aim = static_cast<uint8_t>(step * 3u);
        input.buttons = (step / 10u) % 4u == 0 ? BUTTON_HOOK : 0;
        events.count = 0;
        offline_step(&input, &events);
        benchmark::DoNotOptimize(events.count);
        ++step;
    }
}
BENCHMARK(BM_OfflineStepFullMatch)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
