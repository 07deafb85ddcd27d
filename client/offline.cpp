// One tick of the local match as the client sees it, and the high-score table.
#include "client/client.h"

void high_scores_insert(HighScoreTable* table, const char* name, int32_t score) {
    int n = table->count;
    if (n < 0) n = 0;
    if (n > HIGH_SCORE_ENTRIES) n = HIGH_SCORE_ENTRIES;

    // Below every entry with an equal or higher score.
    int position = 0;
    for (int i = n - 1; i >= 0; --i) {
        if (table->entries[i].score >= score) {
            position = i + 1;
            break;
        }
    }
    if (position >= HIGH_SCORE_ENTRIES) return;

    int kept = n < HIGH_SCORE_ENTRIES - 1 ? n : HIGH_SCORE_ENTRIES - 1;
    for (int k = kept - 1; k >= position; --k) table->entries[k + 1] = table->entries[k];

    HighScoreEntry* entry = &table->entries[position];
    SDL_zero(entry->name);
    copy_name(entry->name, PLAYER_NAME_SIZE, name);  // at most 16 bytes
    entry->score = score;
    table->count = kept + 1;
}

int32_t offline_add_player() {
    // A goat's name field is shorter than the player's: cut at a whole character.
    char name[sizeof(Goat::name)];
    copy_name(name, sizeof name, client.player_name);
    return offline_add_human(name);
}

void offline_tick() {
    bool playing = client.play.own_slot >= 0 && client.play.own_slot < GOAT_SLOTS;
    PlayerInput input = {};
    if (playing) input = sample_input();

    EventList events;
    events.count = 0;
    offline_step(&input, &events);
    client.offline_ticks += 1;

    const MatchState* match = offline_match();
    Snapshot snap;
    snapshot_from_match(match, &snap);
    snapshot_ring_store(&client.stream.snapshots, &snap);
    for (int s = 0; s < GOAT_SLOTS; ++s) {
        if (!snap.present[s]) continue;
        // The match's name field need not hold a NUL; ours always does.
        const char* name = snap.slots[s].name;
        SDL_zero(client.goat_names[s]);
        SDL_memcpy(client.goat_names[s], name, SDL_strnlen(name, sizeof snap.slots[s].name));
    }

    int count = SDL_min(events.count, MAX_EVENTS);
    for (int i = 0; i < count; ++i) present_event(&events.events[i]);

    if (!playing) return;
    for (int i = 0; i < count; ++i) {
        if (events.events[i].kind != EVENT_ROUND_OVER) continue;
        int16_t score = match->slots[client.play.own_slot].score;
        if (score >= 1) high_scores_insert(&client.high_scores, client.player_name, score);
    }
}
