// What the channel service asks of the operator service's bad-word
// channels: whether a channel name is illegal (a channel marked bad, or a
// name holding a bad word or carrying a G-line of exactly that name, unless
// it is exempt). The operator service installs the check when it starts;
// without it no name is illegal.
#pragma once

#include <string_view>

using illegal_channel_func = bool (*)(std::string_view name);

inline illegal_channel_func& illegal_channel_slot()
{
    static illegal_channel_func fn = nullptr;
    return fn;
}
inline void set_illegal_channel_check(illegal_channel_func fn) { illegal_channel_slot() = fn; }

inline bool channel_name_is_illegal(std::string_view name)
{
    illegal_channel_func fn = illegal_channel_slot();
    return fn && fn(name);
}
