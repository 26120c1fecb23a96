/*
 * These tests exercise a file-backed registry in which each key is a directory under a root in the
 * test home, holding a values.reg text file of value lines. They check case-insensitive lookups,
 * parsing and canonical formatting of value lines, keeping unreadable lines across writes, and
 * importing .reg files in UTF-8 or UTF-16LE. The fixture puts every parse warning into g_warnings
 * while a test runs. Tests also read and plant raw values.reg text through valuesFile, readFile
 * and writeFile to check the on-disk form directly.
 */
#include "plat_paths.h"
#include "plat_registry.h"

#include "sealdesk_test.h"

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace plat::reg;
using sealdesk_test::readFile;
using sealdesk_test::writeFile;

namespace {

// Collects every message passed to the warning handler in order; tests compare its size and text
// with the file line numbers the reader reports, so it is cleared before each read whose warnings
// are counted.
std::vector<std::string> g_warnings;
void captureWarning(const std::string &m) { g_warnings.push_back(m); }

class RegistryTest : public sealdesk_test::HomeTest {
protected:
    // Clearing comes before installing the handler so warnings left from an earlier test never
    // count in this one.
    void SetUp() override {
        HomeTest::SetUp();
        g_warnings.clear();
        setWarningHandler(captureWarning);
    }
    // The handler is reset to nullptr before the base teardown, so the registry stops reporting
    // into g_warnings once this fixture's test is over.
    void TearDown() override {
        setWarningHandler(nullptr);
        HomeTest::TearDown();
    }
    // Path of the values.reg file inside the directory keyDir gives for a key; tests use it to
    // inspect or plant the raw text.
    std::string valuesFile(Root root, const std::string &path) { return keyDir(root, path) + "/values.reg"; }
};

// Each root maps to a fixed directory under the home: machine/registry for LocalMachine and
// user/registry for CurrentUser.
TEST_F(RegistryTest, RootsLiveUnderTheHome) {
    EXPECT_EQ(rootDir(LocalMachine), home() + "/machine/registry");
    EXPECT_EQ(rootDir(CurrentUser), home() + "/user/registry");
    // The roots always exist, even before anything was written.
    EXPECT_TRUE(keyExists(LocalMachine, ""));
    // Listing an untouched root succeeds and yields no subkeys rather than reporting a missing
    // key.
    std::vector<std::string> keys;
    EXPECT_EQ(listSubkeys(LocalMachine, "", &keys), PLAT_REG_OK);
    EXPECT_TRUE(keys.empty());
}

TEST_F(RegistryTest, ValuesRoundTripWithoutRegardToCase) {
    const std::string key = "SOFTWARE\\TARN_II\\Log";
    ASSERT_EQ(setValue(CurrentUser, key, Value::text("SignLogPath", "/var/log/x/")), PLAT_REG_OK);
    ASSERT_EQ(setValue(CurrentUser, key, Value::dword("Count", 0xA1B2C3D4)), PLAT_REG_OK);
    ASSERT_EQ(setValue(CurrentUser, key, Value::binary("Blob", {0x30, 0x82, 0x00, 0xff})), PLAT_REG_OK);
    // An empty name is the default value, which the file stores as @= (checked further down).
    ASSERT_EQ(setValue(CurrentUser, key, Value::text("", "default")), PLAT_REG_OK);
    Value multi;
    multi.name = "Multi";
    multi.type = MultiString;
    // MultiString data is raw NUL-terminated strings, here "a" and "bc", closed by an extra NUL.
    multi.data = {'a', 0, 'b', 'c', 0, 0};
    ASSERT_EQ(setValue(CurrentUser, key, multi), PLAT_REG_OK);

    Value v;
    // Key path and value name differ in case from how they were written, yet the lookup succeeds.
    ASSERT_EQ(getValue(CurrentUser, "software\\tarn_ii\\LOG", "signlogpath", &v), PLAT_REG_OK);
    EXPECT_EQ(v.type, String);
    EXPECT_EQ(v.asText(), "/var/log/x/");
    ASSERT_EQ(getValue(CurrentUser, key, "COUNT", &v), PLAT_REG_OK);
    EXPECT_EQ(v.asDword(), 0xA1B2C3D4u);
    ASSERT_EQ(getValue(CurrentUser, key, "Blob", &v), PLAT_REG_OK);
    EXPECT_EQ(v.data, (std::vector<uint8_t>{0x30, 0x82, 0x00, 0xff}));
    ASSERT_EQ(getValue(CurrentUser, key, "", &v), PLAT_REG_OK);
    EXPECT_EQ(v.asText(), "default");
    ASSERT_EQ(getValue(CurrentUser, key, "multi", &v), PLAT_REG_OK);
    EXPECT_EQ(v.data, multi.data);

    // Overwriting keeps the stored spelling and the order of the file.
    ASSERT_EQ(setValue(CurrentUser, key, Value::text("SIGNLOGPATH", "/tmp/")), PLAT_REG_OK);
    // The overwrite used "SIGNLOGPATH", but the line keeps the spelling "SignLogPath" and stays at
    // offset 0 because that value was written first.
    std::string file = readFile(valuesFile(CurrentUser, key));
    EXPECT_EQ(file.find("\"SignLogPath\"=\"/tmp/\"\n"), 0u) << file;
    // A dword is written as exactly eight lowercase hex digits: 0xA1B2C3D4 becomes a1b2c3d4.
    EXPECT_NE(file.find("\"Count\"=dword:a1b2c3d4\n"), std::string::npos) << file;
    EXPECT_NE(file.find("@=\"default\"\n"), std::string::npos) << file;

    // Writes leave no temporary files behind.
    for (auto &e : fs::directory_iterator(keyDir(CurrentUser, key)))
        EXPECT_TRUE(e.is_directory() || e.path().filename() == "values.reg") << e.path();
    EXPECT_TRUE(g_warnings.empty());
}

TEST_F(RegistryTest, MissingKeysAndValues) {
    Value v;
    EXPECT_EQ(getValue(LocalMachine, "SOFTWARE\\Nothing", "x", &v), PLAT_REG_NO_KEY);
    ASSERT_EQ(createKey(LocalMachine, "SOFTWARE\\Empty"), PLAT_REG_OK);
    EXPECT_EQ(getValue(LocalMachine, "SOFTWARE\\Empty", "x", &v), PLAT_REG_NO_VALUE);
    EXPECT_EQ(deleteValue(LocalMachine, "SOFTWARE\\Empty", "x"), PLAT_REG_NO_VALUE);
    EXPECT_EQ(deleteValue(LocalMachine, "SOFTWARE\\Nothing", "x"), PLAT_REG_NO_KEY);
    std::vector<std::string> keys;
    EXPECT_EQ(listSubkeys(LocalMachine, "SOFTWARE\\Nothing", &keys), PLAT_REG_NO_KEY);
    // Each path must be refused: a ".." or "." component, a forward slash, an embedded NUL (the
    // length 3 keeps the NUL in the string), and a component named values.reg in any case, which
    // would clash with the values file.
    const std::string bad[] = {"SOFTWARE\\..\\x", "a/b", "SOFTWARE\\.", std::string("a\0b", 3), "x\\Values.REG"};
    for (const auto &b : bad) EXPECT_EQ(createKey(LocalMachine, b), PLAT_REG_BAD_ARG) << b;
    // Checks that the ".." path created nothing under machine outside the registry root.
    EXPECT_FALSE(fs::exists(home() + "/machine/x"));
    // The root itself cannot be deleted.
    EXPECT_EQ(deleteKey(LocalMachine, ""), PLAT_REG_BAD_ARG);
}

TEST_F(RegistryTest, SubkeysSortWithoutRegardToCaseAndDeleteRecursively) {
    for (const char *k : {"beta", "Alpha", "gamma", "ALPHA2", "Delta\\Inner"})
        ASSERT_EQ(createKey(LocalMachine, std::string("SOFTWARE\\P\\") + k), PLAT_REG_OK);
    // The same key in another case is not created twice.
    ASSERT_EQ(createKey(LocalMachine, "software\\p\\BETA"), PLAT_REG_OK);
    std::vector<std::string> keys;
    ASSERT_EQ(listSubkeys(LocalMachine, "SOFTWARE\\P", &keys), PLAT_REG_OK);
    // Names keep their first spelling and sort ignoring case, so "Alpha" comes before "ALPHA2" as
    // its prefix; "Delta" is listed because creating Delta\Inner made it as a parent.
    EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "ALPHA2", "beta", "Delta", "gamma"}));

    // Deleting with a different case removes the whole subtree, Inner included.
    ASSERT_EQ(deleteKey(LocalMachine, "software\\P\\delta"), PLAT_REG_OK);
    EXPECT_FALSE(keyExists(LocalMachine, "SOFTWARE\\P\\Delta\\Inner"));
    // A second delete of the removed key reports NO_KEY, not OK.
    EXPECT_EQ(deleteKey(LocalMachine, "SOFTWARE\\P\\Delta"), PLAT_REG_NO_KEY);
}

// A Wow6432Node component is folded away: the value written under SOFTWARE\Wow6432Node\TARN_II is
// read from SOFTWARE\TARN_II, and no directory is made for that component.
TEST_F(RegistryTest, BothViewsAreOneStore) {
    ASSERT_EQ(setValue(LocalMachine, "SOFTWARE\\Wow6432Node\\TARN_II", Value::text("A", "1")), PLAT_REG_OK);
    Value v;
    EXPECT_EQ(getValue(LocalMachine, "SOFTWARE\\TARN_II", "A", &v), PLAT_REG_OK);
    EXPECT_FALSE(fs::exists(rootDir(LocalMachine) + "/SOFTWARE/Wow6432Node"));
}

TEST_F(RegistryTest, MalformedValuesLinesAreReportedSkippedAndKept) {
    ASSERT_EQ(createKey(LocalMachine, "SOFTWARE\\K"), PLAT_REG_OK);
    const std::string file = valuesFile(LocalMachine, "SOFTWARE\\K");
    writeFile(file,
              "\"First\"=\"1\"\n"
              "this is not a value\n"
              "\"Num\"=dword:xyz\n"
              "; a comment\n"
              "\"Unterminated=\"x\n"
              "\"Hex\"=hex:01,\\\n"
              "  02,03\n"
              "\"Last\"=dword:00000002\n");
    std::vector<Value> values;
    ASSERT_EQ(listValues(LocalMachine, "SOFTWARE\\K", &values), PLAT_REG_OK);
    // Three values remain: First, Hex with bytes 1,2,3 joined across the continuation, and Last.
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].asText(), "1");
    EXPECT_EQ(values[1].data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(values[2].asDword(), 2u);
    ASSERT_EQ(g_warnings.size(), 3u);
    EXPECT_NE(g_warnings[0].find("values.reg:2: "), std::string::npos) << g_warnings[0];
    EXPECT_NE(g_warnings[1].find("values.reg:3: "), std::string::npos) << g_warnings[1];
    EXPECT_NE(g_warnings[2].find("values.reg:5: "), std::string::npos) << g_warnings[2];

    // A write keeps the lines it cannot read exactly as they were.
    ASSERT_EQ(setValue(LocalMachine, "SOFTWARE\\K", Value::text("New", "n")), PLAT_REG_OK);
    std::string after = readFile(file);
    // The malformed lines are written back verbatim and in order, still directly after the "First"
    // line.
    EXPECT_NE(after.find("\nthis is not a value\n\"Num\"=dword:xyz\n"), std::string::npos) << after;
    EXPECT_NE(after.find("\"New\"=\"n\"\n"), std::string::npos) << after;
    ASSERT_EQ(listValues(LocalMachine, "SOFTWARE\\K", &values), PLAT_REG_OK);
    // Four values: the three readable ones plus New.
    EXPECT_EQ(values.size(), 4u);
}

TEST_F(RegistryTest, ValueLineSyntax) {
    struct Case {
        const char *line;
        bool ok;
        uint32_t type;
        std::vector<uint8_t> data;
        const char *canonical;  // formatValueLine of the parsed value
    };
    const Case cases[] = {
        {"\"a\"=\"x \\\"q\\\" \\\\\"", true, String, {'x', ' ', '"', 'q', '"', ' ', '\\'}, "\"a\"=\"x \\\"q\\\" \\\\\""},
        {"@=\"d\"", true, String, {'d'}, "@=\"d\""},
        {"\"n\" = dword:1", true, Dword, {1, 0, 0, 0}, "\"n\"=dword:00000001"},
        {"\"n\"=DWORD:FFFFFFFF", true, Dword, {255, 255, 255, 255}, "\"n\"=dword:ffffffff"},
        {"\"b\"=hex:", true, Binary, {}, "\"b\"=hex:"},
        {"\"b\"=hex:0A,ff,", true, Binary, {10, 255}, "\"b\"=hex:0a,ff"},
        {"\"e\"=hex(2):41,00,00,00", true, ExpandString, {'A'}, "\"e\"=hex(2):41,00,00,00"},
        {"\"s\"=hex(1):04,4e,00,00", true, String, {0xE4, 0xB8, 0x84}, "\"s\"=\"\xE4\xB8\x84\""},
        {"\"q\"=hex(b):01,02,03,04,05,06,07,08", true, 11, {1, 2, 3, 4, 5, 6, 7, 8}, "\"q\"=hex(b):01,02,03,04,05,06,07,08"},
        {"\"n\"=dword:123456789", false, 0, {}, nullptr},
        {"\"n\"=dword:", false, 0, {}, nullptr},
        {"\"b\"=hex:1,2", false, 0, {}, nullptr},
        {"\"b\"=hex:0g", false, 0, {}, nullptr},
        {"\"b\"=hex(zz):00", false, 0, {}, nullptr},
        {"\"s\"=\"open", false, 0, {}, nullptr},
        {"\"s\"=\"x\" trailing", false, 0, {}, nullptr},
        {"\"\"=\"x\"", false, 0, {}, nullptr},
        {"name=\"x\"", false, 0, {}, nullptr},
        {"\"s\"", false, 0, {}, nullptr},
        {"\"s\"=str", false, 0, {}, nullptr},
    };
    for (const auto &c : cases) {
        Value v;
        // del starts true so the later check proves the parser clears it for an ordinary value.
        bool del = true;
        std::string reason;
        bool ok = parseValueLine(c.line, &v, &del, &reason);
        ASSERT_EQ(ok, c.ok) << c.line << " " << reason;
        if (!ok) {
            // Every rejection must give a reason.
            EXPECT_FALSE(reason.empty());
            continue;
        }
        EXPECT_FALSE(del);
        EXPECT_EQ(v.type, c.type) << c.line;
        EXPECT_EQ(v.data, c.data) << c.line;
        // Formatting the parsed value gives the canonical line, such as 00000001 for dword:1.
        EXPECT_EQ(formatValueLine(v), c.canonical) << c.line;
    }
    Value v;
    // del starts false so the check after it proves "=-" sets it, marking a deletion while still
    // filling in the name.
    bool del = false;
    std::string reason;
    ASSERT_TRUE(parseValueLine("\"gone\"=-", &v, &del, &reason));
    EXPECT_TRUE(del);
    EXPECT_EQ(v.name, "gone");
}

TEST_F(RegistryTest, WindowsDataOfTextIsUtf16WithTerminator) {
    // Text becomes UTF-16LE plus a two-byte NUL: U+4E04 gives 04 4E; an empty string is just the
    // terminator; U+1F600 (F0 9F 98 80) becomes the surrogate pair D83D DE00 in little-endian
    // order.
    EXPECT_EQ(Value::text("a", "A\xE4\xB8\x84").windowsData(), (std::vector<uint8_t>{'A', 0, 0x04, 0x4E, 0, 0}));
    EXPECT_EQ(Value::text("a", "").windowsData(), (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(Value::text("a", "\xF0\x9F\x98\x80").windowsData(),
              (std::vector<uint8_t>{0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
    EXPECT_EQ(Value::dword("d", 1).windowsData(), (std::vector<uint8_t>{1, 0, 0, 0}));
    Value m;
    m.type = MultiString;
    m.data = {'a', 0, 0};
    // MultiString bytes are each widened to two bytes, so the three bytes 'a',0,0 become six.
    EXPECT_EQ(m.windowsData(), (std::vector<uint8_t>{'a', 0, 0, 0, 0, 0}));
}

TEST_F(RegistryTest, ImportRoundTrip) {
    sealdesk_test::TempDir dir;
    const std::string reg = dir.str() + "/drivers.reg";
    // The file uses CRLF line endings and holds a hex value continued across lines, a value set
    // and then removed with =-, and a [-...] section that deletes a key.
    writeFile(reg,
              "Windows Registry Editor Version 5.00\r\n"
              "\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN_II\\Cryptography\\SKF\\Provider\\Soft]\r\n"
              "\"SKFImagePath\"=\"/usr/lib/softskf.so\"\r\n"
              "\"Blob\"=hex:30,82,01,\\\r\n"
              "  0a,0b\r\n"
              "\r\n"
              "[HKEY_CURRENT_USER\\SOFTWARE\\TARN_II\\Log]\r\n"
              "\"SignLogPath\"=\"/tmp/logs/\"\r\n"
              "\"Old\"=\"x\"\r\n"
              "\"Old\"=-\r\n"
              "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Stale]\r\n");
    // Stale gets a subkey so the section delete must be recursive.
    ASSERT_EQ(createKey(LocalMachine, "SOFTWARE\\Stale\\Below"), PLAT_REG_OK);
    std::vector<std::string> errors;
    // Five counts the value lines applied, the =- removal included; the [-...] section adds
    // nothing to it.
    EXPECT_EQ(importFile(reg, &errors), 5);
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(keyExists(LocalMachine, "SOFTWARE\\Stale"));

    Value v;
    ASSERT_EQ(getValue(LocalMachine, "SOFTWARE\\TARN_II\\Cryptography\\SKF\\Provider\\Soft", "SKFImagePath", &v), 0);
    EXPECT_EQ(v.asText(), "/usr/lib/softskf.so");
    ASSERT_EQ(getValue(LocalMachine, "SOFTWARE\\TARN_II\\Cryptography\\SKF\\Provider\\Soft", "Blob", &v), 0);
    EXPECT_EQ(v.data, (std::vector<uint8_t>{0x30, 0x82, 0x01, 0x0a, 0x0b}));
    EXPECT_EQ(getValue(CurrentUser, "SOFTWARE\\TARN_II\\Log", "Old", &v), PLAT_REG_NO_VALUE);

    // The same content as UTF-16LE with a byte-order mark (as regedit writes it).
    ASSERT_EQ(deleteKey(CurrentUser, "SOFTWARE"), PLAT_REG_OK);
    std::string ascii =
        "Windows Registry Editor Version 5.00\r\n[HKEY_CURRENT_USER\\SOFTWARE\\TARN_II\\Log]\r\n"
        "\"SignLogPath\"=\"/tmp/\xE6\x97\xA5/\"\r\n";
    // FF FE is the UTF-16LE byte-order mark.
    std::string wide = "\xFF\xFE";
    for (uint8_t b : std::vector<uint8_t>{} ) (void)b;
    // Encode: every character here is ASCII except one CJK character (U+65E5).
    for (size_t i = 0; i < ascii.size(); ++i) {
        // The three-byte UTF-8 sequence E6 97 A5 becomes one code unit, E5 65 in little-endian
        // order, and i += 2 skips its two continuation bytes; every other byte gets a zero high
        // byte.
        if (static_cast<unsigned char>(ascii[i]) == 0xE6) {
            wide += "\xE5\x65";
            i += 2;
        } else {
            wide += ascii[i];
            wide += '\0';
        }
    }
    writeFile(reg, wide);
    // One value line is applied, and the text is stored back as UTF-8.
    EXPECT_EQ(importFile(reg, &errors), 1);
    ASSERT_EQ(getValue(CurrentUser, "SOFTWARE\\TARN_II\\Log", "SignLogPath", &v), 0);
    EXPECT_EQ(v.asText(), "/tmp/\xE6\x97\xA5/");
}

// Hex data that still continues ("\" at the end) when values.reg ends reads
// as if the file went on with empty lines, so the line means the same after
// a write has added values behind it: bad data stays a kept bad line that
// swallows nothing, good data stays the same value.
TEST_F(RegistryTest, HexContinuedPastTheEndReadsTheSameAfterAWrite) {
    // A bad ending must give one warning and no value each time it is read; a good one gives bytes
    // 01,02. The last good case ends the file with an open continuation after 02.
    const struct {
        const char *ending;
        bool good;  // the line is a value (01,02), else a bad line that is kept
    } cases[] = {
        {"\"Last\"=hex:zz,\\\n", false},             // one continuation open
        {"\"Last\"=hex:zz,\\", false},                // the same without a final line feed
        {"\"Last\"=hex:zz,\\\\\n", false},           // two: the second "\" continues too
        {"\"Last\"=hex:zz,\\ \\\r\n", false},         // blanks between them, CRLF
        {"\"Last\"=hex(7):zz,\\\n  \\\n", false},     // a continued line that still continues
        {"\"Last\"=hex:01,02,\\\n", true},
        {"\"Last\"=hex:01,\\\n 02\\", true},
    };
    for (const auto &c : cases) {
        // The key is created each round because the round ends by deleting it.
        ASSERT_EQ(createKey(LocalMachine, "SOFTWARE\\Open"), PLAT_REG_OK);
        const std::string file = valuesFile(LocalMachine, "SOFTWARE\\Open");
        writeFile(file, std::string("\"First\"=\"1\"\n") + c.ending);
        // Only warnings from reading this round's file count.
        g_warnings.clear();
        Value last;
        EXPECT_EQ(getValue(LocalMachine, "SOFTWARE\\Open", "Last", &last), c.good ? PLAT_REG_OK : PLAT_REG_NO_VALUE)
            << c.ending;
        EXPECT_EQ(g_warnings.size(), c.good ? 0u : 1u) << c.ending;
        // Two writes check that the open continuation swallows neither one nor two value lines
        // added after it.
        for (const char *name : {"New", "Newer"}) {
            ASSERT_EQ(setValue(LocalMachine, "SOFTWARE\\Open", Value::dword(name, 7)), PLAT_REG_OK);
            Value v;
            EXPECT_EQ(getValue(LocalMachine, "SOFTWARE\\Open", name, &v), PLAT_REG_OK) << c.ending << readFile(file);
            EXPECT_EQ(v.asDword(), 7u) << c.ending;
        }
        std::vector<Value> values;
        g_warnings.clear();
        ASSERT_EQ(listValues(LocalMachine, "SOFTWARE\\Open", &values), PLAT_REG_OK);
        EXPECT_EQ(g_warnings.size(), c.good ? 0u : 1u) << c.ending << readFile(file);
        // Four is First, Last, New and Newer; without a readable Last it is three.
        EXPECT_EQ(values.size(), c.good ? 4u : 3u) << c.ending;
        if (c.good) {
            Value v;
            ASSERT_EQ(getValue(LocalMachine, "SOFTWARE\\Open", "Last", &v), PLAT_REG_OK);
            EXPECT_EQ(v.data, (std::vector<uint8_t>{1, 2})) << c.ending;
        } else {
            std::string raw = c.ending;
            // The text is compared only up to its last backslash, so the check does not depend on
            // the line ending written after it.
            raw = raw.substr(0, raw.find_last_of('\\') + 1);
            EXPECT_NE(readFile(file).find(raw), std::string::npos) << c.ending << readFile(file);
        }
        ASSERT_EQ(deleteKey(LocalMachine, "SOFTWARE\\Open"), PLAT_REG_OK);
    }
}

// Text already in memory is read exactly as the same text in a file, and
// its reports carry the name the caller gives.
TEST_F(RegistryTest, TextInMemoryReadsAsItsFile) {
    const std::string text =
        "\"A\"=\"1\"\n"
        "bad line\n"
        "\"a\"=dword:00000002\n"
        "\"Hex\"=hex:01,\\\n  02\n";
    ASSERT_EQ(createKey(CurrentUser, "SOFTWARE\\M"), PLAT_REG_OK);
    writeFile(valuesFile(CurrentUser, "SOFTWARE\\M"), text);
    std::vector<Value> fromFile, fromText;
    ASSERT_EQ(listValues(CurrentUser, "SOFTWARE\\M", &fromFile), PLAT_REG_OK);
    g_warnings.clear();
    // parseValues returns every line that parses, so the case duplicate appears twice here.
    parseValues(text, "memory.reg", &fromText);
    // Every line that parses, in order; the store then keeps the first "A".
    ASSERT_EQ(fromText.size(), 3u);
    EXPECT_EQ(fromText[0].name, "A");
    EXPECT_EQ(fromText[1].name, "a");
    // The store keeps only the first of the two names, so the second entry read from the file is
    // Hex, matching the third parsed line.
    ASSERT_EQ(fromFile.size(), 2u);
    EXPECT_EQ(fromFile[0].data, fromText[0].data);
    EXPECT_EQ(fromFile[1].data, fromText[2].data);
    // A warning reads as name:line: reason, with the name the caller passed.
    EXPECT_EQ(g_warnings, std::vector<std::string>{"memory.reg:2: expected \"name\"= or @="});

    std::vector<std::string> errors;
    EXPECT_EQ(importText("Windows Registry Editor Version 5.00\n[HKCU\\SOFTWARE\\T]\n" + text, "in.reg", &errors), 3);
    EXPECT_EQ(errors, std::vector<std::string>{"in.reg:4: expected \"name\"= or @="});
    Value v;
    ASSERT_EQ(getValue(CurrentUser, "SOFTWARE\\T", "A", &v), PLAT_REG_OK);
    EXPECT_EQ(v.asDword(), 2u);  // the import wrote "a" over "A"
}

TEST_F(RegistryTest, ImportReportsBadLinesAndKeepsTheRest) {
    sealdesk_test::TempDir dir;
    const std::string reg = dir.str() + "/bad.reg";
    writeFile(reg,
              "Windows Registry Editor Version 5.00\n"
              "\"Orphan\"=\"no section yet\"\n"            // 2
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Good]\n"
              "\"A\"=\"1\"\n"
              "garbage\n"                                  // 5
              "\"B\"=dword:2\n"
              "[HKEY_CLASSES_ROOT\\x]\n"                   // 7
              "\"C\"=\"lost with its section\"\n"          // 8
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Good\n"      // 9
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Good\\..]\n" // 10
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Good]\n"
              "\"D\"=hex:zz\n"                             // 12
              "\"E\"=\"e\"\n");
    std::vector<std::string> errors;
    // Three value lines apply: A, B and E.
    EXPECT_EQ(importFile(reg, &errors), 3);
    std::vector<int> lines;
    for (const auto &e : errors) {
        // The number after ".reg:" is the line that was reported.
        size_t colon = e.find(".reg:");
        ASSERT_NE(colon, std::string::npos) << e;
        lines.push_back(atoi(e.c_str() + colon + 5));
    }
    EXPECT_EQ(lines, (std::vector<int>{2, 5, 7, 8, 9, 10, 12}));
    std::vector<Value> values;
    ASSERT_EQ(listValues(LocalMachine, "SOFTWARE\\Good", &values), 0);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].name, "A");
    EXPECT_EQ(values[1].name, "B");
    EXPECT_EQ(values[2].name, "E");

    // No header: nothing at all is imported.
    writeFile(reg, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"A\"=\"1\"\n");
    errors.clear();
    EXPECT_EQ(importFile(reg, &errors), PLAT_REG_BAD_FILE);
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_FALSE(keyExists(LocalMachine, "SOFTWARE\\Other"));
    // A file that cannot be read gives PLAT_REG_IO.
    EXPECT_EQ(importFile(dir.str() + "/missing.reg", &errors), PLAT_REG_IO);
}

}  // namespace

namespace {

// Whatever a values.reg or .reg file holds, reading it never crashes and
// never loses the good lines around the bad ones.
TEST_F(RegistryTest, ArbitraryInputNeverBreaksTheStore) {
    // A fixed seed makes every run use the same 200 junk lines, so a failure can be repeated.
    std::mt19937 rng(4711);
    const char *pieces[] = {"\"", "\\", "=", "@", "hex", "hex(", "(7)", ":", ",", "dword:", "ff", "0",
                            "-", "[", "]", "HKEY_LOCAL_MACHINE\\", "\r", "\n", " ", "\xff", "\x00", ";"};
    for (int round = 0; round < 200; ++round) {
        std::string junk;
        // Each junk line joins 1 to 30 pieces of registry syntax.
        int n = 1 + static_cast<int>(rng() % 30);
        for (int i = 0; i < n; ++i) junk += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        Value v;
        bool del;
        std::string reason;
        // The result is ignored; the parser only has to return on any input.
        parseValueLine(junk, &v, &del, &reason);

        ASSERT_EQ(createKey(LocalMachine, "SOFTWARE\\F"), PLAT_REG_OK);
        // The junk sits between two good lines, so damage to its neighbours shows up.
        writeFile(valuesFile(LocalMachine, "SOFTWARE\\F"), "\"Good\"=\"1\"\n" + junk + "\n\"Tail\"=dword:00000002\n");
        std::vector<Value> values;
        ASSERT_EQ(listValues(LocalMachine, "SOFTWARE\\F", &values), PLAT_REG_OK);
        // Good, written before the junk, must always be read and come first.
        ASSERT_GE(values.size(), 1u) << junk;
        EXPECT_EQ(values[0].name, "Good");
        Value tail;
        // A junk line ending in "\" after hex data may take the next line with it; otherwise Tail survives.
        if (junk.find("hex") == std::string::npos) {
            EXPECT_EQ(getValue(LocalMachine, "SOFTWARE\\F", "Tail", &tail), PLAT_REG_OK) << junk;
        }

        sealdesk_test::TempDir dir;
        writeFile(dir.str() + "/j.reg", "Windows Registry Editor Version 5.00\n" + junk + "\n");
        std::vector<std::string> errors;
        // With a valid header the import must still return a count of zero or more, whatever the
        // junk holds.
        EXPECT_GE(importFile(dir.str() + "/j.reg", &errors), 0);
    }
}

}  // namespace
