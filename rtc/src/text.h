// Character classes and the bounded decimal reader that the candidate, SDP
// and WebSocket codecs share; all read text that is never NUL-terminated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ice-char = ALPHA / DIGIT / "+" / "/" (RFC 8839 section 5.1)
inline bool is_ice_char(char c) { return is_alnum(c) || c == '+' || c == '/'; }

inline char to_lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The whole of text equals word, letters compared without regard to case.
inline bool equals_ignoring_case(const char* text, size_t size, const char* word) {
    if (size != strlen(word)) {
        return false;
    }
    for (size_t i = 0; i < size; i++) {
        if (to_lower_ascii(text[i]) != to_lower_ascii(word[i])) {
            return false;
        }
    }
    return true;
}

// Decimal digits only, at most max_digits of them, value at most max_value.
inline bool parse_number(const char* text, size_t size, size_t max_digits, uint64_t max_value,
                         uint64_t* out) {
    if (size == 0 || size > max_digits) {
        return false;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < size; i++) {
        if (!is_digit(text[i])) {
            return false;
        }
        value = value * 10 + uint64_t(text[i] - '0');
    }
    if (value > max_value) {
        return false;
    }
    *out = value;
    return true;
}
