// Server snapshots: decoding, the ring of the last 32 match states, the render
// tick estimate, and the copies between a snapshot and a match.
#include "client/client.h"

// MSG_SNAPSHOT, 29 + 66n bytes, little-endian; offsets from the message start:
//   [0] 0x41  [1..4] u32 tick  [5..6] u16 acknowledged input sequence
//   [7..10] f32 round clock  [11..14] f32 cheese radius
//   [15..16] u16 fallen pegs  [17..18] u16 crumbling pegs  [19] u8 bell slot
//   [20..23] f32 clover x  [24..27] f32 clover y  [28] u8 n
//   then n goat records of 66 bytes, record k at 29 + 66k; offsets in a record:
//   [0] u8 slot (low 4 bits)  [1] u8 flags: bit 0 alive, bit 1 bot,
//       bit 2 hook button, bits 3-4 hook state
//   [2] x  [6] y  [10] vx  [14] vy  [18] facing  [22] stun time
//   [26] fling time  [30] yank time  [34] off-cheese time   (f32 each)
//   [38] u8 yanked by  [39] u8 hook peg
//   [40] hook x  [44] hook y  [48] hook vx  [52] hook vy  [56] hook cooldown
//   [60] rope length   (f32 each)   [64..65] i16 score
// Bytes after the last record are ignored; a message shorter than its n
// records is dropped whole.
static void decode_goat_record(MessageReader* r, Snapshot* snap) {
    uint8_t slot = reader_u8(r) & 0x0F;
    uint8_t flags = reader_u8(r);
    Goat goat = {};
    goat.active = 1;
    goat.slot = slot;
    goat.alive = flags & 0x01;
    goat.is_bot = (flags >> 1) & 0x01;
    goat.hook_button = (flags >> 2) & 0x01;
    goat.hook_state = (flags >> 3) & 0x03;
    goat.x = reader_f32(r);
    goat.y = reader_f32(r);
    goat.vx = reader_f32(r);
    goat.vy = reader_f32(r);
    goat.facing = reader_f32(r);
    goat.stun_time = reader_f32(r);
    goat.fling_time = reader_f32(r);
    goat.yank_time = reader_f32(r);
    goat.off_cheese_time = reader_f32(r);
    goat.yanked_by = reader_u8(r);
    goat.hook_peg = reader_u8(r);
    goat.hook_x = reader_f32(r);
    goat.hook_y = reader_f32(r);
    goat.hook_vx = reader_f32(r);
    goat.hook_vy = reader_f32(r);
    goat.hook_cooldown = reader_f32(r);
    goat.rope_length = reader_f32(r);
    goat.score = reader_i16(r);

    // The two bits can say 3, which names no hook state, and the peg byte can
    // name a peg that does not exist; both would index tables later.
    if (goat.hook_state > HOOK_ON_PEG) goat.hook_state = HOOK_IDLE;
    if (goat.hook_peg >= PEG_COUNT) {
        if (goat.hook_state == HOOK_ON_PEG) goat.hook_state = HOOK_IDLE;
        goat.hook_peg = 0;
    }

    snap->present[slot] = 1;
    snap->slots[slot] = goat;
}

bool snapshot_decode(MessageReader* r, Snapshot* out, uint16_t* ack_sequence) {
    SDL_zerop(out);
    out->tick = reader_u32(r);
    *ack_sequence = reader_u16(r);
    out->clock = reader_f32(r);
    out->cheese_radius = reader_f32(r);
    out->fallen_pegs = reader_u16(r);
    out->crumbling_pegs = reader_u16(r);
    out->bell_slot = reader_u8(r);
    out->clover_x = reader_f32(r);
    out->clover_y = reader_f32(r);
    if (r->short_read) return false;

    uint8_t count = reader_u8(r);
    for (int k = 0; k < count && !r->short_read; ++k) decode_goat_record(r, out);
    if (r->short_read) return false;

    // A bell holder outside the goat slots would index the name and slot tables.
    if (out->bell_slot >= GOAT_SLOTS) out->bell_slot = NO_SLOT;
    return true;
}

const Snapshot* snapshot_ring_newest(const SnapshotRing* ring) {
    if (ring->count <= 0) return nullptr;
    return &ring->entries[(ring->count - 1) % SNAPSHOT_RING_SIZE];
}

bool snapshot_ring_store(SnapshotRing* ring, const Snapshot* snap) {
    const Snapshot* newest = snapshot_ring_newest(ring);
    if (newest != nullptr && (int32_t)(snap->tick - newest->tick) <= 0) return false;
    if (ring->count < 0) ring->count = 0;
    ring->entries[ring->count % SNAPSHOT_RING_SIZE] = *snap;
    // After years of play the count would overflow: fold it back onto the same
    // ring position instead.
    if (ring->count == INT32_MAX) ring->count = SNAPSHOT_RING_SIZE - 1;
    ring->count += 1;
    return true;
}

bool snapshot_tick_jumped(const SnapshotRing* ring, uint32_t tick) {
    const Snapshot* newest = snapshot_ring_newest(ring);
    if (newest == nullptr) return false;
    int32_t ahead = (int32_t)(tick - newest->tick);
    return ahead > SNAPSHOT_RING_SIZE || ahead < -SNAPSHOT_RING_SIZE;
}

void apply_snapshot(MessageReader* r) {
    Snapshot snap;
    uint16_t ack_sequence = 0;
    if (!snapshot_decode(r, &snap, &ack_sequence)) return;
    if (client.local_running) return;

    // Reordering moves a tick by a few places; one further from the newest
    // than the ring spans, ahead or back, means the server's counter jumped
    // (it restarted, or sent one stray value). Kept, the ring would take every
    // later real snapshot as old and drop it until the counter caught up.
    if (snapshot_tick_jumped(&client.stream.snapshots, snap.tick)) reset_snapshots();
    snapshot_ring_store(&client.stream.snapshots, &snap);

    double tick = (double)snap.tick;
    if (!client.stream.render_tick_valid) {
        client.stream.render_tick = tick;
        client.stream.render_tick_valid = 1;
    } else {
        client.stream.render_tick += (tick - client.stream.render_tick) * 0.1;
    }

    int32_t own = client.play.own_slot;
    if (own < 0 || own >= GOAT_SLOTS || !snap.present[own]) return;
    PredictionArena arena = prediction_arena(&snap);
    prediction_reconcile(&snap.slots[own], ack_sequence, &arena);
}

// The arena fields a Snapshot shares with a MatchState, either way round.
// The tick is not among them: a rebuilt match starts its own count.
template <typename From, typename To>
static void copy_arena(const From* from, To* to) {
    to->clock = from->clock;
    to->cheese_radius = from->cheese_radius;
    to->fallen_pegs = from->fallen_pegs;
    to->crumbling_pegs = from->crumbling_pegs;
    to->bell_slot = from->bell_slot;
    to->clover_x = from->clover_x;
    to->clover_y = from->clover_y;
}

void snapshot_from_match(const MatchState* match, Snapshot* out) {
    SDL_zerop(out);
    out->tick = match->tick;
    copy_arena(match, out);
    for (int s = 0; s < GOAT_SLOTS; ++s) {
        if (!match->slots[s].active) continue;
        out->slots[s] = match->slots[s];
        out->present[s] = 1;
    }
}

void match_from_snapshot(MatchState* out) {
    SDL_zerop(out);
    const Snapshot* newest = snapshot_ring_newest(&client.stream.snapshots);
    if (newest == nullptr) return;
    copy_arena(newest, out);
    for (int s = 0; s < GOAT_SLOTS; ++s) {
        if (newest->present[s]) out->slots[s] = newest->slots[s];
    }
}
