// SDP parsing; a description that parses and can be written back as our
// answer (with its host candidates, the only kind we write) must parse
// again to the same values.
#include "fuzz_common.h"
#include "sdp.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init_logging();
    static SdpDescription parsed;
    if (sdp_parse(reinterpret_cast<const char*>(data), size, &parsed) != SDP_OK) {
        return 0;
    }
    parsed.setup = SDP_SETUP_ACTIVE;
    size_t hosts = 0;
    for (size_t i = 0; i < parsed.candidate_count; i++) {
        if (parsed.candidates[i].type == CANDIDATE_TYPE_HOST) {
            parsed.candidates[hosts++] = parsed.candidates[i];
        }
    }
    parsed.candidate_count = hosts;
    static char text[SDP_MAX_SIZE];
    size_t text_size = 0;
    if (sdp_write(&parsed, 42, text, sizeof text, &text_size) != SDP_OK) {
        // Only a description without a mid can't be answered as it stands.
        FUZZ_REQUIRE(parsed.mid[0] == '\0');
        return 0;
    }
    static SdpDescription again;
    FUZZ_REQUIRE(sdp_parse(text, text_size, &again) == SDP_OK);
    FUZZ_REQUIRE(strcmp(again.mid, parsed.mid) == 0);
    FUZZ_REQUIRE(strcmp(again.ice_ufrag, parsed.ice_ufrag) == 0);
    FUZZ_REQUIRE(strcmp(again.ice_pwd, parsed.ice_pwd) == 0);
    FUZZ_REQUIRE(memcmp(&again.fingerprint, &parsed.fingerprint, sizeof parsed.fingerprint) == 0);
    FUZZ_REQUIRE(again.sctp_port == parsed.sctp_port);
    FUZZ_REQUIRE(again.max_message_size == parsed.max_message_size);
    FUZZ_REQUIRE(again.candidate_count == parsed.candidate_count);
    FUZZ_REQUIRE(again.end_of_candidates == parsed.end_of_candidates);
    return 0;
}
