// Process entry: everything lives in the library; see core/daemon.h.
#include "core/daemon.h"

int main(int argc, char** argv)
{
    return vorn_main(argc, argv);
}
