// What a data-channel table hands up to its owner in the tests: the messages
// of its channels and the channels that closed, each in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct DcepDeliveries {
    struct Message {
        int channel;
        bool binary;
        std::vector<uint8_t> data;
    };
    std::vector<Message> messages;
    std::vector<int> closed;

    void note_message(int channel, bool binary, const uint8_t* data, size_t size) {
        messages.push_back({channel, binary, std::vector<uint8_t>(data, data + size)});
    }
};
