// Shared start of the fuzz targets: text tables, a configuration written to
// a temporary file, and logging with no routes, so diagnostics cost nothing
// and print nothing while a target runs.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/logging.h"
#include "irc/irc_text.h"

inline void fuzz_start(const char* name, std::string_view extra_conf = {})
{
    utilities_init();
    std::string path = std::string("/tmp/vorn-fuzz-") + name + ".conf";
    if (std::FILE* f = std::fopen(path.c_str(), "w")) {
        std::string text = "\"logs\" { };\n" + std::string(extra_conf);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    conf_read(path);
    log_init();
    MAIN_LOG = log_register_type("vorn", nullptr);
}

// Replaces each "%" and the byte after it by a name of the table, so that
// fuzzed lines name the servers, users and channels the network holds.
inline std::string fuzz_expand_names(std::string_view line, std::span<const char* const> names)
{
    std::string out;
    out.reserve(line.size() + 16);
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '%' && i + 1 < line.size()) {
            out += names[static_cast<unsigned char>(line[++i]) % names.size()];
            continue;
        }
        out += line[i];
    }
    return out;
}
