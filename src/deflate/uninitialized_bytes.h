// A byte vector that leaves the bytes it grows by unwritten.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

// Bytes that a vector leaves unwritten when it grows, for buffers that are
// written before they are read: a segment's symbol buffer is sized for the
// worst case, and memory the parse never writes is then never touched.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) {}
    template <typename U>
    void construct(U* p) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using UninitializedBytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;
