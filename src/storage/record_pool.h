// A pool for the small records a network holds by the million (users with
// their texts, channel memberships; accounts and their texts in a pool of
// their own): blocks in classes of 8 bytes up to
// 512, carved from 2 MiB chunks, with no header per block (the caller gives
// the size back when freeing). A freed block goes on its class's list for
// the next record of that size; memory is kept for reuse, not returned to
// the system. One thread only.
//
// Every block has a 32-bit reference (its chunk's number and its offset in
// 8-byte grains), so tables of a million records can hold 4-byte
// references instead of 8-byte addresses. That limits a pool to 16384
// chunks (32 GiB); past it, allocate throws std::bad_alloc.
//
// In a sanitizer build free blocks are poisoned, so a record used after it
// was freed is still caught.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

class record_pool {
public:
    using ref = std::uint32_t;   // 0 never refers to a block

    static constexpr std::size_t GRAIN = 8;
    static constexpr std::size_t MAX_BLOCK = 512;
    static constexpr unsigned CHUNK_BITS = 21;
    static constexpr std::size_t CHUNK = std::size_t{1} << CHUNK_BITS;
    static constexpr unsigned OFFSET_BITS = CHUNK_BITS - 3;
    static constexpr std::size_t MAX_CHUNKS = std::size_t{1} << (32 - OFFSET_BITS);

    constexpr record_pool() = default;
    record_pool(const record_pool&) = delete;
    record_pool& operator=(const record_pool&) = delete;

    // At most MAX_BLOCK bytes, aligned to 8 bytes.
    void* allocate(std::size_t bytes);
    // bytes must be what allocate was given for p.
    void deallocate(void* p, std::size_t bytes) noexcept;

    ref ref_of(const void* p) const noexcept
    {
        auto address = reinterpret_cast<std::uintptr_t>(p);
        std::uintptr_t base = address & ~std::uintptr_t{CHUNK - 1};
        std::uint32_t number;
        std::memcpy(&number, reinterpret_cast<const void*>(base), sizeof number);
        return number << OFFSET_BITS | static_cast<std::uint32_t>((address - base) / GRAIN);
    }
    void* from_ref(ref r) const noexcept
    {
        return chunks_[r >> OFFSET_BITS] + std::size_t{r & ((1u << OFFSET_BITS) - 1)} * GRAIN;
    }

    // Bytes mapped for chunks.
    std::size_t mapped_bytes() const { return chunk_count_ * CHUNK; }
    // Gives every chunk back to the system; no block may be in use.
    void release_all() noexcept;

private:
    struct free_block {
        free_block* next;
    };
    static std::size_t class_of(std::size_t bytes) { return bytes == 0 ? 1 : (bytes + GRAIN - 1) / GRAIN; }
    void* carve(std::size_t block);

    std::array<free_block*, MAX_BLOCK / GRAIN + 1> free_{};
    char* next_ = nullptr;
    char* end_ = nullptr;
    std::size_t chunk_count_ = 0;
    // Each chunk starts with its own number (8 bytes), then blocks.
    std::array<char*, MAX_CHUNKS> chunks_{};
};

// The process's pool for network records (never destroyed: records may be
// freed by static destructors that run late).
extern constinit record_pool network_records;
// The pool for accounts and their text blocks (accounts are made by the
// million in one go when the account database is read).
extern constinit record_pool account_records;

// How a table refers to a record: by address, or by the pool reference of
// a record that lives in Pool (half the size).
template <class T>
struct address_ref {
    using stored = T*;
    static T* get(stored s) { return s; }
    static stored make(T* p) { return p; }
};
template <class T, record_pool& Pool = network_records>
struct pooled_ref {
    using stored = record_pool::ref;
    static T* get(stored s) { return static_cast<T*>(Pool.from_ref(s)); }
    static stored make(T* p) { return Pool.ref_of(p); }
};

// A pointer kept as a 32-bit reference into one pool: half the size of an
// address in records held by the million. Reads and writes like the
// pointer it stands for (null is reference 0); the record it points to
// must come from that pool.
template <class T, record_pool& Pool>
class pool_ptr {
public:
    pool_ptr() = default;
    pool_ptr(std::nullptr_t) {}
    pool_ptr(T* p) : ref_(p ? Pool.ref_of(p) : 0) {}
    pool_ptr& operator=(T* p)
    {
        ref_ = p ? Pool.ref_of(p) : 0;
        return *this;
    }
    T* get() const { return ref_ ? static_cast<T*>(Pool.from_ref(ref_)) : nullptr; }
    operator T*() const { return get(); }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    explicit operator bool() const { return ref_ != 0; }
    record_pool::ref ref() const { return ref_; }

private:
    record_pool::ref ref_ = 0;
};

// A standard allocator for node containers (std::list) whose nodes come
// from a pool: one node at a time, at most MAX_BLOCK bytes.
template <class T, record_pool& Pool>
struct pool_allocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = pool_allocator<U, Pool>;
    };
    pool_allocator() = default;
    template <class U>
    pool_allocator(const pool_allocator<U, Pool>&) noexcept
    {
    }
    T* allocate(std::size_t n) { return static_cast<T*>(Pool.allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { Pool.deallocate(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const pool_allocator<U, Pool>&) const noexcept
    {
        return true;
    }
};
