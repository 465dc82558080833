#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/account_texts.h"

namespace {

std::vector<std::string> all(account_texts::list list)
{
    return std::vector<std::string>(list.begin(), list.end());
}

// Texts of every length class of the block's length prefix (one, two and
// three bytes), empty ones among them, survive any order of changes, and
// each reads back NUL-terminated.
TEST(AccountTexts, KeepsEveryTextThroughChanges)
{
    const std::string sizes[] = {"", "a", std::string(127, 'b'), std::string(128, 'c'), std::string(20000, 'd')};
    for (const std::string& text : sizes) {
        SCOPED_TRACE(text.size());
        account_texts t;
        EXPECT_EQ(t.get(account_texts::NAME), "");
        EXPECT_TRUE(t.masks().empty());
        t.set(account_texts::NAME, "joe");
        t.set(account_texts::INFOLINE, text);
        std::vector<std::string_view> masks{text, "*@b", ""};
        t.set_masks(masks);
        std::vector<std::string_view> nicks{"joe", text};
        t.set_nicks(nicks);
        t.set(account_texts::PASSWORD, "pw");
        EXPECT_EQ(t.get(account_texts::NAME), "joe");
        EXPECT_EQ(t.password(), "pw");
        EXPECT_EQ(t.get(account_texts::INFOLINE), text);
        EXPECT_EQ(t.get(account_texts::INFOLINE).c_str()[text.size()], '\0');
        EXPECT_EQ(t.get(account_texts::LAST_QUIT_HOST), "");
        EXPECT_EQ(all(t.masks()), (std::vector<std::string>{text, "*@b", ""}));
        EXPECT_EQ(all(t.nicks()), (std::vector<std::string>{"joe", text}));
        EXPECT_EQ(t.nicks()[1], text);

        account_text fields[account_texts::FIELDS];
        account_texts::list m, n;
        std::string password;
        t.read_all(fields, m, n, password);
        EXPECT_EQ(fields[account_texts::INFOLINE], text);
        EXPECT_EQ(all(m), all(t.masks()));
        EXPECT_EQ(all(n), all(t.nicks()));
    }
}

// A text set from another text of the same block (which the rebuild
// replaces) is copied before the old block goes.
TEST(AccountTexts, SetFromItsOwnTexts)
{
    account_texts t;
    t.set(account_texts::FAKEHOST, std::string(300, 'h'));
    t.set(account_texts::EPITHET, t.get(account_texts::FAKEHOST));
    std::vector<std::string_view> masks{t.get(account_texts::EPITHET), t.get(account_texts::FAKEHOST)};
    t.set_masks(masks);
    EXPECT_EQ(t.get(account_texts::EPITHET), std::string(300, 'h'));
    EXPECT_EQ(all(t.masks()), (std::vector<std::string>(2, std::string(300, 'h'))));
    std::vector<std::string_view> none;
    t.set_masks(none);
    t.set(account_texts::EPITHET, "");
    t.set(account_texts::FAKEHOST, "");
    EXPECT_TRUE(t.masks().empty());
    EXPECT_EQ(t.get(account_texts::FAKEHOST), "");
}

// Empty texts take no room, whichever of them are set: the nicks are
// found with or without a name before them, and a text emptied again
// gives its room back.
TEST(AccountTexts, EmptyTextsTakeNoRoom)
{
    account_texts t;
    std::vector<std::string_view> nicks{"n1", "n2"};
    t.set_nicks(nicks);
    std::size_t bare = t.block_bytes();
    EXPECT_EQ(t.get(account_texts::NAME), "");
    EXPECT_EQ(t.nick(1), "n2");
    t.set(account_texts::INFOLINE, "info");
    t.set(account_texts::NAME, "joe");
    EXPECT_EQ(t.block_bytes(), bare + 2 * 2 + 3 + 4);
    EXPECT_EQ(t.nick(0), "n1");
    EXPECT_EQ(t.get(account_texts::INFOLINE), "info");
    EXPECT_EQ(t.get(account_texts::FAKEHOST), "");
    EXPECT_EQ(t.get(account_texts::LAST_QUIT_HOST), "");
    t.set(account_texts::INFOLINE, "");
    t.set(account_texts::NAME, "");
    EXPECT_EQ(t.block_bytes(), bare);
    EXPECT_EQ(all(t.nicks()), (std::vector<std::string>{"n1", "n2"}));
}

} // namespace
