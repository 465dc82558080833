/*
 * Entry point that writes one line to standard error and returns status 1.
 */
#include "core/daemon.h"

#include <cstdio>

int vorn_main(int, char**)
{
    std::fprintf(stderr, "vorn: start-up not built yet\n");
    return 1;
}
