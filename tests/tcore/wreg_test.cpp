/*
 * Tests the registry reader against plat::reg values that SetUp writes under the current user's
 * key. tcore_wreg_getValue converts a value to narrow text in a 256-byte buffer and returns its
 * length. With a null buffer it returns the size needed with the terminator, and on failure it
 * returns a negative code and leaves the buffer alone. tcore_wreg_queryValue returns the stored
 * UTF-16 bytes and their size, and tcore_wreg_getKeys appends the subkey names of a machine key to
 * a tcore_list. Failures reach the captured sink.
 */
#include "tcore_errors.h"
#include "tcore_log.h"
#include "tcore_wreg.h"

#include "plat_registry.h"
#include "sealdesk_test.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace plat::reg;

namespace {

// Cleared by SetUp, so each test counts only its own log lines.
std::vector<std::string> g_lines;
void captureSink(const char *text) { g_lines.emplace_back(text); }

class WregTest : public sealdesk_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        g_lines.clear();
        tcore_log_sink = captureSink;
        ASSERT_EQ(setValue(CurrentUser, "SOFTWARE\\TARN_II\\Log", Value::text("SignLogPath", "/var/log/\xE6\x97\xA5/")), 0);
        // One character longer than the 255 that fit in the 256-byte buffer with its terminator,
        // so reading it gives TCORE_ERR_BUFFER_SMALL.
        ASSERT_EQ(setValue(CurrentUser, "SOFTWARE\\TARN_II\\Log", Value::text("Long", std::string(256, 'L'))), 0);
        ASSERT_EQ(setValue(CurrentUser, "SOFTWARE\\TARN_II\\Log", Value::text("Max", std::string(255, 'M'))), 0);
        // A value with an empty name is the key's default value.
        ASSERT_EQ(setValue(CurrentUser, "SOFTWARE\\TARN_II\\Log", Value::text("", "default")), 0);
        ASSERT_EQ(setValue(CurrentUser, "SOFTWARE\\TARN_II\\Log", Value::text("Empty", "")), 0);
        ASSERT_EQ(setValue(CurrentUser, "SOFTWARE\\TARN_II\\Log", Value::dword("Size", 0x41)), 0);
        // Three bytes, an odd size for UTF-16 text.
        ASSERT_EQ(setValue(CurrentUser, "SOFTWARE\\TARN_II\\Log", Value::binary("Odd", {'A', 0, 'B'})), 0);
        ASSERT_EQ(setValue(CurrentUser, "", Value::text("AtRoot", "r")), 0);
    }
    void TearDown() override {
        tcore_log_sink = nullptr;
        HomeTest::TearDown();
    }
};

TEST_F(WregTest, GetValueTable) {
    struct Case {
        const char *name;
        const char *key;
        int root;
        int result;
        std::string text;
    };
    // On success the result is the byte count without the terminator. For example, 13 is the 9
    // bytes of "/var/log/", the 3-byte sequence and the final slash. Key and value names match
    // regardless of case. Root 99, an unknown key, LOCAL_MACHINE (where nothing was seeded) and a
    // path with ".." all fail at the open.
    const Case cases[] = {
        {"SignLogPath", "SOFTWARE\\TARN_II\\Log", TCORE_HKEY_CURRENT_USER, 13, "/var/log/\xE6\x97\xA5/"},
        {"signlogpath", "software\\tarn_ii\\log", TCORE_HKEY_CURRENT_USER, 13, "/var/log/\xE6\x97\xA5/"},
        {"Max", "SOFTWARE\\TARN_II\\Log", TCORE_HKEY_CURRENT_USER, 255, std::string(255, 'M')},
        {"", "SOFTWARE\\TARN_II\\Log", TCORE_HKEY_CURRENT_USER, 7, "default"},
        {"Empty", "SOFTWARE\\TARN_II\\Log", TCORE_HKEY_CURRENT_USER, 0, ""},
        {"Size", "SOFTWARE\\TARN_II\\Log", TCORE_HKEY_CURRENT_USER, 1, "A"},  // the type is not examined
        {"Odd", "SOFTWARE\\TARN_II\\Log", TCORE_HKEY_CURRENT_USER, 2, "AB"},  // odd size: no over-read
        {"AtRoot", "", TCORE_HKEY_CURRENT_USER, 1, "r"},
        {"Long", "SOFTWARE\\TARN_II\\Log", TCORE_HKEY_CURRENT_USER, TCORE_ERR_BUFFER_SMALL, ""},
        {"Missing", "SOFTWARE\\TARN_II\\Log", TCORE_HKEY_CURRENT_USER, TCORE_ERR_REG_READ, ""},
        {"SignLogPath", "SOFTWARE\\TARN_II\\Nope", TCORE_HKEY_CURRENT_USER, TCORE_ERR_REG_OPEN, ""},
        {"SignLogPath", "SOFTWARE\\TARN_II\\Log", TCORE_HKEY_LOCAL_MACHINE, TCORE_ERR_REG_OPEN, ""},
        {"SignLogPath", "SOFTWARE\\TARN_II\\Log", 99, TCORE_ERR_REG_OPEN, ""},
        {"SignLogPath", "SOFTWARE\\..\\x", TCORE_HKEY_CURRENT_USER, TCORE_ERR_REG_OPEN, ""},
        {"\xFF", "SOFTWARE", TCORE_HKEY_CURRENT_USER, TCORE_ERR_ANSI_TO_WIDE, ""},
    };
    for (const auto &c : cases) {
        char out[256];
        // Filling with 'x' makes it visible whether a failing call wrote anything.
        memset(out, 'x', sizeof out);
        int rc = tcore_wreg_getValue(c.name, c.key, c.root, out);
        EXPECT_EQ(rc, c.result) << c.name << " in " << c.key;
        if (rc >= 0) {
            EXPECT_EQ(std::string(out), c.text) << c.name;
            // Asking with a null buffer gives the size to allocate, one more than the length
            // returned with a buffer.
            EXPECT_EQ(tcore_wreg_getValue(c.name, c.key, c.root, nullptr), rc + 1) << c.name;
        } else {
            EXPECT_EQ(out[0], 'x') << c.name;  // untouched
        }
    }
    // Only the unreadable value and the bad name are logged, naming the system call.
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_NE(g_lines[0].find(" 2, RegQueryValueEx"), std::string::npos) << g_lines[0];
    EXPECT_NE(g_lines[1].find(", MultiByteToWideChar"), std::string::npos) << g_lines[1];
}

TEST_F(WregTest, QueryValueGivesWindowsData) {
    unsigned char out[64];
    const char16_t *key = u"SOFTWARE\\TARN_II\\Log";
    // A null buffer returns the size in bytes. Empty is 2, the terminator unit alone; the dword is
    // 4; "default" is 8 units with its terminator, so 16. A null name reads the default value,
    // just as "" does.
    EXPECT_EQ(tcore_wreg_queryValue(nullptr, key, 0, TCORE_HKEY_CURRENT_USER, u"Empty"), 2);
    EXPECT_EQ(tcore_wreg_queryValue(nullptr, key, 0, TCORE_HKEY_CURRENT_USER, u"Size"), 4);
    EXPECT_EQ(tcore_wreg_queryValue(nullptr, key, 0, TCORE_HKEY_CURRENT_USER, u""), 16);
    EXPECT_EQ(tcore_wreg_queryValue(nullptr, key, 0, TCORE_HKEY_CURRENT_USER, nullptr), 16);
    // 24 bytes is 12 two-byte units: the converted characters plus a terminating zero unit, as the
    // expect array lists them.
    ASSERT_EQ(tcore_wreg_queryValue(out, key, sizeof out, TCORE_HKEY_CURRENT_USER, u"SignLogPath"), 24);
    const unsigned char expect[] = {'/', 0, 'v', 0, 'a', 0, 'r', 0, '/', 0, 'l', 0, 'o', 0,
                                    'g', 0, '/', 0, 0xE5, 0x65, '/', 0, 0, 0};
    EXPECT_EQ(memcmp(out, expect, sizeof expect), 0);
    ASSERT_EQ(tcore_wreg_queryValue(out, key, 4, TCORE_HKEY_CURRENT_USER, u"Size"), 4);
    EXPECT_EQ(memcmp(out, "\x41\0\0\0", 4), 0);
    memset(out, 'x', sizeof out);
    // A buffer one byte short of the 4 the dword needs is refused and not written to.
    EXPECT_EQ(tcore_wreg_queryValue(out, key, 3, TCORE_HKEY_CURRENT_USER, u"Size"), TCORE_ERR_BUFFER_SMALL);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(tcore_wreg_queryValue(out, u"", sizeof out, TCORE_HKEY_CURRENT_USER, u"AtRoot"), 4);
    EXPECT_EQ(tcore_wreg_queryValue(out, u"Nope", sizeof out, TCORE_HKEY_CURRENT_USER, u"x"), TCORE_ERR_REG_OPEN);
    EXPECT_EQ(tcore_wreg_queryValue(out, key, sizeof out, TCORE_HKEY_CURRENT_USER, u"x"), TCORE_ERR_REG_READ);
}

TEST_F(WregTest, GetKeysListsSubkeysOfTheMachine) {
    // The keys are created out of order. The result comes back as alpha, Beta, Zeta, an order that
    // ignores case, since a plain byte order would put "alpha" last.
    for (const char *k : {"Zeta", "alpha", "Beta"})
        ASSERT_EQ(createKey(LocalMachine, std::string("SOFTWARE\\TARN_II\\Cryptography\\SKF\\Provider\\") + k), 0);
    tcore_list *names = nullptr;
    EXPECT_EQ(tcore_wreg_getKeys("SOFTWARE\\TARN_II\\Cryptography\\SKF\\Provider", &names), 3);
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(names->count, 3);
    EXPECT_STREQ(static_cast<char *>(names->items[0]), "alpha");
    EXPECT_STREQ(static_cast<char *>(names->items[1]), "Beta");
    EXPECT_STREQ(static_cast<char *>(names->items[2]), "Zeta");
    // A second call appends to the same list.
    EXPECT_EQ(tcore_wreg_getKeys("", &names), 1);
    EXPECT_STREQ(static_cast<char *>(names->items[3]), "SOFTWARE");
    tcore_list_free(names);

    names = nullptr;
    // A key without subkeys returns 0 and leaves *names null, because the list is created only
    // when the first name arrives.
    EXPECT_EQ(tcore_wreg_getKeys("SOFTWARE\\TARN_II\\Cryptography\\SKF\\Provider\\Beta", &names), 0);
    EXPECT_EQ(names, nullptr);  // created on the first name only
    EXPECT_EQ(tcore_wreg_getKeys("SOFTWARE\\Missing", &names), TCORE_ERR_REG_OPEN);
    EXPECT_EQ(tcore_wreg_getKeys("SOFTWARE", nullptr), TCORE_ERR_ARG);
}

}  // namespace
