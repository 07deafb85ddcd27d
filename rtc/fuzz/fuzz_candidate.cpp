// Candidate line parsing; a usable host candidate must write and parse back
// to the same record (only host candidates are ever written).
#include "candidate.h"
#include "fuzz_common.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init_logging();
    Candidate candidate;
    // Fuzz bytes carry no terminating zero, so the parser gets the explicit size; rejected inputs
    // end the run unchecked.
    if (candidate_parse(reinterpret_cast<const char*>(data), size, &candidate) != CANDIDATE_OK) {
        return 0;
    }
    char line[CANDIDATE_MAX_WRITTEN];
    int length = candidate_write(&candidate, line, sizeof line);
    if (candidate.type != CANDIDATE_TYPE_HOST) {
        // A parsed non-host record must make the writer return a negative length.
        FUZZ_REQUIRE(length < 0);
        return 0;
    }
    FUZZ_REQUIRE(length > 0);
    Candidate again;
    // The written line must parse again through the same sized entry point.
    FUZZ_REQUIRE(candidate_parse(line, size_t(length), &again) == CANDIDATE_OK);
    FUZZ_REQUIRE(strcmp(again.foundation, candidate.foundation) == 0);
    FUZZ_REQUIRE(strcmp(again.address, candidate.address) == 0);
    // Raw ip bytes are compared too, catching an address text that parses to a different binary
    // address.
    FUZZ_REQUIRE(memcmp(again.ip, candidate.ip, sizeof candidate.ip) == 0);
    FUZZ_REQUIRE(again.component == candidate.component && again.priority == candidate.priority &&
                 again.type == candidate.type && again.address_kind == candidate.address_kind &&
                 again.port == candidate.port);
    return 0;
}
