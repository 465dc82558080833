// Hash tables of records keyed by a name the record itself holds (a nick, a
// server name), with the IRC case folding of dict.h: two names are the same
// key exactly when fold_compare finds them equal. The table owns its records
// and keeps no copy of the key, so a record's name may change only while the
// record is out of the table (take it, rename it, insert it again).
//
// Use it where lookups by name are what counts and nothing needs key order;
// dict keeps order.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/container/internal/hashtable_debug_hooks.h>
#include <absl/hash/hash.h>

#include "storage/big_alloc.h"
#include "storage/record_pool.h"
#include "storage/dict.h"

// The hash of a name's folded bytes, up to the end of the view or the first
// NUL (as fold_compare reads keys): the folded bytes are packed eight to a
// word, each word mixed in with one wide multiplication, and the result
// finished by Abseil's hash, whose seed differs from process to process (so
// nicks cannot be chosen to collide). The hash has 32 bits: name_table keeps
// it in each slot.
inline std::size_t fold_hash(std::string_view text)
{
    __extension__ using wide = unsigned __int128;
    constexpr std::uint64_t mul = 0x9E3779B97F4A7C15ull;
    auto mix = [](std::uint64_t a, std::uint64_t b) {
        wide m = static_cast<wide>(a) * b;
        return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
    };
    using namespace fold_words;
    std::uint64_t h = 0x243F6A8885A308D3ull;
    std::size_t length = 0;
    // Whole words, then the tail (under eight bytes); a NUL ends the name
    // where it stands.
    const char* p = text.data();
    std::size_t left = text.size();
    for (; left >= 8; p += 8, left -= 8, length += 8) {
        std::uint64_t w = load8(p);
        if (has_nul(w)) {
            left = nul_at(w);
            break;
        }
        h = mix(h ^ fold8(w), mul);
    }
    std::uint64_t word = load_tail(p, left);
    if (std::uint64_t padded = word | ~std::uint64_t{0} << (left * 8); has_nul(padded)) {
        left = nul_at(padded);
        word &= (std::uint64_t{1} << (left * 8)) - 1;
    }
    length += left;
    // The last word holds at most seven bytes: its top byte takes the length.
    h = mix(h ^ fold8(word) ^ (std::uint64_t{length & 0xFF} << 56), mul ^ length);
    return static_cast<std::uint32_t>(absl::Hash<std::uint64_t>{}(h));
}

// A name with its hash, computed once for several operations on a table
// (starting the load of its slot, then finding or inserting).
struct hashed_name {
    std::string_view text;
    std::size_t hash = 0;

    hashed_name() = default;
    explicit hashed_name(std::string_view name) : text(name), hash(fold_hash(name)) {}
    hashed_name(std::string_view name, std::size_t known_hash) : text(name), hash(known_hash) {}
};

// Asks the processor to start loading the cache line at p. Written in
// assembly on x86: the compiler drops a __builtin_prefetch whose loop has no
// other effect.
inline void load_ahead(const void* p)
{
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p);
#endif
}

// Starts loading the control bytes and slots where a lookup of `hash` in
// `set` begins. Abseil's own prefetch is dropped by GCC when NDEBUG is set
// (nothing else in it has an effect), so the addresses are computed here,
// through the debugging hook that Abseil lets see its table, and loaded
// with load_ahead.
template <class Set>
struct table_slot_access {};

namespace absl {
ABSL_NAMESPACE_BEGIN
namespace container_internal {
namespace hashtable_debug_internal {
template <class Set>
struct HashtableDebugAccess<table_slot_access<Set>, void> {
    static void prefetch(const Set& set, std::size_t hash)
    {
        if (set.capacity_ == 0)
            return;
        auto seq = probe(set.ctrl_, hash, set.capacity_);
        load_ahead(set.ctrl_ + seq.offset());
        load_ahead(set.slots_ + seq.offset());
    }
};
} // namespace hashtable_debug_internal
} // namespace container_internal
ABSL_NAMESPACE_END
} // namespace absl

template <class Set>
void prefetch_table_slot(const Set& set, std::size_t hash)
{
    absl::container_internal::hashtable_debug_internal::HashtableDebugAccess<table_slot_access<Set>>::prefetch(set,
                                                                                                            hash);
}

// Growth of a large table in fourfold steps: a full table doubles by
// itself, and every growth writes each slot again at a random place in new
// memory. From 2^17 slots on, grow_ahead keeps the table at odd powers of
// two (2^17, 2^19, 2^21, ...), so a burst of a million names moves about
// a third as many slots; the slots stay at most 7/8 full, and a table of a
// million names ends at the same size as by doubling. Call it before an
// insertion.
template <class Set>
void grow_ahead(Set& set)
{
    std::size_t capacity = set.capacity();
    if (capacity >= (std::size_t{1} << 17) - 1 && std::countr_one(capacity) % 2 == 1 &&
        set.size() >= capacity - capacity / 8)
        set.reserve(capacity * 3);
}

// KeyOf gives a record's name; it must not change while the record is in
// the table. Ref says how a slot refers to its record (record_pool.h): by
// address, or by pool reference for records from the network pool.
//
// Each slot holds the record's reference and its name's hash (12 bytes, or
// 8 with pool references), so growing the table never reads a record
// again, and a lookup compares a record's name only when the whole hash
// matches. A large table lives in huge pages (big_alloc.h).
template <class T, std::string_view (*KeyOf)(const T&), class Ref = address_ref<T>>
class name_table {
#pragma pack(push, 4)
    struct entry {
        typename Ref::stored ref;
        std::uint32_t hash;

        T* record() const { return Ref::get(ref); }
    };
#pragma pack(pop)
    static_assert(sizeof(entry) == sizeof(typename Ref::stored) + 4);

    // A lookup key that matches nothing: "comparing" it with a record whose
    // slot holds the name's hash starts loading that record instead.
    struct record_probe {
        hashed_name name;
    };
    // A record on its way in, with its name's hash: its name is read only
    // when a slot holds the same hash, so inserting a batch of records
    // touches no record memory.
    struct record_key {
        const T* record;
        std::uint32_t hash;
    };
    struct hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return fold_hash(name); }
        std::size_t operator()(const hashed_name& name) const { return name.hash; }
        std::size_t operator()(const record_probe& probe) const { return probe.name.hash; }
        std::size_t operator()(const entry& e) const { return e.hash; }
        std::size_t operator()(const record_key& k) const { return k.hash; }
    };
    struct equal {
        using is_transparent = void;
        bool operator()(const record_probe& probe, const entry& e) const
        {
            if (e.hash == probe.name.hash) {
                // The record and the first bytes after it, where a record
                // that keeps its texts inline starts its name.
                auto at = reinterpret_cast<std::uintptr_t>(e.record());
                for (std::uintptr_t line = at & ~std::uintptr_t{63}; line < at + sizeof(T) + 16; line += 64)
                    load_ahead(reinterpret_cast<const void*>(line));
            }
            return false;
        }
        bool operator()(const entry& e, const record_probe& probe) const { return (*this)(probe, e); }
        bool operator()(const hashed_name& name, const entry& e) const
        {
            return e.hash == name.hash && fold_equal(name.text, KeyOf(*e.record()));
        }
        bool operator()(const entry& e, const hashed_name& name) const { return (*this)(name, e); }
        bool operator()(const record_key& k, const entry& e) const
        {
            return e.hash == k.hash && fold_equal(KeyOf(*k.record), KeyOf(*e.record()));
        }
        bool operator()(const entry& e, const record_key& k) const { return (*this)(k, e); }
        bool operator()(const entry& a, const entry& b) const { return a.ref == b.ref; }
    };
    using set_type = absl::flat_hash_set<entry, hash, equal, big_allocator<entry>>;

public:
    // Walks the records in no particular order.
    class iterator {
    public:
        explicit iterator(typename set_type::const_iterator it) : it_(it) {}
        T* operator*() const { return it_->record(); }
        iterator& operator++()
        {
            ++it_;
            return *this;
        }
        bool operator==(const iterator& o) const { return it_ == o.it_; }
        bool operator!=(const iterator& o) const { return it_ != o.it_; }

    private:
        typename set_type::const_iterator it_;
    };

    name_table() = default;
    name_table(const name_table&) = delete;
    name_table& operator=(const name_table&) = delete;
    ~name_table() { clear(); }

    std::size_t size() const { return set_.size(); }
    bool empty() const { return set_.empty(); }
    iterator begin() const { return iterator(set_.begin()); }
    iterator end() const { return iterator(set_.end()); }

    T* find(std::string_view name) const { return find(hashed_name(name)); }
    T* find(const hashed_name& name) const
    {
        auto it = set_.find(name);
        return it == set_.end() ? nullptr : it->record();
    }

    // Adds the record under its name. Returns nothing on success, or the
    // record itself when another record already holds the name.
    std::unique_ptr<T> insert(std::unique_ptr<T> record)
    {
        if (!record)
            return record;
        std::size_t hash = fold_hash(KeyOf(*record));
        return insert(std::move(record), hash);
    }
    // The same, with the hash of the record's name already known.
    std::unique_ptr<T> insert(std::unique_ptr<T> record, std::size_t hash)
    {
        if (!record)
            return record;
        grow_ahead(set_);
        // One probe: the record moves in only when the name is free.
        bool added = false;
        set_.lazy_emplace(record_key{record.get(), static_cast<std::uint32_t>(hash)}, [&](const auto& construct) {
            added = true;
            construct(entry{Ref::make(record.get()), static_cast<std::uint32_t>(hash)});
        });
        if (added)
            record.release();
        return record;
    }

    // Starts loading the table slots that find(name) or insert will read
    // first, and nothing else: a batch of lookups can start theirs a few
    // lookups ahead.
    void prefetch_slot(const hashed_name& name) const { prefetch_table_slot(set_, name.hash); }

    // Starts loading the record(s) that find(name) will compare, so that
    // several lookups in a row overlap their cache misses: walks the
    // name's slots as find does (those loads overlap with the next
    // prefetch's), touching no record whose hash differs.
    // (prefetch_slot, some lookups earlier, is the step before it.)
    void prefetch(const hashed_name& name) const { set_.find(record_probe{name}); }

    // Takes the record out (found under its current name) and hands it to
    // the caller; nothing when the name belongs to another record or none.
    std::unique_ptr<T> take(const T* record)
    {
        if (!record)
            return nullptr;
        auto it = set_.find(hashed_name(KeyOf(*record)));
        if (it == set_.end() || it->record() != record)
            return nullptr;
        std::unique_ptr<T> owned(it->record());
        set_.erase(it);
        return owned;
    }

    // Destroys every record.
    void clear()
    {
        // Taken out first: a destructor may look in the table.
        set_type doomed;
        doomed.swap(set_);
        for (const entry& e : doomed)
            std::unique_ptr<T>(e.record()).reset();
    }
    void reserve(std::size_t n) { set_.reserve(n); }

    // Checks that every record is found under its own name, with its
    // name's hash, and that the count agrees with the records walked.
    // Returns a description of the first fault (at most 127 characters), or
    // nullopt when consistent.
    std::optional<std::string> sanity_check() const
    {
        char buf[128];
        std::size_t counted = 0;
        for (const entry& e : set_) {
            ++counted;
            std::string name(KeyOf(*e.record()));
            if (find(name) != e.record() || e.hash != static_cast<std::uint32_t>(fold_hash(name))) {
                std::snprintf(buf, sizeof buf, "Record %p is not found under its name '%s'",
                              static_cast<const void*>(e.record()), name.c_str());
                return std::string(buf);
            }
        }
        if (counted != set_.size()) {
            std::snprintf(buf, sizeof buf, "Counted %zu records but expected %zu.", counted, set_.size());
            return std::string(buf);
        }
        return std::nullopt;
    }

private:
    set_type set_;
};
