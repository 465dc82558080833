// Hash tables of records keyed by a name the record itself holds (a nick, a
// server name), with the IRC case folding of dict.h: two names are the same
// key exactly when fold_compare finds them equal. The table owns its records
// and keeps no copy of the key, so a record's name may change only while the
// record is out of the table (take it, rename it, insert it again).
//
// Use it where lookups by name are what counts and nothing needs key order;
// dict keeps order.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include "storage/dict.h"

// A name seen through the folding table: hashes its folded bytes up to the
// end of the view or the first NUL, as fold_compare reads keys.
struct folded_name {
    std::string_view text;

    template <class H>
    friend H AbslHashValue(H state, const folded_name& name)
    {
        unsigned char chunk[64];
        std::size_t used = 0, total = 0;
        for (char c : name.text) {
            if (c == '\0')
                break;
            chunk[used++] = fold_char(static_cast<unsigned char>(c));
            if (used == sizeof chunk) {
                state = H::combine_contiguous(std::move(state), chunk, used);
                total += used;
                used = 0;
            }
        }
        state = H::combine_contiguous(std::move(state), chunk, used);
        return H::combine(std::move(state), total + used);
    }
};

inline std::size_t fold_hash(std::string_view text) { return absl::Hash<folded_name>{}(folded_name{text}); }

// KeyOf gives a record's name; it must not change while the record is in
// the table.
template <class T, std::string_view (*KeyOf)(const T&)>
class name_table {
    struct hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return fold_hash(name); }
        std::size_t operator()(const std::unique_ptr<T>& record) const { return fold_hash(KeyOf(*record)); }
    };
    struct equal {
        using is_transparent = void;
        static std::string_view name(std::string_view n) { return n; }
        static std::string_view name(const std::unique_ptr<T>& record) { return KeyOf(*record); }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const
        {
            return fold_equal(name(a), name(b));
        }
    };
    using set_type = absl::flat_hash_set<std::unique_ptr<T>, hash, equal>;

public:
    // Walks the records in no particular order.
    class iterator {
    public:
        explicit iterator(typename set_type::const_iterator it) : it_(it) {}
        T* operator*() const { return it_->get(); }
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

    std::size_t size() const { return set_.size(); }
    bool empty() const { return set_.empty(); }
    iterator begin() const { return iterator(set_.begin()); }
    iterator end() const { return iterator(set_.end()); }

    T* find(std::string_view name) const
    {
        auto it = set_.find(name);
        return it == set_.end() ? nullptr : it->get();
    }

    // Adds the record under its name. Returns nothing on success, or the
    // record itself when another record already holds the name.
    std::unique_ptr<T> insert(std::unique_ptr<T> record)
    {
        if (!record)
            return record;
        // One probe: the record moves in only when the name is free. The
        // name's text belongs to the record, not to the pointer that moves.
        bool added = false;
        set_.lazy_emplace(KeyOf(*record), [&](const auto& construct) {
            added = true;
            construct(std::move(record));
        });
        return added ? nullptr : std::move(record);
    }

    // Starts loading the memory that find(name) will read, so that several
    // lookups in a row overlap their cache misses.
    void prefetch(std::string_view name) const { set_.prefetch(name); }

    // Takes the record out (found under its current name) and hands it to
    // the caller; nothing when the name belongs to another record or none.
    std::unique_ptr<T> take(const T* record)
    {
        if (!record)
            return nullptr;
        auto it = set_.find(KeyOf(*record));
        if (it == set_.end() || it->get() != record)
            return nullptr;
        auto node = set_.extract(it);
        return std::move(node.value());
    }

    // Destroys every record.
    void clear() { set_.clear(); }
    void reserve(std::size_t n) { set_.reserve(n); }

    // Checks that every record is found under its own name and that the
    // count agrees with the records walked. Returns a description of the
    // first fault (at most 127 characters), or nullopt when consistent.
    std::optional<std::string> sanity_check() const
    {
        char buf[128];
        std::size_t counted = 0;
        for (const auto& record : set_) {
            ++counted;
            std::string name(KeyOf(*record));
            if (find(name) != record.get()) {
                std::snprintf(buf, sizeof buf, "Record %p is not found under its name '%s'",
                              static_cast<const void*>(record.get()), name.c_str());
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
