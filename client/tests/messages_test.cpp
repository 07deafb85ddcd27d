// Game messages: the exact bytes the client sends, and what each server
// message does to the client record, including messages that are cut short,
// carry slots outside the tables, or names that fill their field.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "client/tests/fake_net.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put_u8(Bytes& m, uint8_t v) { m.push_back(v); }
void put_u16(Bytes& m, uint16_t v) {
    m.push_back((uint8_t)(v & 0xFF));
    m.push_back((uint8_t)(v >> 8));
}
void put_u32(Bytes& m, uint32_t v) {
    for (int i = 0; i < 4; ++i) m.push_back((uint8_t)((v >> (8 * i)) & 0xFF));
}
void put_f32(Bytes& m, float f) {
    uint32_t bits;
    memcpy(&bits, &f, 4);
    put_u32(m, bits);
}
// A name field of 16 bytes: the text, then zeros; a 16-character text has no NUL.
void put_name(Bytes& m, const char* text) {
    size_t n = strlen(text);
    for (size_t i = 0; i < 16; ++i) m.push_back(i < n ? (uint8_t)text[i] : 0);
}

void deliver(const Bytes& m) { handle_message(m.data(), (int)m.size()); }

Bytes slot_message(uint8_t slot) { return Bytes{MSG_SLOT, slot}; }

Bytes event_message(uint8_t kind, uint8_t a, uint8_t b, uint8_t value, float x, float y) {
    Bytes m = {MSG_EVENT, kind, a, b, value};
    put_f32(m, x);
    put_f32(m, y);
    return m;
}

struct NameRecord {
    uint8_t slot;
    const char* name;
};

Bytes names_message(uint8_t n, const std::vector<NameRecord>& records) {
    Bytes m = {MSG_NAMES, n};
    for (const NameRecord& r : records) {
        put_u8(m, r.slot);
        put_name(m, r.name);
    }
    return m;
}

struct ScoreRecord {
    const char* name;
    int16_t score;
};

Bytes high_scores_message(uint8_t n, const std::vector<ScoreRecord>& records) {
    Bytes m = {MSG_HIGH_SCORES, n};
    for (const ScoreRecord& r : records) {
        put_name(m, r.name);
        put_u16(m, (uint16_t)r.score);
    }
    return m;
}

// A snapshot with one goat record for `slot` at (x, y), alive.
Bytes snapshot_message(uint32_t tick, uint16_t ack, uint8_t slot, float x, float y) {
    Bytes m = {MSG_SNAPSHOT};
    put_u32(m, tick);
    put_u16(m, ack);
    put_f32(m, 20.0f);  // clock
    put_f32(m, 11.0f);  // cheese radius
    put_u16(m, 0);      // fallen
    put_u16(m, 0);      // crumbling
    put_u8(m, NO_SLOT);
    put_f32(m, 0.0f);  // clover
    put_f32(m, 0.0f);
    put_u8(m, 1);
    put_u8(m, slot);
    put_u8(m, 0x01);  // alive
    put_f32(m, x);
    put_f32(m, y);
    for (int i = 0; i < 7; ++i) put_f32(m, 0.0f);  // vx .. off_cheese_time
    put_u8(m, NO_SLOT);                            // yanked by
    put_u8(m, 0);                                  // hook peg
    for (int i = 0; i < 5; ++i) put_f32(m, 0.0f);  // hook_x .. hook_cooldown
    put_f32(m, 1.4f);                              // rope
    put_u16(m, 0);                                 // score
    return m;
}

Bytes sent_bytes(int k) {
    const SentMessage& m = fake_net.sent[k];
    return Bytes(m.bytes, m.bytes + m.length);
}

// The whole client record byte by byte, to show that a rejected message
// changed nothing at all.
alignas(ClientState) unsigned char saved_state[sizeof(ClientState)];
void save_state() { memcpy(saved_state, (const void*)&client, sizeof(ClientState)); }
bool state_unchanged() { return memcmp(saved_state, (const void*)&client, sizeof(ClientState)) == 0; }

class MessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        client = ClientState{};
        fake_net_reset();
        client.frame.now = 100.0;
    }
};

// ---- The reader -----------------------------------------------------------------------

enum ReadKind { READ_U8, READ_U16, READ_I16, READ_U32, READ_F32, READ_BYTES3 };

struct ReadStep {
    ReadKind kind;
    int64_t value;        // the integer read; for f32 the bits; for bytes the three bytes as a
                          // little-endian number (so 0 when the block reads as zeros)
    bool short_after;     // the flag after this read
    int remaining_after;  // bytes left after this read
};

struct ReaderCase {
    const char* label;
    Bytes bytes;
    std::vector<ReadStep> steps;
};

int64_t read_one(MessageReader* r, ReadKind kind) {
    switch (kind) {
    case READ_U8: return reader_u8(r);
    case READ_U16: return reader_u16(r);
    case READ_I16: return reader_i16(r);
    case READ_U32: return reader_u32(r);
    case READ_F32: {
        float f = reader_f32(r);
        uint32_t bits;
        memcpy(&bits, &f, 4);
        return bits;
    }
    case READ_BYTES3: {
        // Pre-filled, so that a short block that leaves the bytes alone shows.
        uint8_t out[3] = {0x55, 0x55, 0x55};
        reader_bytes(r, out, sizeof out);
        return out[0] | (out[1] << 8) | (out[2] << 16);
    }
    }
    return -1;
}

// Fields are little-endian; a read that needs more bytes than remain yields
// zero, sets the flag and leaves the position where it was, and once the flag
// is set every later read yields zero even where bytes remain.
TEST(MessageReaderTest, ReadsLittleEndianAndStopsAtTheEnd) {
    const ReaderCase cases[] = {
        {"every width in turn",
         {0x81, 0x34, 0x12, 0xFE, 0xFF, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x80, 0xBF, 'a', 'b', 'c'},
         {{READ_U8, 0x81, false, 15},
          {READ_U16, 0x1234, false, 13},
          {READ_I16, -2, false, 11},
          {READ_U32, 0x12345678, false, 7},
          {READ_F32, 0xBF800000, false, 3},  // -1.0f
          {READ_BYTES3, 'a' | ('b' << 8) | ('c' << 16), false, 0},
          {READ_U8, 0, true, 0}}},
        {"i16 keeps its sign at both ends",
         {0x00, 0x80, 0xFF, 0x7F},
         {{READ_I16, -32768, false, 2}, {READ_I16, 32767, false, 0}}},
        {"u16 and u32 take the high bit as a value",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         {{READ_U16, 0xFFFF, false, 4}, {READ_U32, 0xFFFFFFFF, false, 0}}},
        {"a short u32 keeps its position; later reads get nothing",
         {0xAA, 0xBB, 0xCC},
         {{READ_U32, 0, true, 3}, {READ_U8, 0, true, 3}, {READ_U16, 0, true, 3}}},
        {"a short u16 after a good u8",
         {0x07, 0x01},
         {{READ_U8, 7, false, 1}, {READ_U16, 0, true, 1}, {READ_U8, 0, true, 1}}},
        {"a short f32 reads as zero bits", {0x00, 0x00, 0x80}, {{READ_F32, 0, true, 3}}},
        {"a short name block reads as zeros, not as a prefix",
         {'x', 'y'},
         {{READ_BYTES3, 0, true, 2}, {READ_U8, 0, true, 2}}},
        {"an empty message", {}, {{READ_U8, 0, true, 0}, {READ_BYTES3, 0, true, 0}}},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.label);
        // An exactly-sized copy, so that a read past the end leaves the block.
        std::vector<uint8_t> copy(c.bytes);
        MessageReader r = reader_make(copy.empty() ? nullptr : copy.data(), (int)copy.size());
        EXPECT_FALSE(r.short_read);
        for (size_t k = 0; k < c.steps.size(); ++k) {
            SCOPED_TRACE("read " + std::to_string(k));
            const ReadStep& step = c.steps[k];
            EXPECT_EQ(read_one(&r, step.kind), step.value);
            EXPECT_EQ(r.short_read, step.short_after);
            EXPECT_EQ(r.end - r.pos, step.remaining_after);
        }
    }
}

TEST(MessageReaderTest, NoBytesOrNoLengthReadsAsEmpty) {
    const uint8_t bytes[4] = {1, 2, 3, 4};
    struct Case {
        const char* label;
        const uint8_t* bytes;
        int length;
    };
    const Case cases[] = {
        {"no bytes", nullptr, 4},
        {"length 0", bytes, 0},
        {"negative length", bytes, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MessageReader r = reader_make(c.bytes, c.length);
        EXPECT_EQ(reader_u8(&r), 0);
        EXPECT_TRUE(r.short_read);
    }
    // The same bytes with their length do read: the cases above can fail.
    MessageReader r = reader_make(bytes, 4);
    EXPECT_EQ(reader_u32(&r), 0x04030201u);
    EXPECT_FALSE(r.short_read);
}

// ---- Client to server ---------------------------------------------------------------

struct OutgoingCase {
    const char* label;
    const char* player_name;
    void (*send)();
    int32_t channel;
    Bytes expected;
};

Bytes hello_bytes(const char* field) {
    Bytes m = {0x01, 0x03};
    for (int i = 0; i < 16; ++i) m.push_back(i < (int)strlen(field) ? (uint8_t)field[i] : 0);
    return m;
}

TEST_F(MessagesTest, OutgoingMessagesHaveTheirExactBytesAndChannel) {
    const OutgoingCase cases[] = {
        {"short name",
         "Bo",
         send_hello,
         CHANNEL_RELIABLE,
         {0x01, 0x03, 'B', 'o', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"empty name", "", send_hello, CHANNEL_RELIABLE, hello_bytes("")},
        {"15 characters fit", "ABCDEFGHIJKLMNO", send_hello, CHANNEL_RELIABLE,
         hello_bytes("ABCDEFGHIJKLMNO")},
        // The field keeps its NUL: a 16-character name loses its last character.
        {"16 characters are cut to 15", "ABCDEFGHIJKLMNOP", send_hello, CHANNEL_RELIABLE,
         hello_bytes("ABCDEFGHIJKLMNO")},
        // A character that would end past 15 bytes is left out whole.
        {"16 bytes ending in a two-byte character are cut to 14", "ABCDEFGHIJKLMN\xC3\x84", send_hello,
         CHANNEL_RELIABLE, hello_bytes("ABCDEFGHIJKLMN")},
        {"15 bytes of two-byte characters and one more",
         "a\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", send_hello, CHANNEL_RELIABLE,
         hello_bytes("a\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F")},
        {"join", "Bo", send_join, CHANNEL_RELIABLE, {0x03}},
        {"leave", "Bo", send_leave, CHANNEL_RELIABLE, {0x04}},
    };
    for (const OutgoingCase& c : cases) {
        SCOPED_TRACE(c.label);
        fake_net_reset();
        SDL_strlcpy(client.player_name, c.player_name, sizeof client.player_name);
        c.send();
        ASSERT_EQ(fake_net.attempts, 1);
        EXPECT_EQ(fake_net.sent[0].channel, c.channel);
        EXPECT_EQ(sent_bytes(0), c.expected);
    }
}

struct InputMessageCase {
    const char* label;
    uint16_t next_sequence;  // after this tick's input was stored
    uint8_t ticks_before;    // input ticks run before this one
    std::vector<PlayerInput> stored;
    Bytes expected;
};

TEST_F(MessagesTest, InputMessageCarriesTheNewestInputsNewestFirst) {
    const InputMessageCase cases[] = {
        {"first tick of the run",
         1,
         0,
         {{0, 127, -127, 0x40, 0x01}},
         {0x02, 1, 0x00, 0x00, 0x7F, 0x81, 0x40, 0x01}},
        {"third tick: three inputs",
         3,
         2,
         {{0, 1, 2, 3, 0}, {1, -1, -2, 0xFE, 1}, {2, 0, 127, 0x80, 0}},
         {0x02, 3,    0x02, 0x00, 0x00, 0x7F, 0x80, 0x00, 0x01, 0x00,
          0xFF, 0xFE, 0xFE, 0x01, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00}},
        {"just after the sequence wrapped",
         1,
         4,
         {{65533, 9, 8, 7, 0}, {65534, 0, 0, 0, 1}, {65535, 5, -5, 0x80, 1}, {0, -1, 2, 0xFF, 0}},
         {0x02, 4,    0x00, 0x00, 0xFF, 0x02, 0xFF, 0x00, 0xFF, 0xFF, 0x05, 0xFB, 0x80,
          0x01, 0xFE, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xFD, 0xFF, 0x09, 0x08, 0x07, 0x00}},
        {"sequence 300 in entry 44",
         301,
         4,
         {{297, 0, 0, 1, 0}, {298, 0, 0, 2, 0}, {299, 0, 0, 3, 0}, {300, 0, 0, 4, 0}},
         {0x02, 4,    0x2C, 0x01, 0, 0, 4, 0,    0x2B, 0x01, 0, 0, 3,
          0,    0x2A, 0x01, 0,    0, 2, 0, 0x29, 0x01, 0,    0, 1, 0}},
    };
    for (const InputMessageCase& c : cases) {
        SCOPED_TRACE(c.label);
        client = ClientState{};
        fake_net_reset();
        // Fill the history with inputs that must not be sent, then the real ones.
        for (int i = 0; i < INPUT_HISTORY_SIZE; ++i) {
            client.input_history.inputs[i] = PlayerInput{0xDEAD, 99, 99, 99, 0x80};
        }
        for (const PlayerInput& in : c.stored) {
            client.input_history.inputs[in.sequence & INPUT_HISTORY_MASK] = in;
        }
        client.input_history.next_sequence = c.next_sequence;
        client.input_history.ticks_run = c.ticks_before;
        send_input();
        ASSERT_EQ(fake_net.attempts, 1);
        EXPECT_EQ(fake_net.sent[0].channel, CHANNEL_FAST);
        EXPECT_EQ(sent_bytes(0), c.expected);
    }
}

const bool* no_keys_held(int* numkeys) {
    static const bool keys[SDL_SCANCODE_COUNT] = {};
    *numkeys = SDL_SCANCODE_COUNT;
    return keys;
}

// Through the frame loop at one input tick per frame: the first three messages
// carry 1, 2 and 3 inputs and every later one 4, across the 16-bit wrap and
// into a later match; each carries the consecutive sequences that
// reconciliation will count from.
TEST_F(MessagesTest, InputTicksSendConsecutiveSequencesAcrossTheWrap) {
    input_keyboard_state = no_keys_held;
    client.conn.state = CONN_ONLINE;
    client.play.own_slot = 3;
    const int ticks = 65536 + 10;
    int wrong = 0;
    for (int t = 0; t < ticks && wrong < 5; ++t) {
        if (t == 65536) {
            // A new match: the history runs on.
            reset_play();
            client.play.own_slot = 5;
        }
        fake_net_reset();
        client.last_input_time = client.frame.now;  // no idle kick
        frame_update(SIM_DT);
        if (fake_net.attempts != 1) {
            ADD_FAILURE() << "tick " << t << " sent " << fake_net.attempts << " messages";
            ++wrong;
            continue;
        }
        const SentMessage& m = fake_net.sent[0];
        int n = t < 3 ? t + 1 : 4;
        bool ok =
            m.channel == CHANNEL_FAST && m.length == 2 + 6 * n && m.bytes[0] == MSG_INPUT && m.bytes[1] == n;
        for (int k = 0; ok && k < n; ++k) {
            uint16_t expected = (uint16_t)(t - k);
            uint16_t got = (uint16_t)(m.bytes[2 + 6 * k] | (m.bytes[3 + 6 * k] << 8));
            ok = got == expected;
        }
        if (!ok) {
            ADD_FAILURE() << "tick " << t << ": wrong input message";
            ++wrong;
        }
    }
    EXPECT_EQ(client.input_history.next_sequence, (uint16_t)ticks);
    // No snapshot ever carried the own goat: nothing was predicted.
    EXPECT_EQ(client.stream.prediction.valid, 0);
    EXPECT_EQ(client.stream.prediction.goat.x, 0.0f);
    input_keyboard_state = SDL_GetKeyboardState;
}

// ---- Server to client: slots ------------------------------------------------------------

struct SlotCase {
    const char* label;
    uint8_t local_running;
    int32_t own_slot;
    uint8_t join_pending;
    uint8_t slot;
    // expected
    uint8_t local_running_after;
    int32_t own_slot_after;
    uint8_t join_pending_after;
    bool ring_emptied;
    bool go_banner;
    bool back_to_title;
};

TEST_F(MessagesTest, SlotMessageDecidesBetweenLocalAndServerMatch) {
    const SlotCase cases[] = {
        {"watching the local match, no slot: it gives way", 1, -1, 0, 255, 0, -1, 0, true, false, false},
        {"playing the local match, no slot: it goes on", 1, 4, 0, 255, 1, 4, 0, false, false, false},
        {"playing the local match, a slot: ignored", 1, 4, 0, 3, 1, 4, 0, false, false, false},
        {"watching the local match, a slot: ignored", 1, -1, 1, 3, 1, -1, 1, false, false, false},
        {"in the server match, no slot: back to the title", 0, 2, 0, 255, 0, -1, 0, false, false, true},
        {"join pending, no slot: still pending", 0, -1, 1, 255, 0, -1, 1, false, false, false},
        {"join pending, slot 7: playing", 0, -1, 1, 7, 0, 7, 0, false, true, false},
        {"slot 15 is the last one", 0, -1, 1, 15, 0, 15, 0, false, true, false},
        {"in the server match, moved to slot 0", 0, 2, 0, 0, 0, 0, 0, false, true, false},
        // Slots 16 to 254 name no goat of the client's tables: taken as no slot.
        {"slot 16 while in the server match", 0, 2, 0, 16, 0, -1, 0, false, false, true},
        {"slot 200 while joining", 0, -1, 1, 200, 0, -1, 1, false, false, false},
        {"slot 254 while watching the local match", 1, -1, 0, 254, 0, -1, 0, true, false, false},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.label);
        client = ClientState{};
        fake_net_reset();
        client.frame.now = 50.0;
        client.conn.state = CONN_CONNECTING;
        client.conn.time = 10.0;
        client.local_running = c.local_running;
        client.play.own_slot = c.own_slot;
        client.play.join_pending = c.join_pending;
        client.stream.snapshots.count = 5;
        client.stream.render_tick_valid = 1;
        client.stream.prediction.valid = 1;
        client.screen = SCREEN_DEMO;
        client.last_input_time = 1.0;

        deliver(slot_message(c.slot));

        EXPECT_EQ(client.conn.state, CONN_ONLINE);
        EXPECT_EQ(client.conn.time, 50.0);
        EXPECT_EQ(client.local_running, c.local_running_after);
        EXPECT_EQ(client.play.own_slot, c.own_slot_after);
        EXPECT_EQ(client.play.join_pending, c.join_pending_after);
        EXPECT_EQ(client.stream.snapshots.count, c.ring_emptied ? 0 : 5);
        EXPECT_EQ(std::string(client.banner_text), c.go_banner ? "GO!" : "");
        if (c.go_banner) {
            EXPECT_DOUBLE_EQ(client.banner_until, 50.0 + 1.2);
            EXPECT_EQ(client.last_input_time, 50.0);
        }
        // A new slot, a reset or a dropped ring all end the old prediction.
        bool prediction_ended = c.go_banner || c.back_to_title || c.ring_emptied;
        EXPECT_EQ(client.stream.prediction.valid, prediction_ended ? 0 : 1);
        EXPECT_EQ(client.screen, c.back_to_title ? SCREEN_TITLE : SCREEN_DEMO);
        EXPECT_EQ(fake_net.attempts, 0) << "a slot message is never answered";
    }
}

TEST_F(MessagesTest, OnlyTheFirstSlotMessageOfALinkMovesTheConnectionClock) {
    client.conn.state = CONN_ONLINE;
    client.conn.time = 7.0;
    deliver(slot_message(NO_SLOT));
    EXPECT_EQ(client.conn.time, 7.0);
    EXPECT_EQ(client.conn.state, CONN_ONLINE);
}

// ---- Server to client: cut short, unknown, or mid-match local ----------------------------

void fill_state_worth_keeping() {
    client.conn.state = CONN_CONNECTING;
    client.play.own_slot = 2;
    client.stream.prediction.valid = 1;
    client.stream.prediction.goat.alive = 1;
    client.stream.prediction.goat.x = 1.0f;
    for (int s = 0; s < GOAT_SLOTS; ++s) {
        SDL_snprintf(client.goat_names[s], sizeof client.goat_names[s], "Goat%d", s);
    }
    for (int k = 0; k < HIGH_SCORE_ENTRIES; ++k) {
        SDL_snprintf(client.high_scores.entries[k].name, HIGH_SCORE_NAME_SIZE, "Best%d", k);
        client.high_scores.entries[k].score = 50 - k;
    }
    client.high_scores.count = HIGH_SCORE_ENTRIES;
}

struct ServerMessageCase {
    const char* label;
    Bytes message;
};

std::vector<ServerMessageCase> complete_server_messages() {
    return {
        {"slot", slot_message(4)},
        {"snapshot", snapshot_message(77, 0, 2, 1.5f, 2.5f)},
        {"event", event_message(EVENT_AWARD, 5, AWARD_FLING_SPEED, 37, 1.0f, 2.0f)},
        {"names", names_message(2, {{1, "Alpha"}, {9, "Bravo"}})},
        {"high scores", high_scores_message(2, {{"Alpha", 12}, {"Bravo", 9}})},
    };
}

TEST_F(MessagesTest, EveryCutOfEveryServerMessageLeavesTheClientUntouched) {
    for (const ServerMessageCase& c : complete_server_messages()) {
        // The high-score type byte alone is a whole message of its own: an
        // empty table (checked with the other high-score cases).
        size_t shortest = c.message[0] == MSG_HIGH_SCORES ? 2 : 1;
        for (size_t length = shortest; length < c.message.size(); ++length) {
            SCOPED_TRACE(std::string(c.label) + " cut to " + std::to_string(length));
            client = ClientState{};
            fake_net_reset();
            fill_state_worth_keeping();
            save_state();
            // Read from an exactly-sized copy, so that reading past the cut would
            // leave the block.
            std::vector<uint8_t> cut(c.message.begin(), c.message.begin() + (long)length);
            handle_message(cut.data(), (int)cut.size());
            EXPECT_TRUE(state_unchanged());
            EXPECT_EQ(fake_net.attempts, 0);
        }
        // The whole message does change the record: the check above can fail.
        SCOPED_TRACE(std::string(c.label) + " complete");
        client = ClientState{};
        fill_state_worth_keeping();
        save_state();
        deliver(c.message);
        EXPECT_FALSE(state_unchanged());
    }
}

// Bytes after the last field a message uses change nothing: each complete
// message does to the record exactly what it does with a tail appended.
TEST_F(MessagesTest, BytesAfterTheLastFieldAreIgnored) {
    alignas(ClientState) static unsigned char without_tail[sizeof(ClientState)];
    for (const ServerMessageCase& c : complete_server_messages()) {
        SCOPED_TRACE(c.label);
        client = ClientState{};
        fill_state_worth_keeping();
        SDL_srand(7);  // the same particle scatter in both runs
        deliver(c.message);
        memcpy(without_tail, (const void*)&client, sizeof(ClientState));

        client = ClientState{};
        fill_state_worth_keeping();
        save_state();
        Bytes tailed = c.message;
        tailed.insert(tailed.end(), {0x13, 0xFF, 0x00, 0x7F});
        SDL_srand(7);
        deliver(tailed);
        EXPECT_FALSE(state_unchanged()) << "the message itself was taken";
        EXPECT_EQ(memcmp(without_tail, (const void*)&client, sizeof(ClientState)), 0);
    }
}

TEST_F(MessagesTest, MessagesThatAreNoServerMessageAreIgnored) {
    const uint8_t types[] = {0x00, MSG_HELLO, MSG_INPUT, MSG_JOIN, MSG_LEAVE, 0x3F, 0x45, 0x80, 0xFF};
    for (uint8_t type : types) {
        SCOPED_TRACE((int)type);
        client = ClientState{};
        fill_state_worth_keeping();
        save_state();
        Bytes m = {type, 3, 1, 'A', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        deliver(m);
        EXPECT_TRUE(state_unchanged());
    }
    client = ClientState{};
    fill_state_worth_keeping();
    save_state();
    const uint8_t slot[2] = {MSG_SLOT, 1};
    handle_message(slot, 0);
    handle_message(slot, -1);
    handle_message(nullptr, 2);
    EXPECT_TRUE(state_unchanged());
}

TEST_F(MessagesTest, WhileALocalMatchRunsOnlyHighScoresAndNoSlotAreTaken) {
    const ServerMessageCase ignored[] = {
        {"snapshot", snapshot_message(77, 0, 2, 1.5f, 2.5f)},
        {"event", event_message(EVENT_BUMP, 1, 2, 20, 1.0f, 2.0f)},
        {"names", names_message(1, {{1, "Alpha"}})},
    };
    for (const ServerMessageCase& c : ignored) {
        SCOPED_TRACE(c.label);
        client = ClientState{};
        fill_state_worth_keeping();
        client.conn.state = CONN_ONLINE;
        client.local_running = 1;
        save_state();
        deliver(c.message);
        EXPECT_TRUE(state_unchanged());
    }
    client = ClientState{};
    client.local_running = 1;
    deliver(high_scores_message(1, {{"Server", 40}}));
    EXPECT_EQ(client.high_scores.count, 1);
    EXPECT_STREQ(client.high_scores.entries[0].name, "Server");
    EXPECT_EQ(client.high_scores.entries[0].score, 40);
}

// Random bytes under every server type, in every mode the client can be in:
// nothing may index past a table (the sanitizer builds watch the memory), and
// the values that other modules index with or draw from stay in range.
TEST_F(MessagesTest, RandomMessagesKeepEveryTableInRange) {
    uint32_t state = 0x9E3779B9u;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    const uint8_t types[] = {MSG_SLOT, MSG_SNAPSHOT, MSG_EVENT, MSG_NAMES, MSG_HIGH_SCORES, 0x45};
    uint8_t bytes[1 + 28 + 66 * 3];
    int taken[sizeof types] = {};
    for (int round = 0; round < 6000; ++round) {
        client = ClientState{};
        client.frame.now = 100.0;
        client.conn.state = (int32_t)(next() % 3);
        client.local_running = (uint8_t)(next() % 4 == 0);
        client.play.own_slot = (int32_t)(next() % 17) - 1;
        client.play.join_pending = (uint8_t)(next() & 1);
        client.input_history.next_sequence = (uint16_t)next();
        if (next() & 1) {
            Snapshot snap = {};
            snap.tick = 50;
            snap.cheese_radius = 11.0f;
            snapshot_ring_store(&client.stream.snapshots, &snap);
            client.stream.prediction.valid = 1;
            client.stream.prediction.goat.alive = 1;
        }
        save_state();

        size_t t = next() % sizeof types;
        size_t length = 1 + next() % (sizeof bytes - 1);
        bytes[0] = types[t];
        for (size_t i = 1; i < length; ++i) bytes[i] = (uint8_t)next();
        if (types[t] == MSG_SNAPSHOT && length >= 29 && (round & 1)) {
            // A goat count that fits, records for the own slot, and an
            // acknowledgement close to the newest input, so that most snapshots
            // are decoded whole and reconcile a few inputs.
            bytes[28] = (uint8_t)((length - 29) / 66);
            for (int k = 0; k < bytes[28]; ++k) {
                if (next() & 1) bytes[29 + 66 * k] = (uint8_t)client.play.own_slot;
            }
            uint16_t ack = (uint16_t)(client.input_history.next_sequence - 1 - next() % 8);
            bytes[5] = (uint8_t)(ack & 0xFF);
            bytes[6] = (uint8_t)(ack >> 8);
        }
        if (types[t] == MSG_EVENT && length >= 2 && (round & 1)) {
            bytes[1] = (uint8_t)(1 + next() % 13);  // a kind the presentation knows
        }
        if (types[t] == MSG_NAMES && length >= 2 && (round & 1)) {
            bytes[1] = (uint8_t)((length - 2) / 17);
        }
        if (types[t] == MSG_HIGH_SCORES && length >= 2 && (round & 1)) {
            bytes[1] = (uint8_t)((length - 2) / 18 + next() % 3);
        }
        // An exactly-sized copy, so that a read past the end leaves the block.
        std::vector<uint8_t> message(bytes, bytes + length);
        handle_message(message.data(), (int)message.size());
        if (!state_unchanged()) taken[t] += 1;

        ASSERT_GE(client.play.own_slot, -1);
        ASSERT_LT(client.play.own_slot, GOAT_SLOTS);
        ASSERT_GE(client.high_scores.count, 0);
        ASSERT_LE(client.high_scores.count, HIGH_SCORE_ENTRIES);
        for (int k = 0; k < HIGH_SCORE_ENTRIES; ++k) {
            ASSERT_EQ(client.high_scores.entries[k].name[WIRE_NAME_SIZE], '\0');
            ASSERT_GE(client.high_scores.entries[k].score, -32768);
            ASSERT_LE(client.high_scores.entries[k].score, 32767);
        }
        for (int s = 0; s < GOAT_SLOTS; ++s) ASSERT_EQ(client.goat_names[s][WIRE_NAME_SIZE], '\0');
        // The offset starts at zero and only a reconciliation moves it.
        ASSERT_TRUE(fabsf(client.correction_offset.x) + fabsf(client.correction_offset.y) <=
                    MAX_CORRECTION_OFFSET);
        for (const Particle& p : client.particles) {
            if (p.life > 0.0f) {
                ASSERT_TRUE(isfinite(p.x) && isfinite(p.y));
            }
        }
    }
    // Every server type was taken often enough for the checks to mean something;
    // the unknown type never.
    for (size_t t = 0; t + 1 < sizeof types; ++t) {
        EXPECT_GT(taken[t], 100) << "type " << (int)types[t];
    }
    EXPECT_EQ(taken[sizeof types - 1], 0);
}

// ---- Server to client: events --------------------------------------------------------

TEST_F(MessagesTest, EventFieldsReachThePresentation) {
    client.play.own_slot = -1;
    deliver(event_message(EVENT_AWARD, 5, AWARD_FLING_SPEED, 37, 0.0f, 0.0f));
    EXPECT_EQ(client.award_goat[AWARD_FLING_SPEED], 5);
    EXPECT_EQ(client.award_value[AWARD_FLING_SPEED], 37);

    // A bump in the player's match bursts at the event's position; a trailing
    // byte is ignored.
    client.play.own_slot = 4;
    Bytes bump = event_message(EVENT_BUMP, 1, 2, 20, 2.5f, -4.0f);
    bump.push_back(0xEE);
    deliver(bump);
    EXPECT_EQ(client.particles[0].x, 2.5f);
    EXPECT_EQ(client.particles[0].y, -4.0f);
    EXPECT_GT(client.particles[0].life, 0.0f);
}

TEST_F(MessagesTest, EventPositionThatIsNotANumberDrawsNoNonsense) {
    client.play.own_slot = 4;
    deliver(event_message(EVENT_BUMP, 1, 2, 20, NAN, INFINITY));
    ASSERT_GT(client.particles[0].life, 0.0f);
    EXPECT_TRUE(isfinite(client.particles[0].x));
    EXPECT_TRUE(isfinite(client.particles[0].y));
}

// ---- Server to client: names -------------------------------------------------------------

TEST_F(MessagesTest, NamesFillTheirSlotsAndKeepTheOthers) {
    fill_state_worth_keeping();
    // Pre-fill slot 3 with no NUL anywhere, so that the terminator must be written.
    memset(client.goat_names[3], 'X', sizeof client.goat_names[3]);
    Bytes m = names_message(4, {{0x13, "ABCDEFGHIJKLMNOP"},  // slot 3, 16 characters
                                {0xFF, "Last"},              // slot 15
                                {0, "Al"},
                                {7, ""}});
    // Garbage after the NUL of "Al" stays out of the name.
    m[2 + 17 * 2 + 1 + 3] = 'z';
    m.push_back(0x55);  // a byte after the last record
    deliver(m);
    EXPECT_STREQ(client.goat_names[3], "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(client.goat_names[3][16], '\0');
    EXPECT_STREQ(client.goat_names[15], "Last");
    EXPECT_STREQ(client.goat_names[0], "Al");
    EXPECT_STREQ(client.goat_names[7], "");
    EXPECT_STREQ(client.goat_names[1], "Goat1");
    EXPECT_STREQ(client.goat_names[14], "Goat14");
}

TEST_F(MessagesTest, NamesWithoutRecordsChangeNothing) {
    fill_state_worth_keeping();
    save_state();
    deliver(names_message(0, {}));
    EXPECT_TRUE(state_unchanged());
}

// ---- Server to client: high scores --------------------------------------------------------

TEST_F(MessagesTest, HighScoresReplaceTheTable) {
    struct Case {
        const char* label;
        uint8_t n;
        std::vector<ScoreRecord> records;
        int expected_count;
        bool type_byte_only = false;
    };
    // The table is full before each case, so an empty one shows too.
    const Case cases[] = {
        {"three records", 3, {{"Ann", 30}, {"Bob", -2}, {"ABCDEFGHIJKLMNOP", 32767}}, 3},
        {"nine announced, five sent", 9, {{"A", 5}, {"B", 4}, {"C", 3}, {"D", 2}, {"E", -32768}}, 5},
        {"nine sent, five used",
         9,
         {{"A", 5}, {"B", 4}, {"C", 3}, {"D", 2}, {"E", 1}, {"F", 0}, {"G", 0}, {"H", 0}, {"I", 0}},
         5},
        {"none", 0, {}, 0},
        {"the type byte alone", 0, {}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        client = ClientState{};
        fill_state_worth_keeping();
        ASSERT_EQ(client.high_scores.count, HIGH_SCORE_ENTRIES);
        Bytes m = high_scores_message(c.n, c.records);
        if (c.type_byte_only) m.resize(1);
        deliver(m);
        ASSERT_EQ(client.high_scores.count, c.expected_count);
        for (int k = 0; k < c.expected_count; ++k) {
            EXPECT_STREQ(client.high_scores.entries[k].name, c.records[k].name);
            EXPECT_EQ(client.high_scores.entries[k].score, (int32_t)c.records[k].score);
        }
        // Entries past the count hold nothing from before: replaced, not merged.
        for (int k = c.expected_count; k < HIGH_SCORE_ENTRIES; ++k) {
            EXPECT_STREQ(client.high_scores.entries[k].name, "");
        }
    }
}

// ---- Server to client: snapshots ---------------------------------------------------------

TEST_F(MessagesTest, SnapshotReachesTheRingAndTheOwnGoat) {
    client.conn.state = CONN_ONLINE;
    client.play.own_slot = 2;
    client.input_history.next_sequence = 10;
    deliver(snapshot_message(77, 9, 2, 1.5f, 2.5f));
    ASSERT_EQ(client.stream.snapshots.count, 1);
    EXPECT_EQ(snapshot_ring_newest(&client.stream.snapshots)->tick, 77u);
    EXPECT_EQ(client.stream.prediction.valid, 1);
    EXPECT_EQ(client.stream.prediction.goat.x, 1.5f);
    EXPECT_EQ(client.stream.prediction.goat.y, 2.5f);
}

}  // namespace

// ---- Frame loop: link events -------------------------------------------------------------

namespace {

// What one frame does with the link events that the network hands it, in
// each state the client can be in when they come.
struct LinkEvent {
    int32_t kind;
    Bytes message;  // NET_EVENT_MESSAGE only
};

struct LinkEventCase {
    const char* label;
    void (*arrange)();  // the client's state before the frame
    std::vector<LinkEvent> events;
    void (*check)();
};

const LinkEvent LINK_UP = {NET_EVENT_CONNECTED, {}};
const LinkEvent LINK_LOST = {NET_EVENT_DISCONNECTED, {}};

const double LINK_T = 500.0;  // the frame's clock

void arrange_join_pending() {
    client.conn.state = CONN_ONLINE;
    client.play.join_pending = 1;
    client.screen = SCREEN_DEMO;
}

void arrange_local_match_played() {
    client.conn.state = CONN_ONLINE;
    start_local_match(frame_clock_seed());
    client.play.own_slot = offline_add_human("Tester");
    client.hook_suppress = 1;
}

void arrange_server_match() {
    client.conn.state = CONN_ONLINE;
    client.play.own_slot = 2;
    client.screen = SCREEN_DEMO;
}

// In the server's match with a prediction from tick 40 that has moved on
// since: inputs 10 to 12 were made after the acknowledged 9.
void arrange_predicting() {
    arrange_server_match();
    Bytes first = snapshot_message(40, 9, 2, 1.0f, 1.0f);
    deliver(first);
    client.input_history.next_sequence = 13;
    for (uint16_t s = 10; s < 13; ++s) {
        PlayerInput in = {};
        in.sequence = s;
        in.move_x = 127;
        client.input_history.inputs[s] = in;
    }
    client.stream.prediction.goat.x = 1.3f;
}

void check_back_on_the_title_with_a_lost_link_banner() {
    EXPECT_EQ(client.conn.state, CONN_OFFLINE);
    EXPECT_EQ(client.conn.time, LINK_T);
    EXPECT_EQ(client.play.own_slot, -1);
    EXPECT_EQ(client.play.join_pending, 0);
    EXPECT_EQ(client.stream.prediction.valid, 0);
    EXPECT_EQ(client.screen, SCREEN_TITLE);
    EXPECT_STREQ(client.banner_text, "Connection lost");
    EXPECT_EQ(fake_net.attempts, 0) << "nothing is sent on a lost link";
}

const std::vector<LinkEventCase>& link_event_cases() {
    static const std::vector<LinkEventCase> cases = {
        {"link up: the client says hello",
         [] {},
         {LINK_UP},
         [] {
             ASSERT_EQ(fake_net.count, 1);
             EXPECT_EQ(fake_net.sent[0].bytes[0], MSG_HELLO);
             EXPECT_EQ(fake_net.sent[0].channel, CHANNEL_RELIABLE);
             EXPECT_EQ(client.conn.state, CONN_CONNECTING) << "only a slot message makes it online";
         }},
        {"lost while a join is pending",
         arrange_join_pending,
         {LINK_LOST},
         check_back_on_the_title_with_a_lost_link_banner},
        {"lost in the server's match",
         arrange_server_match,
         {LINK_LOST},
         check_back_on_the_title_with_a_lost_link_banner},
        {"lost while watching",
         [] { client.conn.state = CONN_ONLINE; },
         {LINK_LOST},
         [] {
             EXPECT_EQ(client.conn.state, CONN_OFFLINE);
             EXPECT_EQ(client.conn.time, LINK_T);
             EXPECT_EQ(client.banner_text[0], '\0');
         }},
        {"lost while the player plays the local match",
         arrange_local_match_played,
         {LINK_LOST},
         [] {
             EXPECT_EQ(client.conn.state, CONN_OFFLINE);
             EXPECT_EQ(client.conn.time, LINK_T);
             EXPECT_EQ(client.local_running, 1);
             EXPECT_GE(client.play.own_slot, 0);
             EXPECT_EQ(client.banner_text[0], '\0') << "nothing visible changes";
             EXPECT_EQ(fake_net.attempts, 0);
         }},
        {"a snapshot repeating the stored tick still reconciles",
         arrange_predicting,
         {{NET_EVENT_MESSAGE, snapshot_message(40, 10, 2, 2.0f, 1.0f)}},
         [] {
             EXPECT_EQ(client.stream.snapshots.count, 1) << "a repeat is not stored";
             EXPECT_EQ(snapshot_ring_newest(&client.stream.snapshots)->slots[2].x, 1.0f);
             // Reset to the server's copy, then inputs 11 and 12 replayed.
             Goat expected = {};
             expected.active = 1;
             expected.alive = 1;
             expected.slot = 2;
             expected.x = 2.0f;
             expected.y = 1.0f;
             expected.yanked_by = NO_SLOT;
             expected.rope_length = 1.4f;
             CheeseState cheese = {11.0f, 0};
             for (uint16_t s = 11; s < 13; ++s) {
                 goat_step(&expected, &client.input_history.inputs[s], &cheese);
             }
             EXPECT_EQ(client.stream.prediction.goat.x, expected.x);
             EXPECT_EQ(client.stream.prediction.goat.y, expected.y);
             EXPECT_EQ(client.corrections, 1);
             EXPECT_EQ(client.play.own_slot, 2);
         }},
    };
    return cases;
}

}  // namespace

TEST_F(MessagesTest, FrameLoopTakesEachLinkEventAsItsStateAsks) {
    for (const LinkEventCase& c : link_event_cases()) {
        SCOPED_TRACE(c.label);
        client = ClientState{};
        fake_net_reset();
        client.conn.state = CONN_CONNECTING;
        client.start_time = client.frame.prev_time = client.frame.now = client.conn.time = LINK_T - 0.02;
        client.screen_time = client.last_input_time = LINK_T - 0.02;
        c.arrange();
        fake_net_reset();
        for (const LinkEvent& e : c.events) {
            ASSERT_TRUE(fake_net_queue(e.kind, CHANNEL_FAST, e.message.data(), (int32_t)e.message.size()));
        }
        // A frame too short for an input tick, so that only the events act.
        frame_update(frame_begin(LINK_T));
        EXPECT_EQ(fake_net.events_polled, fake_net.events_queued);
        c.check();
    }
}
