#include "storage/record_pool.h"

#include <new>

#include "storage/big_alloc.h"

#ifdef VORN_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

constinit record_pool network_records;
constinit record_pool account_records;

void* record_pool::carve(std::size_t block)
{
    if (static_cast<std::size_t>(end_ - next_) < block) {
        if (chunk_count_ == MAX_CHUNKS)
            throw std::bad_alloc();
        // Plain pages: huge pages cost more to fault in than they save
        // for records that are mostly reached through their tables.
        // The tail of the old chunk (under MAX_BLOCK bytes) stays unused.
        char* chunk = static_cast<char*>(big_alloc_detail::map_big(CHUNK, false));
#ifdef MADV_POPULATE_WRITE
        // A pool fills its chunks as it takes them (a burst's users, a
        // database's accounts): the pages are made present in one call
        // instead of a fault each. A failure leaves them to fault in.
        ::madvise(chunk, CHUNK, MADV_POPULATE_WRITE);
#endif
        auto number = static_cast<std::uint32_t>(chunk_count_);
        std::memcpy(chunk, &number, sizeof number);
        chunks_[chunk_count_++] = chunk;
        next_ = chunk + GRAIN;
        end_ = chunk + CHUNK;
        POOL_POISON(next_, end_ - next_);
    }
    void* p = next_;
    next_ += block;
    POOL_UNPOISON(p, block);
    return p;
}

void* record_pool::allocate(std::size_t bytes)
{
    if (bytes > MAX_BLOCK)
        throw std::bad_alloc();
    std::size_t c = class_of(bytes);
    if (free_block* b = free_[c]) {
        POOL_UNPOISON(b, c * GRAIN);
        free_[c] = b->next;
        return b;
    }
    return carve(c * GRAIN);
}

void record_pool::deallocate(void* p, std::size_t bytes) noexcept
{
    if (!p)
        return;
    std::size_t c = class_of(bytes);
    auto* b = static_cast<free_block*>(p);
    b->next = free_[c];
    free_[c] = b;
    POOL_POISON(b, c * GRAIN);
}

void record_pool::release_all() noexcept
{
    for (std::size_t i = 0; i < chunk_count_; ++i) {
        POOL_UNPOISON(chunks_[i], CHUNK);
        big_alloc_detail::unmap_big(chunks_[i], CHUNK);
        chunks_[i] = nullptr;
    }
    chunk_count_ = 0;
    free_.fill(nullptr);
    next_ = end_ = nullptr;
}
