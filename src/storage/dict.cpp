/*
 * Builds the folding table as a constant, so it is filled before any dynamic initialiser runs;
 * fold_table_init refills it identically.
 */
#include "storage/dict.h"

namespace {
constexpr std::array<unsigned char, 256> make_fold_table()
{
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 256; ++i)
        t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i - 'A' + 'a' : i);
    return t;
}
}

constinit std::array<unsigned char, 256> irc_fold_table = make_fold_table();

void fold_table_init()
{
    irc_fold_table = make_fold_table();
}
