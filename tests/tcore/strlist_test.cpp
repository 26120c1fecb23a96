/*
 * Tests tcore_strlist, a growable array of string copies whose capacity starts at 256 and doubles
 * when full. tcore_strlist_splitComma writes over the commas of a writable buffer and returns a
 * new list, or null for empty input. tcore_strlist_split leaves its input alone, appends the
 * pieces to *out (creating the list when *out is null) and returns how many it added. Count and
 * get accept a null list and an out-of-range index.
 */
#include "tcore_errors.h"
#include "tcore_strlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> items(const tcore_strlist *l) {
    std::vector<std::string> v;
    // Reads only through count and get, so the list's public accessors are what the comparisons
    // check.
    for (int i = 0; i < tcore_strlist_count(l); ++i) v.emplace_back(tcore_strlist_get(l, i));
    return v;
}

TEST(StrList, OwnsCopiesAndGrows) {
    tcore_strlist *l = tcore_strlist_new();
    EXPECT_EQ(l->capacity, 256);
    char buf[8] = "one";
    ASSERT_EQ(tcore_strlist_append(l, buf), 0);
    buf[0] = 'X';  // the list holds its own copy
    EXPECT_STREQ(tcore_strlist_get(l, 0), "one");
    for (int i = 1; i < 300; ++i) ASSERT_EQ(tcore_strlist_append(l, std::to_string(i).c_str()), 0);
    EXPECT_EQ(tcore_strlist_count(l), 300);
    // The 300 appends pass the starting capacity of 256, so the capacity doubles to 512.
    EXPECT_EQ(l->capacity, 512);
    EXPECT_STREQ(tcore_strlist_get(l, 299), "299");
    EXPECT_EQ(tcore_strlist_get(l, 300), nullptr);
    // Indexes past the end and below zero both give null, not an error code.
    EXPECT_EQ(tcore_strlist_get(l, -1), nullptr);
    EXPECT_EQ(tcore_strlist_append(l, nullptr), TCORE_ERR_ARG);
    EXPECT_EQ(tcore_strlist_append(nullptr, "x"), TCORE_ERR_ARG);
    // Clear empties the list without freeing it; it still needs tcore_strlist_free afterwards.
    tcore_strlist_clear(l);
    EXPECT_EQ(tcore_strlist_count(l), 0);
    tcore_strlist_free(l);
    tcore_strlist_free(nullptr);
    EXPECT_EQ(tcore_strlist_count(nullptr), 0);
    EXPECT_EQ(tcore_strlist_get(nullptr, 0), nullptr);
}

TEST(StrList, SplitComma) {
    struct Case {
        const char *in;
        std::vector<std::string> out;
    };
    // Exactly one trailing empty field is dropped. "a,,b," gives three items, "a,b,," keeps one
    // trailing empty, and "," alone gives a single empty string. A leading comma still yields a
    // leading empty item.
    const Case cases[] = {
        {"a,,b,", {"a", "", "b"}},
        {",a", {"", "a"}},
        {"a", {"a"}},
        {",", {""}},
        {"RSA,SM2", {"RSA", "SM2"}},
        {"a,b,,", {"a", "b", ""}},
    };
    for (const auto &c : cases) {
        std::string text = c.in;
        tcore_strlist *l = tcore_strlist_splitComma(text.data());
        ASSERT_NE(l, nullptr) << c.in;
        EXPECT_EQ(items(l), c.out) << c.in;
        tcore_strlist_free(l);
    }
    std::string cut = "x,y";
    tcore_strlist_free(tcore_strlist_splitComma(cut.data()));
    // The separator has been overwritten with a NUL, so callers must pass a buffer they can spare.
    EXPECT_EQ(cut, std::string("x\0y", 3));  // cut in place
    char empty[] = "";
    EXPECT_EQ(tcore_strlist_splitComma(empty), nullptr);
    EXPECT_EQ(tcore_strlist_splitComma(nullptr), nullptr);
}

TEST(StrList, SplitOnSeparator) {
    struct Case {
        const char *in;
        const char *sep;
        std::vector<std::string> out;
    };
    // The same trailing rule holds for split, and separators match from left to right without
    // overlap. For example, "|||" with "||" gives "" and then the leftover "|".
    const Case cases[] = {
        {"a||b||", "||", {"a", "b", ""}},
        {"||a", "||", {"", "a"}},
        {"abc", ",", {"abc"}},
        {"a,b,,c", ",", {"a", "b", "", "c"}},
        {"CN=x, O=y", ", ", {"CN=x", "O=y"}},
        {"|||", "||", {"", "|"}},
    };
    for (const auto &c : cases) {
        tcore_strlist *l = nullptr;
        const std::string before = c.in;
        EXPECT_EQ(tcore_strlist_split(c.in, c.sep, &l), static_cast<int>(c.out.size())) << c.in;
        EXPECT_EQ(items(l), c.out) << c.in;
        EXPECT_EQ(before, c.in);  // the input is left alone
        tcore_strlist_free(l);
    }
    // Appends to an existing list.
    tcore_strlist *l = tcore_strlist_new();
    tcore_strlist_append(l, "first");
    // The result is the number of pieces added (2), not the list's new total (3).
    EXPECT_EQ(tcore_strlist_split("a;b", ";", &l), 2);
    EXPECT_EQ(items(l), (std::vector<std::string>{"first", "a", "b"}));
    tcore_strlist_free(l);

    l = nullptr;
    EXPECT_EQ(tcore_strlist_split("", ",", &l), TCORE_ERR_ARG);
    EXPECT_EQ(tcore_strlist_split(nullptr, ",", &l), TCORE_ERR_ARG);
    EXPECT_EQ(tcore_strlist_split("a", nullptr, &l), TCORE_ERR_ARG);
    EXPECT_EQ(tcore_strlist_split("a", "", &l), TCORE_ERR_ARG);
    EXPECT_EQ(tcore_strlist_split("a", ",", nullptr), TCORE_ERR_ARG);
    // On every refused argument *out is left as it was, here still null.
    EXPECT_EQ(l, nullptr);
}

}  // namespace
