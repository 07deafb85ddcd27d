// Big-endian (network order) reads and writes of unsigned integers at a byte
// pointer, for the binary codecs; the caller has checked the length.
#pragma once

#include <cstdint>

inline uint16_t read_u16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

inline uint32_t read_u32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline uint64_t read_u64(const uint8_t* p) { return (uint64_t(read_u32(p)) << 32) | read_u32(p + 4); }

inline void write_u16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline void write_u32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
