#include "storage/record_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "storage/big_alloc.h"

#ifdef VORN_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace {

struct RecordPoolTest : testing::Test {
    // Large (its chunk table is 128 KiB): kept off the stack.
    std::unique_ptr<record_pool> pool = std::make_unique<record_pool>();
    ~RecordPoolTest() override { pool->release_all(); }
};

TEST_F(RecordPoolTest, FreedBlocksAreReusedOnlyWithinTheirSizeClass)
{
    void* a = pool->allocate(100);   // class of 104 bytes
    void* b = pool->allocate(24);
    pool->deallocate(a, 100);
    EXPECT_NE(pool->allocate(24), a);        // another class: fresh memory
    EXPECT_EQ(pool->allocate(97), a);        // same class: the freed block
    EXPECT_NE(pool->allocate(104), a);
    pool->deallocate(b, 24);
    EXPECT_EQ(pool->allocate(17), b);
}

TEST_F(RecordPoolTest, ReferencesRoundTripAcrossChunksAndBlocksDoNotOverlap)
{
    // Enough 344-byte blocks (the largest user record) to fill several
    // chunks; each keeps its pattern and its reference.
    constexpr std::size_t SIZE = 344;
    constexpr std::size_t COUNT = 3 * record_pool::CHUNK / SIZE + 10;
    std::vector<unsigned char*> blocks;
    std::set<record_pool::ref> refs;
    for (std::size_t i = 0; i < COUNT; ++i) {
        auto* p = static_cast<unsigned char*>(pool->allocate(SIZE));
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
        std::memset(p, static_cast<int>(i & 0xFF), SIZE);
        blocks.push_back(p);
        record_pool::ref r = pool->ref_of(p);
        EXPECT_NE(r, 0u);
        EXPECT_TRUE(refs.insert(r).second);
        EXPECT_EQ(pool->from_ref(r), p);
    }
    EXPECT_GE(pool->mapped_bytes(), 4 * record_pool::CHUNK);
    for (std::size_t i = 0; i < COUNT; ++i) {
        EXPECT_EQ(blocks[i][0], i & 0xFF);
        EXPECT_EQ(blocks[i][SIZE - 1], i & 0xFF);
    }
}

constinit record_pool list_pool;

TEST(RecordPoolPointers, ListNodesComeFromThePoolAndPointersRoundTrip)
{
    struct item {
        std::uint64_t value;
        pool_ptr<item, list_pool> next;
    };
    {
        std::list<item, pool_allocator<item, list_pool>> items;
        for (std::uint64_t i = 0; i < 100000; ++i)   // over one chunk (32-byte nodes)
            items.push_back({i, nullptr});
        EXPECT_GE(list_pool.mapped_bytes(), 2 * record_pool::CHUNK);
        item* previous = nullptr;
        for (item& it : items) {
            if (previous)
                previous->next = &it;
            previous = &it;
        }
        static_assert(sizeof(pool_ptr<item, list_pool>) == 4);
        std::uint64_t expect = 0;
        std::size_t walked = 0;
        for (const item* it = &items.front(); it; it = it->next, ++walked)
            EXPECT_EQ(it->value, expect++);
        EXPECT_EQ(walked, items.size());
        EXPECT_FALSE(items.back().next);
        EXPECT_EQ(items.back().next.ref(), 0u);

        // A freed node's block is the next node's.
        item* second = &*std::next(items.begin());
        items.erase(std::next(items.begin()));
        items.push_front({7, nullptr});
        EXPECT_EQ(&items.front(), second);
    }
    list_pool.release_all();
}

TEST_F(RecordPoolTest, RefusesBlocksOverItsLargestClass)
{
    EXPECT_THROW(pool->allocate(record_pool::MAX_BLOCK + 1), std::bad_alloc);
    EXPECT_NE(pool->allocate(record_pool::MAX_BLOCK), nullptr);
}

#ifdef VORN_ADDRESS_SANITIZER
// Records in the pool hold the only pointers to some heap blocks (a
// user's channel list): the leak checker must see those blocks as reached.
__attribute__((noinline)) void hand_heap_blocks_to(record_pool& pool, std::vector<void*>& records)
{
    for (int i = 0; i < 8; ++i) {
        void* record = pool.allocate(sizeof(char*));
        char* heap = std::make_unique<char[]>(48).release();
        std::memcpy(record, &heap, sizeof heap);
        heap = nullptr;
        records.push_back(record);
    }
}

TEST_F(RecordPoolTest, HeapBlocksHeldByRecordsAreNotLeaks)
{
    std::vector<void*> records;
    hand_heap_blocks_to(*pool, records);
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    for (void* record : records) {
        char* heap;
        std::memcpy(&heap, record, sizeof heap);
        std::unique_ptr<char[]> owned(heap);
    }
}
#endif

} // namespace
