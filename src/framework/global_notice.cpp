/*
 * Forwards each notice to the installed sender; with none installed, each notice is dropped.
 */
#include "framework/global_notice.h"

namespace {
global_notice_func sender = nullptr;
} // namespace

void set_global_notice(global_notice_func fn) { sender = fn; }

void global_notice(unsigned flags, std::string_view text)
{
    if (sender)
        sender(flags, text);
}
