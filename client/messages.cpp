// Game messages: what the client sends to the game server and how it reads
// what the server sends back. The first byte of every message is its type;
// multi-byte fields are little-endian. Every server message is read through a
// MessageReader, so a short message reads as zeros and never past its end.
#include <string.h>

#include "client/client.h"

static const uint8_t HELLO_VERSION = 3;
static const int INPUT_WIRE_SIZE = 6;
static const int INPUT_MESSAGE_SIZE = 2 + INPUT_WIRE_SIZE * INPUT_MESSAGE_MAX;
static const double GO_BANNER_SECONDS = 1.2;

static_assert(PLAYER_NAME_SIZE == WIRE_NAME_SIZE + 1, "a name table entry is a wire name and its NUL");
static_assert(HIGH_SCORE_NAME_SIZE > WIRE_NAME_SIZE, "a high-score name holds a wire name and its NUL");

// ---- Client to server ------------------------------------------------------------

// MSG_HELLO, 18 bytes on the reliable channel:
//   [0] 0x01  [1] 0x03  [2..17] player name: at most 15 bytes of whole
//   UTF-8 characters, then zeros to the end of the field (so it always holds
//   a NUL).
void send_hello() {
    uint8_t message[HELLO_LENGTH] = {};
    message[0] = MSG_HELLO;
    message[1] = HELLO_VERSION;
    char name[WIRE_NAME_SIZE];
    copy_name(name, sizeof name, client.player_name);
    memcpy(message + 2, name, strlen(name));
    net_send(CHANNEL_RELIABLE, message, HELLO_LENGTH);
}

// MSG_JOIN: the single byte 0x03 on the reliable channel.
void send_join() {
    const uint8_t message[1] = {MSG_JOIN};
    net_send(CHANNEL_RELIABLE, message, 1);
}

// MSG_LEAVE: the single byte 0x04 on the reliable channel.
void send_leave() {
    const uint8_t message[1] = {MSG_LEAVE};
    net_send(CHANNEL_RELIABLE, message, 1);
}

// One PlayerInput as it travels, 6 bytes:
//   [0..1] u16 sequence  [2] i8 move x  [3] i8 move y  [4] u8 aim  [5] u8 buttons
static void put_input(uint8_t* at, const PlayerInput* input) {
    at[0] = (uint8_t)(input->sequence & 0xFF);
    at[1] = (uint8_t)(input->sequence >> 8);
    at[2] = (uint8_t)input->move_x;
    at[3] = (uint8_t)input->move_y;
    at[4] = input->aim;
    at[5] = input->buttons;
}

// MSG_INPUT, 2 + 6n bytes on the fast channel:
//   [0] 0x02  [1] n  then n inputs, newest first: the input of this tick,
//   then the ones made 1, 2 and 3 ticks before. n is 4 once four ticks have
//   run since start-up; repeating the older inputs lets the server fill in
//   any that the unreliable channel lost.
void send_input() {
    InputHistory* history = &client.input_history;
    if (history->ticks_run < INPUT_MESSAGE_MAX) history->ticks_run += 1;
    int count = history->ticks_run;

    uint8_t message[INPUT_MESSAGE_SIZE];
    message[0] = MSG_INPUT;
    message[1] = (uint8_t)count;
    uint16_t newest = (uint16_t)(history->next_sequence - 1);
    for (int k = 0; k < count; ++k) {
        uint16_t sequence = (uint16_t)(newest - k);
        const PlayerInput* input = &history->inputs[sequence & INPUT_HISTORY_MASK];
        put_input(message + 2 + INPUT_WIRE_SIZE * k, input);
    }
    net_send(CHANNEL_FAST, message, 2 + INPUT_WIRE_SIZE * count);
}

// ---- Server to client ------------------------------------------------------------

// MSG_SLOT, 2 bytes: [0] 0x40  [1] u8 the player's slot, or NO_SLOT.
// The first one of a link makes the client online.
static void handle_slot(MessageReader* r) {
    uint8_t slot = reader_u8(r);
    // A message without its slot byte would otherwise read as slot 0 and put
    // the player into a goat the server never gave it.
    if (r->short_read) return;
    if (client.conn.state != CONN_ONLINE) {
        set_connection(CONN_ONLINE);
    }
    // A slot beyond the goat tables names no goat the client can show: it is
    // taken as "not in the match" and never reaches own_slot.
    bool in_match = slot < GOAT_SLOTS;

    if (!in_match) {
        if (client.local_running) {
            // Only a watched local match gives way to the server's; one the
            // player is playing goes on.
            if (client.play.own_slot < 0) {
                client.local_running = 0;
                reset_snapshots();
            }
        } else if (client.play.own_slot >= 0) {
            reset_play();
        }
        return;
    }
    if (client.local_running) return;
    client.play.own_slot = slot;
    client.last_input_time = client.frame.now;
    client.play.join_pending = 0;
    renew(&client.stream.prediction);
    show_banner("GO!", GO_BANNER_SECONDS);
}

// MSG_EVENT, 13 bytes: [0] 0x42  [1] u8 kind  [2] u8 a  [3] u8 b  [4] u8 value
//   [5..8] f32 x  [9..12] f32 y. A short one is dropped whole.
static void handle_event(MessageReader* r) {
    GameEvent event;
    event.kind = reader_u8(r);
    event.a = reader_u8(r);
    event.b = reader_u8(r);
    event.value = reader_u8(r);
    event.x = reader_f32(r);
    event.y = reader_f32(r);
    if (r->short_read || client.local_running) return;
    present_event(&event);
}

// MSG_NAMES, 2 + 17n bytes: [0] 0x43  [1] u8 n  then n records of
//   u8 slot (low 4 bits used) and 16 name bytes, NUL-padded, with no NUL
//   when the name fills all 16.
// The records are read into a copy of the table, which replaces the table
// only when every record was there: a message cut short would otherwise
// blank the names of slot 0 with its missing records.
static void handle_names(MessageReader* r) {
    if (client.local_running) return;
    uint8_t count = reader_u8(r);
    if (r->short_read) return;
    char names[GOAT_SLOTS][PLAYER_NAME_SIZE];
    memcpy(names, client.goat_names, sizeof names);
    for (int k = 0; k < count && !r->short_read; ++k) {
        uint8_t slot = reader_u8(r) & (GOAT_SLOTS - 1);
        reader_bytes(r, names[slot], WIRE_NAME_SIZE);
        names[slot][WIRE_NAME_SIZE] = '\0';
    }
    if (r->short_read) return;
    memcpy(client.goat_names, names, sizeof names);
}

// MSG_HIGH_SCORES, 2 + 18n bytes: [0] 0x44  [1] u8 n  then n records of
//   16 name bytes (as in MSG_NAMES) and an i16 score. Only the first 5
//   records are used, so only they need to be there. The new table replaces
//   the old one whole, and only when those records were all there; the type
//   byte alone counts as no records and empties the table.
// Read also while a local match runs: the title shows the server's table.
static void handle_high_scores(MessageReader* r) {
    int count = reader_u8(r);
    if (r->short_read) {
        client.high_scores = HighScoreTable{};
        return;
    }
    if (count > HIGH_SCORE_ENTRIES) count = HIGH_SCORE_ENTRIES;
    HighScoreTable table = {};
    for (int k = 0; k < count; ++k) {
        HighScoreEntry* entry = &table.entries[k];
        reader_bytes(r, entry->name, WIRE_NAME_SIZE);
        entry->name[WIRE_NAME_SIZE] = '\0';
        entry->score = reader_i16(r);
    }
    if (r->short_read) return;
    table.count = count;
    client.high_scores = table;
}

void handle_message(const uint8_t* bytes, int length) {
    if (bytes == nullptr || length <= 0) return;
    MessageReader reader = reader_make(bytes + 1, length - 1);
    switch (bytes[0]) {
    case MSG_SLOT: handle_slot(&reader); break;
    case MSG_SNAPSHOT: apply_snapshot(&reader); break;
    case MSG_EVENT: handle_event(&reader); break;
    case MSG_NAMES: handle_names(&reader); break;
    case MSG_HIGH_SCORES: handle_high_scores(&reader); break;
    default: break;  // not a server message: ignored without a word
    }
}
