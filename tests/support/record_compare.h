// Deep equality of two parsed record trees (keys, kinds, texts and lists,
// objects in order), for tests that read the same text two ways.
#pragma once

#include "storage/record_db.h"

namespace test_support {

inline bool same_value(const record_data& a, const record_data& b);

inline bool same_object(const record_object& a, const record_object& b)
{
    if (a.size() != b.size())
        return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia->key != ib->key || !same_value(ia->data, ib->data))
            return false;
    return true;
}

inline bool same_value(const record_data& a, const record_data& b)
{
    if (a.kind != b.kind)
        return false;
    if (a.kind == RECORD_OBJECT)
        return same_object(*a.object, *b.object);
    return a.kind == RECORD_STRING ? a.text == b.text : a.list == b.list;
}

} // namespace test_support
