// Heap blocks of exactly the size a test names, so that AddressSanitizer
// flags a codec that reads or writes past the end of its buffer.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

// A block of `size` elements (one when size is 0, so the pointer is valid).
template <typename T>
std::unique_ptr<T[]> exact_block(size_t size) {
    return std::unique_ptr<T[]>(new T[size > 0 ? size : 1]);
}

// A block of exactly `size` elements holding a copy of data[0..size).
template <typename T>
std::unique_ptr<T[]> exact_copy(const T* data, size_t size) {
    std::unique_ptr<T[]> copy = exact_block<T>(size);
    if (size > 0) {
        memcpy(copy.get(), data, size * sizeof(T));
    }
    return copy;
}
