// Prediction and reconciliation of the own goat online: each input is applied
// at once to a local copy of the goat, and each snapshot that carries the goat
// resets that copy to the server's and applies again the inputs the server
// had not yet seen. The jump this causes goes into an offset that fades out,
// so the goat glides to its corrected place instead of snapping. During the
// intermission between rounds the server moves no goat, so neither does the
// prediction: inputs are still made and sent, but step nothing.
#include <math.h>

#include "client/client.h"

PredictionArena prediction_arena(const Snapshot* snap) {
    PredictionArena arena;
    arena.cheese = CheeseState{snap->cheese_radius, snap->fallen_pegs};
    arena.intermission = snap->clock < 0.0f;
    return arena;
}

void prediction_apply_input(const PlayerInput* input, const PredictionArena* arena) {
    if (!client.stream.prediction.valid || arena->intermission) return;
    goat_step(&client.stream.prediction.goat, input, &arena->cheese);
}

// The inputs after the acknowledged one, oldest first, up to the newest made.
// The count is the 16-bit distance read as signed, so it survives the wrap of
// the sequence numbers; an acknowledgement at or past the newest replays none.
static void replay_unacknowledged(uint16_t ack_sequence, const CheeseState* cheese) {
    const InputHistory* history = &client.input_history;
    uint16_t s = (uint16_t)(ack_sequence + 1);
    while ((int16_t)(uint16_t)(history->next_sequence - s) > 0) {
        goat_step(&client.stream.prediction.goat, &history->inputs[s & INPUT_HISTORY_MASK], cheese);
        s = (uint16_t)(s + 1);
    }
}

// Keeps the drawn position where it was before the reconciliation by moving
// the difference into the offset; counts the correction.
static void absorb_correction(float old_x, float old_y) {
    float dx = old_x - client.stream.prediction.goat.x;
    float dy = old_y - client.stream.prediction.goat.y;
    SDL_FPoint* offset = &client.correction_offset;
    offset->x += dx;
    offset->y += dy;
    client.corrections += 1;
    if (fabsf(dx) + fabsf(dy) > BIG_CORRECTION) client.big_corrections += 1;
    // Written so that an offset that is not a number (positions from the
    // network are raw floats) is dropped too, rather than kept for good.
    if (!(fabsf(offset->x) + fabsf(offset->y) <= MAX_CORRECTION_OFFSET)) {
        *offset = SDL_FPoint{0.0f, 0.0f};
    }
}

void prediction_reconcile(const Goat* server_goat, uint16_t ack_sequence, const PredictionArena* arena) {
    bool had_live_goat = client.stream.prediction.valid && client.stream.prediction.goat.alive;
    float old_x = client.stream.prediction.goat.x;
    float old_y = client.stream.prediction.goat.y;

    client.stream.prediction.goat = *server_goat;
    // The server steps no goat until its round starts again, so the inputs it
    // has not yet applied will move nothing either.
    if (!arena->intermission) replay_unacknowledged(ack_sequence, &arena->cheese);

    if (had_live_goat && client.stream.prediction.goat.alive) absorb_correction(old_x, old_y);
    client.stream.prediction.valid = 1;
}
