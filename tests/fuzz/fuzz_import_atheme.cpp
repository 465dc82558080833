// Arbitrary bytes for the reader of the atheme kind of --import.
#include "fuzz_import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return fuzz_import(data, size, import_read_atheme);
}
