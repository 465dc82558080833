// Announcements on the real hub: a message stored in the "Global" database
// reaches a real client when it connects, framed as the messages of the
// day, and not the clients that were there before.
#include <ctime>

#include "realhub/realhub.h"

namespace realhub {
namespace {

class announcements : public fixture {};

TEST_F(announcements, stored_message_is_shown_to_a_connecting_client)
{
    prepare_vorn();
    std::string config = vorn_config();
    const std::string probe_line = "\"probe\" { \"nick\" \"Probe\"; \"description\" \"State probe\"; };\n";
    auto at = config.find(probe_line);
    ASSERT_NE(at, std::string::npos);
    config.insert(at + probe_line.size(), "    \"global\" { \"nick\" \"Global\"; };\n");
    vorn().write_file("vorn.conf", config);
    vorn().write_file("global.db", "\"0\" { \"flags\" \"1\"; \"posted\" \"" + std::to_string(std::time(nullptr)) +
                                       "\"; \"duration\" \"0\"; \"from\" \"Admin\"; \"message\" \"Welcome aboard\"; };\n");
    vorn().start();
    ASSERT_TRUE(wait_linked());

    auto& alice = client("alice");
    auto from_global = [](const irc_line& l) { return l.command == "NOTICE" && l.source_nick() == "Global"; };
    auto header = alice.expect(from_global, "the header of the messages of the day");
    ASSERT_TRUE(header);
    EXPECT_EQ(header->last(), "\x02------------- MESSAGE(S) OF THE DAY --------------\x02");
    auto source = alice.expect(from_global, "the message's source line");
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->last().starts_with("[\x02users\x02] Notice from Admin, posted ")) << source->last();
    auto text = alice.expect(from_global, "the message");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->last(), "Welcome aboard");
    auto footer = alice.expect(from_global, "the footer");
    ASSERT_TRUE(footer);
    EXPECT_EQ(footer->last(), "\x02---------- END OF MESSAGE(S) OF THE DAY ----------\x02");

    // The probe's asker, there before, got nothing from Global.
    auto seen = probe_asker().sync();
    ASSERT_TRUE(seen);
    for (const auto& l : *seen)
        EXPECT_FALSE(from_global(l)) << l.last();
}

} // namespace
} // namespace realhub
