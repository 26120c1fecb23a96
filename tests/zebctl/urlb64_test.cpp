/*
 * Tests the conversion between the URL base64 alphabet and the standard one: encoding, in-place
 * decoding, the error codes, and the two alphabet swaps. The encode and decode helpers call the
 * library, check its return value against the output, and give the freed-with-free result to Text,
 * so each case releases it on every exit path.
 */
#include "zebctl_urlb64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The deleter calls free, so Text owns strings the conversion functions hand back.
struct Free {
    void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, Free>;

// Encodes text; the returned length must be the text's.
Text encode(const std::string &in) {
    char *out = nullptr;
    int rc = TiiUrlB64Encode(in.c_str(), &out);
    // Success returns the output's strlen; when out stays null the return must be -1.
    EXPECT_EQ(rc, out ? static_cast<int>(strlen(out)) : -1) << in;
    return Text(out);
}

// Decodes text in place; the returned count is the decoded bytes'.
Text decode(char *text, int *count = nullptr) {
    char *out = nullptr;
    // The argument is rewritten in place, so callers pass a writable buffer, not a literal.
    int rc = TiiUrlB64Decode(text, &out);
    EXPECT_GE(rc, 0);
    if (count) *count = rc;
    return Text(out);
}

TEST(UrlB64Test, EncodeUsesTheUrlAlphabet) {
    struct Case {
        std::string in;
        const char *out;
    };
    const Case cases[] = {
        {"A", "QQ~~"},
        {"AB", "QUI~"},
        {"ABC", "QUJD"},
        {"\xfb\xff", "-_8~"},        // "+/8=" in the standard alphabet
        {"\xfb\xef\xbe", "----"},
        {"\xff\xff\xff", "____"},
        {"", ""},
        {"/usr/lib/\xE6\x97\xA5.so", "L3Vzci9saWIv5pel LnNv"},
    };
    for (const auto &c : cases) {
        Text out = encode(c.in);
        ASSERT_NE(out, nullptr) << c.in;
        std::string expect = c.out;
        // The spaces only split long expected values for reading and are dropped before comparing.
        expect.erase(std::remove(expect.begin(), expect.end(), ' '), expect.end());
        EXPECT_EQ(std::string(out.get()), expect) << c.in;
    }
}

TEST(UrlB64Test, DecodeRoundTripsAndConvertsInPlace) {
    for (std::string in : {"A", "AB", "ABC", "\xfb\xff", "\xff\xfe\xfd\xfc", "text with spaces"}) {
        Text enc = encode(in);
        ASSERT_NE(enc, nullptr);
        // The text is copied first because decode overwrites enc's buffer with the standard
        // alphabet.
        std::string sent = enc.get();
        int count = -1;
        Text dec = decode(enc.get(), &count);
        ASSERT_NE(dec, nullptr) << sent;
        EXPECT_EQ(std::string(dec.get()), in);
        EXPECT_EQ(count, static_cast<int>(in.size())) << sent;
        // The argument now holds the standard alphabet.
        EXPECT_EQ(std::string(enc.get()).find_first_of("-_~"), std::string::npos);
    }
    char standard[] = "QUI=";  // the standard alphabet is accepted as well
    Text dec = decode(standard);
    ASSERT_NE(dec, nullptr);
    EXPECT_STREQ(dec.get(), "AB");
    char empty[] = "";
    Text none = decode(empty);
    ASSERT_NE(none, nullptr);
    EXPECT_STREQ(none.get(), "");
}

TEST(UrlB64Test, FailuresReturnTheirCodes) {
    struct Case {
        const char *in;
        int err;
    };
    const Case cases[] = {{"QUJ", -1011}, {"QU*D", -1011}, {"QQ~~Q", -1011}, {"\x80\x80\x80\x80", -1011}};
    for (const auto &c : cases) {
        std::string buf = c.in;
        // Out starts non-null, so the check proves a failing decode sets it to null.
        char *out = reinterpret_cast<char *>(1);  // must come back null
        EXPECT_EQ(TiiUrlB64Decode(buf.data(), &out), c.err) << c.in;
        EXPECT_EQ(out, nullptr) << c.in;
    }
    char *out = nullptr;
    char text[] = "QUJD";
    EXPECT_EQ(TiiUrlB64Decode(nullptr, &out), -1001);
    EXPECT_EQ(TiiUrlB64Decode(text, nullptr), -1001);
    EXPECT_EQ(TiiUrlB64Encode(nullptr, &out), -1001);
    EXPECT_EQ(TiiUrlB64Encode("ABC", nullptr), -1001);
    // The calls with a null argument left out untouched at null.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(TiiUrlToB64(nullptr), -1001);
    EXPECT_EQ(TiiB64ToUrl(nullptr), -1001);
}

TEST(UrlB64Test, AlphabetSwapsAreInverse) {
    char text[] = "a+b/c=d-e_f~";
    // The swap back also turns the "-_~" that were already there into "+/=". The two swaps undo
    // each other only on text that uses one alphabet.
    EXPECT_EQ(TiiB64ToUrl(text), 0);
    EXPECT_STREQ(text, "a-b_c~d-e_f~");
    EXPECT_EQ(TiiUrlToB64(text), 0);
    EXPECT_STREQ(text, "a+b/c=d+e/f=");
}

}  // namespace
