// WebSocket frame headers and whole-frame reception with reassembly, on
// both the server side (masked frames expected) and the client side.
#include "fuzz_common.h"
#include "ws_codec.h"

#include <cstring>
#include <vector>

static void receive_all(bool expect_masked, const uint8_t* data, size_t size) {
    std::vector<uint8_t> buffer(data, data + size);
    WsReceiver receiver{};
    receiver.expect_masked = expect_masked;
    size_t offset = 0;
    while (offset < buffer.size()) {
        WsReceived received{};
        size_t used = ws_receive(&receiver, buffer.data() + offset, buffer.size() - offset, &received);
        if (used == 0) {
            break;
        }
        FUZZ_REQUIRE(used <= buffer.size() - offset);
        if (received.data != nullptr && received.size > 0) {
            // Touch every byte reported, so ASan checks the span.
            volatile uint8_t sum = 0;
            for (size_t i = 0; i < received.size; i++) {
                sum = uint8_t(sum + received.data[i]);
            }
            (void)sum;
        }
        FUZZ_REQUIRE(received.size <= WS_MAX_MESSAGE);
        offset += used;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init_logging();
    WsFrameHeader header;
    uint16_t close_code = 0;
    if (ws_parse_frame_header(data, size, &header, &close_code) == WS_PARSE_DONE) {
        FUZZ_REQUIRE(header.header_size <= WS_MAX_FRAME_HEADER && header.header_size <= size);
    }
    receive_all(true, data, size);
    receive_all(false, data, size);
    if (size > 0) {
        ws_valid_utf8(data, size);
    }
    return 0;
}
