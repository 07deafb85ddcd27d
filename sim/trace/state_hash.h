// FNV-1a hashes of match records and events, field by field (never the raw
// bytes, whose padding is not part of the state). Floats are hashed by their
// bit patterns, so any difference in the last bit shows.
#pragma once

#include <cstdint>
#include <cstring>

#include "sim/match.h"

// Accumulator shared by every trace_hash_* call: value starts at the 64-bit FNV-1a offset basis
// and each call folds more bytes into it, so the same fields hashed in a different order give a
// different result.
struct TraceHash {
    uint64_t value = 1469598103934665603ull;
};

// FNV-1a step per byte: xor the byte into the low bits, then multiply by the 64-bit FNV prime,
// wrapping modulo 2^64. A size of zero leaves the value unchanged.
inline void trace_hash_bytes(TraceHash* hash, const void* data, size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; i++) {
        hash->value ^= bytes[i];
        hash->value *= 1099511628211ull;
    }
}

// Hashes the in-memory bytes of a single field, so results depend on the host's byte order. Meant
// for scalars, which carry no padding.
template <typename T>
inline void trace_hash_value(TraceHash* hash, T value) {
    trace_hash_bytes(hash, &value, sizeof value);
}

inline void trace_hash_event(TraceHash* hash, uint32_t tick, const GameEvent& event) {
    // The tick goes in first, so an identical event raised on another tick still changes the hash.
    trace_hash_value(hash, tick);
    trace_hash_value(hash, event.kind);
    trace_hash_value(hash, event.a);
    trace_hash_value(hash, event.b);
    trace_hash_value(hash, event.value);
    trace_hash_value(hash, event.x);
    trace_hash_value(hash, event.y);
}

inline void trace_hash_goat(TraceHash* hash, const Goat& goat) {
    trace_hash_value(hash, goat.active);
    trace_hash_value(hash, goat.alive);
    trace_hash_value(hash, goat.is_bot);
    trace_hash_value(hash, goat.hook_button);
    trace_hash_value(hash, goat.slot);
    trace_hash_value(hash, goat.x);
    trace_hash_value(hash, goat.y);
    trace_hash_value(hash, goat.vx);
    trace_hash_value(hash, goat.vy);
    trace_hash_value(hash, goat.facing);
    trace_hash_value(hash, goat.stun_time);
    trace_hash_value(hash, goat.fling_time);
    trace_hash_value(hash, goat.yank_time);
    trace_hash_value(hash, goat.off_cheese_time);
    trace_hash_value(hash, goat.respawn_time);
    trace_hash_value(hash, goat.yanked_by);
    trace_hash_value(hash, goat.hook_state);
    trace_hash_value(hash, goat.hook_peg);
    trace_hash_value(hash, goat.hook_x);
    trace_hash_value(hash, goat.hook_y);
    trace_hash_value(hash, goat.hook_vx);
    trace_hash_value(hash, goat.hook_vy);
    trace_hash_value(hash, goat.hook_cooldown);
    trace_hash_value(hash, goat.rope_length);
    trace_hash_value(hash, goat.score);
    trace_hash_value(hash, goat.last_toucher);
    trace_hash_value(hash, goat.touch_time);
    trace_hash_value(hash, goat.yanks);
    trace_hash_value(hash, goat.own_falls);
    trace_hash_value(hash, goat.saves);
    trace_hash_value(hash, goat.ring_outs);
    trace_hash_value(hash, goat.top_fling_speed);
    // All sizeof goat.name bytes are hashed, including any after the terminator.
    trace_hash_bytes(hash, goat.name, sizeof goat.name);
}

// Covers only the fields listed here; a field added to MatchState or Goat stays out of the hash
// until it is added to these lists.
inline void trace_hash_match(TraceHash* hash, const MatchState& match) {
    trace_hash_value(hash, match.tick);
    trace_hash_value(hash, match.clock);
    trace_hash_value(hash, match.cheese_radius);
    trace_hash_value(hash, match.fallen_pegs);
    trace_hash_value(hash, match.crumbling_pegs);
    trace_hash_value(hash, match.next_crumble);
    trace_hash_value(hash, match.bell_slot);
    trace_hash_value(hash, match.clover_x);
    trace_hash_value(hash, match.clover_y);
    trace_hash_value(hash, match.random_state);
    // Every slot is hashed in array order, inactive ones included.
    for (const Goat& goat : match.slots) trace_hash_goat(hash, goat);
}

// Starts from a fresh accumulator, whereas trace_hash_match continues the caller's one.
inline uint64_t match_hash(const MatchState& match) {
    TraceHash hash;
    trace_hash_match(&hash, match);
    return hash.value;
}
