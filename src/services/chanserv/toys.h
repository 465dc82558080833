// The arithmetic of the channel service's toys: reading a dice expression
// for "d" and choosing the "8ball" answer for a question.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Most dice one "d" rolls.
constexpr std::uint64_t MAX_DICE = 10;

struct dice_roll {
    enum result { ok, bad_format, too_many } status = bad_format;
    std::uint64_t count = 0;
    std::uint64_t sides = 0;
    std::uint64_t modifier = 0;      // a "-Z" modifier is held as 0 - Z
    bool has_modifier = false;
};

// "N" (one die of N sides, N >= 2) or "XdY", "XdY+Z", "XdY-Z" (1 <= X,
// Y >= 2, all decimal). too_many when X is above MAX_DICE.
dice_roll parse_dice(std::string_view text);

// The answer's position for a question among `count` answers (count > 0).
std::size_t eightball_index(std::span<const std::string_view> words, std::size_t count);
