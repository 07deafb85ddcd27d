// DCEP decoding; an OPEN that decodes must encode back to the same bytes
// (up to any trailing ones) and decode to the same fields. Then the bytes
// go through a channel table as a control message on each parity, whose
// answers (an ACK or a reset) must match what the decoder said.
#include "dcep.h"
#include "fuzz_common.h"

#include <cstring>

namespace {

struct Counts {
    size_t sends;
    size_t resets;
    size_t opens;
};

int count_send(void* owner, const DcepOutgoing*, const uint8_t*, size_t) {
    static_cast<Counts*>(owner)->sends += 1;
    return 0;
}

int count_reset(void* owner, uint16_t) {
    static_cast<Counts*>(owner)->resets += 1;
    return 0;
}

void count_open(void* owner, int) { static_cast<Counts*>(owner)->opens += 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init_logging();
    DcepMessage message;
    int decoded = dcep_decode(data, size, &message);
    if (decoded == DCEP_OK && message.type == DCEP_MESSAGE_OPEN) {
        FUZZ_REQUIRE(message.label_length <= DCEP_MAX_LABEL);
        FUZZ_REQUIRE(message.protocol_length <= DCEP_MAX_PROTOCOL);
        static uint8_t out[DCEP_MAX_OPEN_SIZE];
        size_t out_size = 0;
        FUZZ_REQUIRE(dcep_encode(&message, out, sizeof out, &out_size) == DCEP_OK);
        FUZZ_REQUIRE(out_size <= size && memcmp(out, data, out_size) == 0);
        DcepMessage again;
        FUZZ_REQUIRE(dcep_decode(out, out_size, &again) == DCEP_OK);
        FUZZ_REQUIRE(again.channel_type == message.channel_type &&
                     again.reliability_parameter == message.reliability_parameter &&
                     again.label_length == message.label_length &&
                     again.protocol_length == message.protocol_length);
    }

    static DcepTable table;
    Counts counts{};
    table.owner = &counts;
    table.send = count_send;
    table.reset_stream = count_reset;
    table.on_open = count_open;
    table.on_message = nullptr;
    table.on_closed = nullptr;
    dcep_init(&table);
    dcep_set_role(&table, DCEP_ROLE_DTLS_CLIENT);
    dcep_on_connected(&table);
    // Stream 1 has the remote's parity, stream 2 ours.
    dcep_on_message(&table, 1, DCEP_PPID_CONTROL, data, size);
    dcep_on_message(&table, 2, DCEP_PPID_CONTROL, data, size);
    bool open = decoded == DCEP_OK && message.type == DCEP_MESSAGE_OPEN;
    FUZZ_REQUIRE(counts.opens == (open ? 1u : 0u));
    FUZZ_REQUIRE(counts.sends == counts.opens);
    dcep_on_message(&table, 1, DCEP_PPID_BINARY, data, size);
    dcep_on_stream_reset(&table, 1);
    dcep_destroy(&table);
    return 0;
}
