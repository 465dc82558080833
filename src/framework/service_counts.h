// How many records the services keep, for the metrics: each service
// installs its counter when it starts; until then the count is 0.
#pragma once

#include <cstddef>

struct service_counts {
    std::size_t (*accounts)() = nullptr;
    std::size_t (*registered_channels)() = nullptr;
};

// The services fill in their own member.
service_counts& service_count_funcs();

inline std::size_t count_accounts()
{
    auto fn = service_count_funcs().accounts;
    return fn ? fn() : 0;
}

inline std::size_t count_registered_channels()
{
    auto fn = service_count_funcs().registered_channels;
    return fn ? fn() : 0;
}
