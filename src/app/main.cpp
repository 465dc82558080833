// Process entry: everything lives in the library; see app/daemon.h.
#include "app/daemon.h"

int main(int argc, char** argv)
{
    return vorn_main(argc, argv);
}
