// Snapshot decoding from network bytes, the ring's store rule, the render
// tick estimate and the copies between a snapshot and a match.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "client/client.h"

namespace {

// One goat record's varied fields for snapshot_message; every other field of the record is written
// as a fixed value by the builder.
struct GoatRecord {
    uint8_t slot = 0;
    uint8_t flags = 0x01;  // alive
    float x = 1.5f, y = -2.0f;
    uint8_t yanked_by = 0;
    uint8_t hook_peg = 0;
    float rope_length = 3.0f;
    int16_t score = 0;
};

// Multi-byte values go out least significant byte first: put_u16(0x0100) writes 00, then 01.
void put_u8(std::vector<uint8_t>& m, uint8_t v) { m.push_back(v); }
void put_u16(std::vector<uint8_t>& m, uint16_t v) {
    m.push_back(v & 0xFF);
    m.push_back(v >> 8);
}
void put_u32(std::vector<uint8_t>& m, uint32_t v) {
    for (int i = 0; i < 4; ++i) m.push_back((v >> (8 * i)) & 0xFF);
}
void put_f32(std::vector<uint8_t>& m, float f) {
    uint32_t bits;
    // memcpy takes the float's bit pattern into an integer without breaking aliasing rules, and
    // that integer is then written as a little-endian u32.
    memcpy(&bits, &f, 4);
    put_u32(m, bits);
}

// Builds a whole MSG_SNAPSHOT message: a 29-byte header counting the type byte, whose last byte is
// the goat count, then 66 bytes per goat. Clock, cheese radius, peg masks and clover are the same
// in every message, and later tests rely on them, e.g. a cheese radius of 11 and fallen pegs
// 0x0006.
std::vector<uint8_t> snapshot_message(uint32_t tick, const std::vector<GoatRecord>& goats, uint16_t ack = 0,
                                      uint8_t bell = NO_SLOT) {
    std::vector<uint8_t> m;
    put_u8(m, MSG_SNAPSHOT);
    put_u32(m, tick);
    put_u16(m, ack);
    put_f32(m, 12.5f);   // clock
    put_f32(m, 11.0f);   // cheese radius
    put_u16(m, 0x0006);  // fallen
    put_u16(m, 0x0100);  // crumbling
    put_u8(m, bell);
    put_f32(m, 3.25f);   // clover x
    put_f32(m, -1.75f);  // clover y
    put_u8(m, (uint8_t)goats.size());
    for (const GoatRecord& g : goats) {
        put_u8(m, g.slot);
        put_u8(m, g.flags);
        put_f32(m, g.x);
        put_f32(m, g.y);
        // The seven floats from vx to off_cheese_time get 0.5 to 6.5 in steps of 1, so vx reads
        // 0.5 and off_cheese_time 6.5.
        for (int i = 0; i < 7; ++i) put_f32(m, 0.5f + (float)i);  // vx .. off_cheese_time
        put_u8(m, g.yanked_by);
        put_u8(m, g.hook_peg);
        for (int i = 0; i < 5; ++i) put_f32(m, 0.25f);  // hook_x .. hook_cooldown
        put_f32(m, g.rope_length);
        // The cast keeps the two's complement bits, so -4 goes out as 0xFFFC and must be read back
        // as signed.
        put_u16(m, (uint16_t)g.score);
    }
    return m;
}

void deliver(const std::vector<uint8_t>& m, size_t length) {
    // Skips the type byte, since the reader body starts after it; length still counts that byte,
    // so length 1 hands apply_snapshot an empty body.
    MessageReader r = reader_make(m.data() + 1, (int)length - 1);
    apply_snapshot(&r);
}
void deliver(const std::vector<uint8_t>& m) { deliver(m, m.size()); }

class SnapshotTest : public ::testing::Test {
protected:
    // Each test starts from a cleared global client: an empty ring, no render tick and no local
    // match.
    void SetUp() override { client = ClientState{}; }
};

TEST_F(SnapshotTest, DecodesHeaderAndGoatRecord) {
    GoatRecord g;
    g.slot = 0x13;  // only the low 4 bits count: slot 3
    // Bits 0 to 2 are alive, bot and hook button and bits 3 and 4 the hook state; 0xE0 sets the
    // three top bits, which the decode must ignore.
    g.flags = 0x01 | 0x02 | 0x04 | (HOOK_ON_PEG << 3) | 0xE0;
    g.hook_peg = 7;
    g.yanked_by = 9;
    g.score = -4;
    deliver(snapshot_message(500, {g}, 77, 3));

    ASSERT_EQ(client.stream.snapshots.count, 1);
    const Snapshot& s = client.stream.snapshots.entries[0];
    EXPECT_EQ(s.tick, 500u);
    EXPECT_EQ(s.clock, 12.5f);
    EXPECT_EQ(s.cheese_radius, 11.0f);
    EXPECT_EQ(s.fallen_pegs, 0x0006);
    EXPECT_EQ(s.crumbling_pegs, 0x0100);
    EXPECT_EQ(s.bell_slot, 3);
    EXPECT_EQ(s.clover_x, 3.25f);
    EXPECT_EQ(s.clover_y, -1.75f);
    // Only the slot named by the record is marked present.
    for (int slot = 0; slot < GOAT_SLOTS; ++slot) EXPECT_EQ(s.present[slot], slot == 3);

    const Goat& goat = s.slots[3];
    EXPECT_EQ(goat.active, 1);
    EXPECT_EQ(goat.slot, 3);
    EXPECT_EQ(goat.alive, 1);
    EXPECT_EQ(goat.is_bot, 1);
    EXPECT_EQ(goat.hook_button, 1);
    EXPECT_EQ(goat.hook_state, HOOK_ON_PEG);
    EXPECT_EQ(goat.x, 1.5f);
    EXPECT_EQ(goat.y, -2.0f);
    EXPECT_EQ(goat.vx, 0.5f);
    EXPECT_EQ(goat.off_cheese_time, 6.5f);
    EXPECT_EQ(goat.yanked_by, 9);
    EXPECT_EQ(goat.hook_peg, 7);
    EXPECT_EQ(goat.hook_cooldown, 0.25f);
    EXPECT_EQ(goat.rope_length, 3.0f);
    EXPECT_EQ(goat.score, -4);
    // Fields the wire does not carry stay zero.
    EXPECT_EQ(goat.last_toucher, 0);
    EXPECT_EQ(goat.respawn_time, 0.0f);
    EXPECT_EQ(goat.name[0], '\0');
}

// Every field of the header and of two goat records carries a value of its
// own, so that a decoder that swaps two fields or reads one at another's
// offset fails here.
struct WireGoat {
    // Members are declared in wire order, and put_wire_goat writes them in that same order.
    uint8_t slot, flags;
    float x, y, vx, vy, facing, stun_time, fling_time, yank_time, off_cheese_time;
    uint8_t yanked_by, hook_peg;
    float hook_x, hook_y, hook_vx, hook_vy, hook_cooldown, rope_length;
    int16_t score;
};

void put_wire_goat(std::vector<uint8_t>& m, const WireGoat& g) {
    put_u8(m, g.slot);
    put_u8(m, g.flags);
    for (float f :
         {g.x, g.y, g.vx, g.vy, g.facing, g.stun_time, g.fling_time, g.yank_time, g.off_cheese_time}) {
        put_f32(m, f);
    }
    put_u8(m, g.yanked_by);
    put_u8(m, g.hook_peg);
    for (float f : {g.hook_x, g.hook_y, g.hook_vx, g.hook_vy, g.hook_cooldown, g.rope_length}) {
        put_f32(m, f);
    }
    put_u16(m, (uint16_t)g.score);
}

// Derives each expected value from the raw wire values by the same bit rules: the slot from the
// low nibble, the flags split into bits 0, 1, 2 and 3 to 4. It then checks that every Goat field
// with no place on the wire stays zero.
void expect_goat_from_wire(const Goat& goat, const WireGoat& w) {
    EXPECT_EQ(goat.active, 1);
    EXPECT_EQ(goat.slot, w.slot & 0x0F);
    EXPECT_EQ(goat.alive, w.flags & 1);
    EXPECT_EQ(goat.is_bot, (w.flags >> 1) & 1);
    EXPECT_EQ(goat.hook_button, (w.flags >> 2) & 1);
    EXPECT_EQ(goat.hook_state, (w.flags >> 3) & 3);
    EXPECT_EQ(goat.x, w.x);
    EXPECT_EQ(goat.y, w.y);
    EXPECT_EQ(goat.vx, w.vx);
    EXPECT_EQ(goat.vy, w.vy);
    EXPECT_EQ(goat.facing, w.facing);
    EXPECT_EQ(goat.stun_time, w.stun_time);
    EXPECT_EQ(goat.fling_time, w.fling_time);
    EXPECT_EQ(goat.yank_time, w.yank_time);
    EXPECT_EQ(goat.off_cheese_time, w.off_cheese_time);
    EXPECT_EQ(goat.yanked_by, w.yanked_by);
    EXPECT_EQ(goat.hook_peg, w.hook_peg);
    EXPECT_EQ(goat.hook_x, w.hook_x);
    EXPECT_EQ(goat.hook_y, w.hook_y);
    EXPECT_EQ(goat.hook_vx, w.hook_vx);
    EXPECT_EQ(goat.hook_vy, w.hook_vy);
    EXPECT_EQ(goat.hook_cooldown, w.hook_cooldown);
    EXPECT_EQ(goat.rope_length, w.rope_length);
    EXPECT_EQ(goat.score, w.score);
    EXPECT_EQ(goat.respawn_time, 0.0f);
    EXPECT_EQ(goat.last_toucher, 0);
    EXPECT_EQ(goat.touch_time, 0.0f);
    EXPECT_EQ(goat.yanks, 0);
    EXPECT_EQ(goat.own_falls, 0);
    EXPECT_EQ(goat.saves, 0);
    EXPECT_EQ(goat.ring_outs, 0);
    EXPECT_EQ(goat.top_fling_speed, 0.0f);
    EXPECT_EQ(goat.name[0], '\0');
}

TEST_F(SnapshotTest, EveryFieldIsReadFromItsOwnPlace) {
    // Slots 0x17 and 0x0C decode to 7 and 12, and every float is exact in binary, so plain
    // EXPECT_EQ on floats holds.
    const WireGoat goats[] = {
        {0x17,    0x01 | 0x04 | (HOOK_FLYING << 3),
         1.25f,   -2.5f,
         3.75f,   -4.125f,
         0.625f,  0.375f,
         0.1875f, 0.28125f,
         0.4375f, 9,
         11,      5.5f,
         -6.75f,  7.25f,
         -8.5f,   0.8125f,
         2.625f,  -1234},
        {0x0C,     0x02 | (HOOK_ON_PEG << 3),
         -0.75f,   0.875f,
         -1.0625f, 1.3125f,
         -2.75f,   0.5625f,
         0.6875f,  0.9375f,
         1.125f,   3,
         6,        -9.25f,
         10.5f,    -11.75f,
         12.125f,  0.15625f,
         3.875f,   31000},
    };
    std::vector<uint8_t> m;
    put_u8(m, MSG_SNAPSHOT);
    // 0x12345678 has four distinct bytes, so reading the tick in the wrong byte order yields
    // another value.
    put_u32(m, 0x12345678u);
    put_u16(m, 0xBEEF);   // acknowledged input
    put_f32(m, 45.5f);    // clock
    put_f32(m, 9.75f);    // cheese radius
    put_u16(m, 0x1234);   // fallen pegs
    put_u16(m, 0x0421);   // crumbling pegs
    put_u8(m, 12);        // bell
    put_f32(m, 2.125f);   // clover x
    put_f32(m, -3.875f);  // clover y
    put_u8(m, 2);
    for (const WireGoat& g : goats) put_wire_goat(m, g);
    // 161 bytes: the 29-byte header and two 66-byte records, checking the builder before the
    // decode.
    ASSERT_EQ(m.size(), 29u + 66u * 2u);

    Snapshot snap;
    uint16_t ack = 0;
    MessageReader r = reader_make(m.data() + 1, (int)m.size() - 1);
    // Decodes straight into a local Snapshot without apply_snapshot; the acknowledged input comes
    // back through its own out parameter.
    ASSERT_TRUE(snapshot_decode(&r, &snap, &ack));
    EXPECT_EQ(snap.tick, 0x12345678u);
    EXPECT_EQ(ack, 0xBEEF);
    EXPECT_EQ(snap.clock, 45.5f);
    EXPECT_EQ(snap.cheese_radius, 9.75f);
    EXPECT_EQ(snap.fallen_pegs, 0x1234);
    EXPECT_EQ(snap.crumbling_pegs, 0x0421);
    EXPECT_EQ(snap.bell_slot, 12);
    EXPECT_EQ(snap.clover_x, 2.125f);
    EXPECT_EQ(snap.clover_y, -3.875f);
    for (int s = 0; s < GOAT_SLOTS; ++s) EXPECT_EQ(snap.present[s], s == 7 || s == 12) << s;
    {
        SCOPED_TRACE("slot 7");
        expect_goat_from_wire(snap.slots[7], goats[0]);
    }
    {
        SCOPED_TRACE("slot 12");
        expect_goat_from_wire(snap.slots[12], goats[1]);
    }
}

TEST_F(SnapshotTest, LaterRecordForTheSameSlotWins) {
    GoatRecord first, second;
    first.slot = 3;
    first.x = 1.0f;
    // 0x13 has the same low nibble as 3, so both records fill slot 3 and the one decoded last sets
    // it.
    second.slot = 0x13;
    second.x = 9.0f;
    deliver(snapshot_message(1, {first, second}));
    ASSERT_EQ(client.stream.snapshots.count, 1);
    EXPECT_EQ(client.stream.snapshots.entries[0].slots[3].x, 9.0f);
}

TEST_F(SnapshotTest, ImpossibleHookValuesAreMendedAtDecoding) {
    // Three state bits decode as idle with the peg kept; a peg of 14 or more becomes 0, and an
    // on-peg hook that loses its peg becomes idle; a flying hook keeps its state and loses only
    // the peg.
    struct Case {
        uint8_t state_bits;
        uint8_t peg;
        uint8_t want_state;
        uint8_t want_peg;
    } cases[] = {
        {3, 5, HOOK_IDLE, 5},             // no fourth hook state
        {HOOK_ON_PEG, 14, HOOK_IDLE, 0},  // a peg past the table
        {HOOK_ON_PEG, 255, HOOK_IDLE, 0},
        {HOOK_FLYING, 200, HOOK_FLYING, 0},
        {HOOK_ON_PEG, 13, HOOK_ON_PEG, 13},  // the last real peg stays
    };
    // Each case uses a new, higher tick, so it is stored and becomes the newest entry read below.
    uint32_t tick = 10;
    for (const Case& c : cases) {
        GoatRecord g;
        g.slot = 2;
        // 0x01 keeps the goat alive; the hook state goes into bits 3 and 4.
        g.flags = (uint8_t)(0x01 | (c.state_bits << 3));
        g.hook_peg = c.peg;
        deliver(snapshot_message(tick++, {g}));
        const Goat& goat = snapshot_ring_newest(&client.stream.snapshots)->slots[2];
        EXPECT_EQ(goat.hook_state, c.want_state) << "state bits " << (int)c.state_bits;
        EXPECT_EQ(goat.hook_peg, c.want_peg) << "peg " << (int)c.peg;
    }
}

TEST_F(SnapshotTest, BellOutsideTheSlotsBecomesNoSlot) {
    // Bell 16 decodes as NO_SLOT, while 15 is kept, so 15 is the highest bell slot accepted.
    deliver(snapshot_message(1, {}, 0, 16));
    EXPECT_EQ(client.stream.snapshots.entries[0].bell_slot, NO_SLOT);
    deliver(snapshot_message(2, {}, 0, 15));
    EXPECT_EQ(client.stream.snapshots.entries[1].bell_slot, 15);
}

// Cuts the same valid message at every length short of whole and resets the client each time, so
// no cut point, in the header or inside a record, may store a partial snapshot or start the render
// tick.
TEST_F(SnapshotTest, EveryTruncationIsDroppedWhole) {
    GoatRecord a, b;
    a.slot = 1;
    b.slot = 4;
    std::vector<uint8_t> m = snapshot_message(42, {a, b});
    ASSERT_EQ(m.size(), 29u + 2 * 66u);
    for (size_t length = 1; length < m.size(); ++length) {
        client = ClientState{};
        deliver(m, length);
        EXPECT_EQ(client.stream.snapshots.count, 0) << "length " << length;
        EXPECT_EQ(client.stream.render_tick_valid, 0) << "length " << length;
    }
    // The uncut message is then accepted, so the drops came from the cuts alone.
    client = ClientState{};
    deliver(m);
    EXPECT_EQ(client.stream.snapshots.count, 1);
}

TEST_F(SnapshotTest, HeaderOnlyWithNoGoatsIsApplied) {
    std::vector<uint8_t> m = snapshot_message(7, {});
    ASSERT_EQ(m.size(), 29u);
    // 28 bytes end just before the goat count, so even a message with no goats needs that byte.
    deliver(m, 28);  // the goat count is missing
    EXPECT_EQ(client.stream.snapshots.count, 0);
    deliver(m, 29);
    EXPECT_EQ(client.stream.snapshots.count, 1);
    // The first stored snapshot sets the render tick straight to its own tick.
    EXPECT_EQ(client.stream.render_tick, 7.0);
    MatchState match;
    // An empty record list gives a match with no active goat.
    match_from_snapshot(&match);
    for (const Goat& goat : match.slots) EXPECT_EQ(goat.active, 0);
}

TEST_F(SnapshotTest, TrailingBytesAreIgnored) {
    std::vector<uint8_t> m = snapshot_message(7, {GoatRecord{}});
    m.push_back(0xAB);
    m.push_back(0xCD);
    // The two bytes after the last declared record are not read and do not cause the message to be
    // dropped.
    deliver(m);
    EXPECT_EQ(client.stream.snapshots.count, 1);
}

TEST_F(SnapshotTest, RandomBytesNeverYieldImpossibleValues) {
    // xorshift32 with a fixed seed gives the same byte stream on every run, so a failure repeats.
    uint32_t state = 0x2545F491u;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    uint8_t bytes[29 + 66 * 8];
    int applied = 0;
    for (int round = 0; round < 20000; ++round) {
        // length stays below the buffer size, at most 556 bytes: the 28-byte body header and eight
        // whole records.
        size_t length = next() % sizeof bytes;
        for (size_t i = 0; i < length; ++i) bytes[i] = (uint8_t)next();
        // Half the rounds get a goat count that fits, so that records are decoded
        // (the body starts after the type byte: the count is at offset 27).
        if (length > 27 && (round & 1)) bytes[27] = (uint8_t)((length - 28) / 66);
        // Half of these readers carry a goat count patched to (length - 28) / 66, the number of
        // whole records that fit, e.g. 2 for length 200.
        MessageReader r = reader_make(bytes, (int)length);
        Snapshot snap;
        uint16_t ack;
        // Rejected input is skipped; only decodes that succeed must keep the rules below.
        if (!snapshot_decode(&r, &snap, &ack)) continue;
        ++applied;
        // An accepted snapshot may only name a real slot or NO_SLOT for the bell, must file each
        // goat under the slot it names, and keeps hook state and peg in range.
        EXPECT_TRUE(snap.bell_slot < GOAT_SLOTS || snap.bell_slot == NO_SLOT);
        for (int s = 0; s < GOAT_SLOTS; ++s) {
            if (!snap.present[s]) continue;
            EXPECT_EQ(snap.slots[s].slot, s);
            EXPECT_LE(snap.slots[s].hook_state, HOOK_ON_PEG);
            EXPECT_LT(snap.slots[s].hook_peg, PEG_COUNT);
        }
    }
    // More than 1000 accepted decodes out of 20000 shows that the checks above ran on decoded
    // records.
    EXPECT_GT(applied, 1000);
}

TEST_F(SnapshotTest, IgnoredWhileALocalMatchRuns) {
    // With local_running set, apply_snapshot stores nothing and leaves the render tick unset.
    client.local_running = 1;
    deliver(snapshot_message(5, {}));
    EXPECT_EQ(client.stream.snapshots.count, 0);
    EXPECT_EQ(client.stream.render_tick_valid, 0);
}

TEST_F(SnapshotTest, TickWrapAroundCountsAsNewer) {
    deliver(snapshot_message(0xFFFFFFFEu, {}));
    // Tick 2 is 4 ahead of 0xFFFFFFFE across the 32-bit wrap, so it counts as newer and is stored.
    deliver(snapshot_message(2, {}));
    ASSERT_EQ(client.stream.snapshots.count, 2);
    EXPECT_EQ(snapshot_ring_newest(&client.stream.snapshots)->tick, 2u);
    deliver(snapshot_message(0xFFFFFFFFu, {}));  // older than 2 now
    EXPECT_EQ(client.stream.snapshots.count, 2);
}

TEST_F(SnapshotTest, RepeatedOrOlderTickNotStoredButMovesRenderTick) {
    deliver(snapshot_message(100, {}));
    EXPECT_EQ(client.stream.render_tick, 100.0);
    // Moving render_tick by hand shows the pull: a repeated tick is not stored but moves
    // render_tick a tenth of the way toward it, 90 + (100 - 90) * 0.1 = 91.
    client.stream.render_tick = 90.0;
    deliver(snapshot_message(100, {}));  // same tick again
    EXPECT_EQ(client.stream.snapshots.count, 1);
    EXPECT_DOUBLE_EQ(client.stream.render_tick, 91.0);
    deliver(snapshot_message(80, {}));  // late arrival
    EXPECT_EQ(client.stream.snapshots.count, 1);
    // The late tick 80 pulls the same way, backwards: 91 + (80 - 91) * 0.1 = 89.9.
    EXPECT_DOUBLE_EQ(client.stream.render_tick, 91.0 + (80.0 - 91.0) * 0.1);
}

TEST_F(SnapshotTest, OnlyATickBeyondTheRingSpanCountsAsAJump) {
    // A tick counts as a jump only when it lies more than 32 ticks from the newest in either
    // direction, so 1033 and 967 jump but 1032 and 968 do not; differences are taken across the
    // 32-bit wrap, so 0xFFFFFFF0 to 40 is 56 ahead and jumps.
    struct Case {
        uint32_t newest;
        uint32_t tick;
        bool jumped;
    } cases[] = {
        {1000, 1032, false},     {1000, 1033, true},      {1000, 968, false},
        {1000, 967, true},       {1000, 1000, false},     {1000, 101000, true},
        {1000, 5, true},         {0xFFFFFFFEu, 2, false},  // across the wrap: 4 ahead
        {0xFFFFFFF0u, 40, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.newest << " then " << c.tick);
        // A fresh ring for each case, so just the one stored entry is the newest.
        SnapshotRing ring = {};
        EXPECT_FALSE(snapshot_tick_jumped(&ring, c.tick)) << "an empty ring has no newest";
        Snapshot snap = {};
        snap.tick = c.newest;
        snapshot_ring_store(&ring, &snap);
        EXPECT_EQ(snapshot_tick_jumped(&ring, c.tick), c.jumped);
    }
}

TEST_F(SnapshotTest, ReorderingWithinTheRingSpanIsStillDropped) {
    // Stores the 21 ticks 200 to 240 in steps of 2, leaving 240 as the newest.
    for (uint32_t t = 200; t <= 240; t += 2) deliver(snapshot_message(t, {}));
    int32_t count = client.stream.snapshots.count;
    // Each late tick lies within 32 of 240, so none counts as a jump, and each is older, so none
    // is stored.
    for (uint32_t late : {239u, 230u, 209u, 208u}) deliver(snapshot_message(late, {}));
    EXPECT_EQ(client.stream.snapshots.count, count);
    EXPECT_EQ(snapshot_ring_newest(&client.stream.snapshots)->tick, 240u);
    EXPECT_EQ(client.stream.render_tick_valid, 1);
}

// A server whose tick counter jumps, for one stray snapshot or for good:
// after a second of frames the drawn match shows the real snapshots again.
// Each frame brings the next real snapshot, in which the goat has moved on.
TEST_F(SnapshotTest, DrawnMatchFollowsTheRealSnapshotsAgainAfterATickJump) {
    struct Case {
        const char* label;
        uint32_t stray_tick;      // one snapshot at this tick, 0 for none
        uint32_t restarted_tick;  // the real counter goes on from here
    } cases[] = {
        {"one snapshot far ahead", 101000, 1006},
        {"the counter restarts far back", 0, 7},
        {"the counter restarts far ahead", 0, 500000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        client = ClientState{};
        client.conn.state = CONN_ONLINE;
        GoatRecord goat;
        goat.slot = 4;
        // The loop below first runs 60 real frames at ticks 1000 to 1059, each storing a snapshot
        // and then advancing the client by one SIM_DT step.
        uint32_t tick = 1000;
        int frame = 0;
        // The real goat moves 0.05 in x per frame, starting at -6.
        auto real_x = [](int k) { return -6.0f + 0.05f * (float)k; };
        auto next_real_frame = [&] {
            goat.x = real_x(frame);
            deliver(snapshot_message(tick, {goat}));
            frame_update(SIM_DT);
            tick += 1;
            frame += 1;
        };
        for (int k = 0; k < 60; ++k) next_real_frame();

        if (c.stray_tick != 0) {
            // The stray copy carries x 8, far off the real path, so drawing it would put x outside
            // the range checked below; in this case the real ticks simply carry on from 1060.
            GoatRecord stray = goat;
            stray.x = 8.0f;
            deliver(snapshot_message(c.stray_tick, {stray}));
        } else {
            tick = c.restarted_tick;
        }
        // TICK_RATE more real frames follow the disturbance.
        for (int k = 0; k < TICK_RATE; ++k) next_real_frame();

        Snapshot drawn;
        ASSERT_TRUE(build_drawn_snapshot(&drawn));
        ASSERT_TRUE(drawn.present[4]);
        // Drawn a few ticks behind the newest real snapshot, at 0.05 m a tick.
        float newest_x = real_x(frame - 1);
        // The drawn x must lie no more than 0.5 behind the newest real x, which at 0.05 a frame is
        // at most ten frames back.
        EXPECT_LE(drawn.slots[4].x, newest_x);
        EXPECT_GE(drawn.slots[4].x, newest_x - 0.5f);
        // The newest ring entry is the last real tick, so neither the stray tick nor the old
        // counter holds the newest place, and render_tick must end within 5 ticks of it.
        EXPECT_EQ(snapshot_ring_newest(&client.stream.snapshots)->tick, tick - 1);
        EXPECT_NEAR(client.stream.render_tick, (double)(tick - 1), 5.0);
    }
}

TEST_F(SnapshotTest, ThirtyThirdStoreOverwritesEntryZero) {
    // Ticks 3, 6, ... 99: the 33rd store, tick 99, lands in entry 0 of 32 while count goes on to
    // 33, so the newest entry sits at (count - 1) mod 32.
    for (uint32_t t = 1; t <= 33; ++t) deliver(snapshot_message(t * 3, {}));
    EXPECT_EQ(client.stream.snapshots.count, 33);
    EXPECT_EQ(client.stream.snapshots.entries[0].tick, 99u);
    EXPECT_EQ(client.stream.snapshots.entries[1].tick, 6u);
    EXPECT_EQ(client.stream.snapshots.entries[31].tick, 96u);
    EXPECT_EQ(snapshot_ring_newest(&client.stream.snapshots)->tick, 99u);
}

// The count only grows while the ring is not emptied; at its top it folds back
// onto the same ring position, so that the newest entry stays the one just
// stored and the one before it stays one place back.
TEST_F(SnapshotTest, CountAtItsTopKeepsTheRingOrder) {
    SnapshotRing* ring = &client.stream.snapshots;
    // Starting at INT32_MAX - 1 reaches the top within three stores; that value mod 32 is 30,
    // since 2^31 is a multiple of 32, so the stores go to entries 30, 31 and 0.
    ring->count = INT32_MAX - 1;
    const int32_t first_entry = (INT32_MAX - 1) % SNAPSHOT_RING_SIZE;
    // Entry 29, one before the first store, holds tick 100 as the previous newest, and each
    // store's tick is one newer than the last.
    ring->entries[(first_entry + SNAPSHOT_RING_SIZE - 1) % SNAPSHOT_RING_SIZE].tick = 100;
    for (uint32_t k = 0; k < 3; ++k) {
        Snapshot snap = {};
        snap.tick = 101 + k;
        ASSERT_TRUE(snapshot_ring_store(ring, &snap)) << "store " << k;
        // The third store would push count past INT32_MAX, yet count must stay positive.
        ASSERT_GT(ring->count, 0) << "store " << k;
        int32_t expected_entry = (first_entry + (int32_t)k) % SNAPSHOT_RING_SIZE;
        EXPECT_EQ(ring->entries[expected_entry].tick, 101 + k) << "store " << k;
        EXPECT_EQ(snapshot_ring_newest(ring), &ring->entries[expected_entry]) << "store " << k;
        // The entry one place back from the newest holds the tick stored just before.
        EXPECT_EQ(ring->entries[(ring->count - 2) % SNAPSHOT_RING_SIZE].tick, 100 + k) << "store " << k;
    }
}

TEST_F(SnapshotTest, FirstSnapshotAfterEmptyingGoesToEntryZero) {
    for (uint32_t t = 1; t <= 5; ++t) deliver(snapshot_message(t, {}));
    // reset_snapshots empties the ring, after which even an older tick is stored, placed at entry
    // 0, and render_tick is set to it.
    reset_snapshots();
    deliver(snapshot_message(3, {}));  // older than before, but the ring is empty
    EXPECT_EQ(client.stream.snapshots.count, 1);
    EXPECT_EQ(client.stream.snapshots.entries[0].tick, 3u);
    EXPECT_EQ(client.stream.render_tick, 3.0);
}

TEST_F(SnapshotTest, MatchFromNewestCopiesPresentGoatsOnly) {
    GoatRecord g;
    g.slot = 6;
    g.x = 4.0f;
    deliver(snapshot_message(10, {}));
    // The newer of two snapshots holds slot 6 and the bell; match_from_snapshot reads only that
    // newest one.
    deliver(snapshot_message(11, {g}, 0, 6));
    MatchState match;
    // Filling the match with 0xFF bytes makes any field the copy leaves untouched show up.
    memset(&match, 0xFF, sizeof match);
    match_from_snapshot(&match);
    // Tick, random state and next crumble have no place in a snapshot and come back zero, while
    // cheese radius 11 and fallen pegs 0x0006 are the values snapshot_message always writes.
    EXPECT_EQ(match.tick, 0u);
    EXPECT_EQ(match.random_state, 0u);
    EXPECT_EQ(match.next_crumble, 0.0f);
    EXPECT_EQ(match.cheese_radius, 11.0f);
    EXPECT_EQ(match.bell_slot, 6);
    EXPECT_EQ(match.fallen_pegs, 0x0006);
    for (int s = 0; s < GOAT_SLOTS; ++s) EXPECT_EQ(match.slots[s].active, s == 6);
    EXPECT_EQ(match.slots[6].x, 4.0f);
}

// A match through a snapshot in the ring and back: every arena field and every
// active goat's whole record survive, each field with a value of its own.
TEST_F(SnapshotTest, AMatchThroughASnapshotKeepsItsArenaAndGoats) {
    MatchState match;
    match_init(&match, 7);
    // add_goat returns the slot it used, 0, 1 and 2 in order; removing 1 leaves a gap between two
    // active goats.
    ASSERT_EQ(add_goat(&match, "Alpha", 1), 0);
    ASSERT_EQ(add_goat(&match, "Bravo", 0), 1);
    ASSERT_EQ(add_goat(&match, "Charlie", 1), 2);
    remove_goat(&match, 1);
    match.tick = 4321;
    match.clock = 61.5f;
    match.cheese_radius = 9.25f;
    match.fallen_pegs = 0x0204;
    match.crumbling_pegs = 0x1010;
    match.bell_slot = 2;
    match.clover_x = -2.5f;
    match.clover_y = 6.75f;
    // A field the wire decode never sets, so it survives only if the round trip copies whole Goat
    // records.
    match.slots[2].top_fling_speed = 12.5f;

    Snapshot snap;
    // The 0xFF fill shows any byte snapshot_from_match leaves unwritten, including in the absent
    // slot 1, which must come out as all zero bytes.
    memset(&snap, 0xFF, sizeof snap);
    snapshot_from_match(&match, &snap);
    EXPECT_EQ(snap.tick, 4321u);
    for (int s = 0; s < GOAT_SLOTS; ++s) EXPECT_EQ(snap.present[s], s == 0 || s == 2) << "slot " << s;
    Goat zero = {};
    EXPECT_EQ(memcmp(&snap.slots[1], &zero, sizeof zero), 0);
    // Stored in the client's ring, so match_from_snapshot reads it as the newest.
    ASSERT_TRUE(snapshot_ring_store(&client.stream.snapshots, &snap));

    MatchState back;
    memset(&back, 0xFF, sizeof back);
    match_from_snapshot(&back);
    // The snapshot carried tick 4321, yet match_from_snapshot sets the match tick to zero, as in
    // the test above.
    EXPECT_EQ(back.tick, 0u);
    EXPECT_EQ(back.clock, 61.5f);
    EXPECT_EQ(back.cheese_radius, 9.25f);
    EXPECT_EQ(back.fallen_pegs, 0x0204);
    EXPECT_EQ(back.crumbling_pegs, 0x1010);
    EXPECT_EQ(back.bell_slot, 2);
    EXPECT_EQ(back.clover_x, -2.5f);
    EXPECT_EQ(back.clover_y, 6.75f);
    for (int s = 0; s < GOAT_SLOTS; ++s) {
        // memcmp covers every byte, so an active goat must match exactly and an inactive one must
        // be all zeros.
        const Goat& expected = match.slots[s].active ? match.slots[s] : zero;
        EXPECT_EQ(memcmp(&back.slots[s], &expected, sizeof expected), 0) << "slot " << s;
    }
}

}  // namespace
