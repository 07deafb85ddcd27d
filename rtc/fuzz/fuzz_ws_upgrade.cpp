// The HTTP upgrade request and response parsers, and the URL parser.
#include "fuzz_common.h"
#include "ws_codec.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init_logging();
    WsUpgradeRequest request;
    if (ws_parse_upgrade_request(data, size, &request) == WS_PARSE_DONE) {
        FUZZ_REQUIRE(request.length <= size);
    }
    WsUpgradeResponse response;
    if (ws_parse_upgrade_response(data, size, &response) == WS_PARSE_DONE) {
        FUZZ_REQUIRE(response.length <= size);
    }
    // The URL parser takes a C string: cut at the first NUL.
    std::vector<char> url(data, data + size);
    url.push_back('\0');
    WsUrl parsed;
    ws_parse_url(url.data(), &parsed);
    return 0;
}
