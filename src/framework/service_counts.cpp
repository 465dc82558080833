/*
 * Holds the one counter table that the services fill in and the count_ helpers read.
 */
#include "framework/service_counts.h"

service_counts& service_count_funcs()
{
    static service_counts funcs;
    return funcs;
}
