// A Secret leaves nothing of its text where the text was: not in a std::string handed over to it,
// not in a Secret moved from, not beyond the end of a text that shrank. Each place is looked at
// through a pointer taken while it held the text, while its owner is still alive.
#include "kestro/common/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace {

bool AllZero(const char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (bytes[i] != '\0')
            return false;
    return true;
}

TEST(Secret, LeavesNothingBehindWhereTheTextWas) {
    // A short text lives inside the string object, where moving a std::string copies it and
    // leaves the characters behind; a long one lives in a buffer of its own.
    for (const std::string& text : {std::string("480348"), std::string(40, '7')}) {
        SCOPED_TRACE(text.size());
        {
            std::string from = text;
            const char* where = from.data();
            kestro::Secret now(std::move(from));
            EXPECT_EQ(now.text(), text);
            EXPECT_TRUE(AllZero(where, text.size())) << "a std::string handed over";
        }
        {
            kestro::Secret from(text);
            const char* where = from.text().data();
            kestro::Secret now(std::move(from));
            EXPECT_EQ(now.text(), text);
            EXPECT_TRUE(AllZero(where, text.size())) << "a Secret moved from";
        }
        {
            kestro::Secret from(text);
            const char* where = from.text().data();
            kestro::Secret now("older");
            now = std::move(from);
            EXPECT_EQ(now.text(), text);
            EXPECT_TRUE(AllZero(where, text.size())) << "a Secret move-assigned from";
        }
    }
}

TEST(Secret, ClearWipesTheOldEndOfATextThatShrank) {
    kestro::Secret code(std::string("CODE123456\r\n"));
    code.text().resize(10);
    const char* where = code.text().data();
    code.Clear();
    EXPECT_TRUE(code.empty());
    EXPECT_TRUE(AllZero(where, 12));
}

} // namespace
