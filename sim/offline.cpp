// Offline match driver: the one local match against bots. It owns the match,
// the bots' shared random state and the local player's slot; the front end
// only reads the match between steps.
#include <cstring>

#include "match.h"

namespace {

constexpr int OFFLINE_BOTS = 5;  // bots in a fresh match, and bots kept when the player joins

struct OfflineDriver {
    MatchState match;
    uint32_t bot_random_state;
    int32_t human_slot;
};

OfflineDriver offline = {{}, 0u, -1};

// Keeps the five highest-numbered active slots and the local player wherever
// it stands; every further bot leaves.
void offline_trim_bots() {
    int active_seen = 0;
    for (int slot = GOAT_SLOTS - 1; slot >= 0; --slot) {
        const Goat* goat = &offline.match.slots[slot];
        if (!goat->active) continue;
        ++active_seen;
        if (active_seen > OFFLINE_BOTS && goat->is_bot) remove_goat(&offline.match, slot);
    }
}

}  // namespace

void offline_reset(uint32_t seed) {
    match_init(&offline.match, seed);
    offline.bot_random_state = seed | 1u;
    offline.human_slot = -1;
    for (uint32_t i = 0; i < OFFLINE_BOTS; ++i) {
        add_goat(&offline.match, bot_name(i), 1);
    }
}

int32_t offline_add_human(const char* name) {
    if (offline.human_slot >= 0) return offline.human_slot;

    offline.human_slot = add_goat(&offline.match, name, 0);
    if (offline.human_slot < 0) {
        // A full match: the highest-numbered bot makes way for the player.
        for (int slot = GOAT_SLOTS - 1; slot >= 0; --slot) {
            if (!offline.match.slots[slot].is_bot) continue;
            remove_goat(&offline.match, slot);
            offline.human_slot = add_goat(&offline.match, name, 0);
            break;
        }
    }
    offline_trim_bots();
    return offline.human_slot;
}

void offline_remove_human() {
    if (offline.human_slot < 0) return;
    remove_goat(&offline.match, offline.human_slot);
    offline.human_slot = -1;

    // A bot fills the lowest free slot and is named after it.
    for (uint32_t slot = 0; slot < GOAT_SLOTS; ++slot) {
        if (offline.match.slots[slot].active) continue;
        add_goat(&offline.match, bot_name(slot), 1);
        return;
    }
}

void offline_step(const PlayerInput* human_input, EventList* events) {
    PlayerInput inputs[GOAT_SLOTS];
    std::memset(inputs, 0, sizeof inputs);

    // Every bot thinks on the match as it stands before this step, in slot
    // order, drawing from the one shared state.
    for (uint32_t slot = 0; slot < GOAT_SLOTS; ++slot) {
        const Goat* goat = &offline.match.slots[slot];
        if (!goat->active || !goat->is_bot) continue;
        bot_think(&offline.match, slot, &inputs[slot], &offline.bot_random_state);
    }
    if (offline.human_slot >= 0 && human_input != nullptr) {
        inputs[offline.human_slot] = *human_input;
    }
    match_step(&offline.match, inputs, events);
}

const MatchState* offline_match() { return &offline.match; }

int32_t offline_human_slot() { return offline.human_slot; }
