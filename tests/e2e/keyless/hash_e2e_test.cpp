// Hashing through the running server, checked with `openssl dgst`.
#include "keyless_e2e.h"

#include <sys/stat.h>

namespace {

using keyless_e2e::u;
using keyless_e2e::toUrl;

// Each entry ties one digest to the name pages use, its numeric algType code and the matching
// openssl dgst option, so every server answer can be checked against openssl for the same
// algorithm; the codes are not in table order (SHA1 is 0, MD5 is 2).
struct Digest {
    const char *name;   // as pages name it
    const char *code;   // numeric code of "algType"
    const char *dgst;   // openssl dgst option
};
// SM3 comes last, and two tests rely on that: after their loops the session digest is still SM3.
const Digest kDigests[] = {
    {"MD5", "2", "-md5"},       {"SHA1", "0", "-sha1"},     {"SHA256", "1", "-sha256"},
    {"SHA384", "3", "-sha384"}, {"SHA512", "4", "-sha512"}, {"SM3", "5", "-sm3"},
};

class HashE2E : public keyless_e2e::KeylessServerTest {
protected:
    // What openssl says, in the URL-safe form the server answers.
    std::string expected(const char *dgst, const std::string &fileName) {
        // The fixture's sh runs in the work folder, so a bare file name resolves there; -binary
        // gives the raw digest and base64 -A puts it on one line, which toUrl then turns into the
        // server's form ('+', '/' and '=' become '-', '_' and '~').
        std::string out = sh("openssl dgst " + std::string(dgst) + " -binary '" + fileName + "' | openssl base64 -A");
        return toUrl(out);
    }
};

TEST_F(HashE2E, DataDigestsEqualOpenssl) {
    // Bytes whose base64 has "+", "/" and padding, as a page would send them.
    std::string data = "\xfb\xff\xfe hashed by the server \xc3\xa9";
    // The same bytes go to a file, so openssl hashes exactly what the request carries.
    write("data.bin", data);
    for (const Digest &d : kDigests) {
        std::string want = expected(d.dgst, "data.bin");
        std::map<std::string, std::string> got;
        EXPECT_EQ(err("method=Tii_CreateHashDataEx&oriData=" + u(data) + "&algType=" + d.code + "&", &got), "0");
        EXPECT_EQ(got["hashData"], want) << d.name;

        // Setting the digest by name changes it for the session, and the plain Tii_CreateHashData
        // call that follows uses it.
        EXPECT_EQ(err(std::string("method=Tii_SetSignHash&algType=") + d.name + "&"), "0");
        EXPECT_EQ(err("method=Tii_CreateHashData&oriData=" + u(data) + "&", &got), "0");
        EXPECT_EQ(got["hashData"], want) << d.name;
    }
    // Every byte is hashed, a NUL byte and what follows it included.
    write("abc0def", std::string("abc\0def", 7));
    std::map<std::string, std::string> got;
    // algType 5 is SM3 in kDigests.
    EXPECT_EQ(err("method=Tii_CreateHashDataEx&oriData=" + u(std::string("abc\0def", 7)) + "&algType=5&", &got), "0");
    EXPECT_EQ(got["hashData"], expected("-sm3", "abc0def"));
    EXPECT_EQ(err("method=Tii_CreateHashData&oriData=" + u(std::string("abc\0def", 7)) + "&", &got), "0");
    EXPECT_EQ(got["hashData"], expected("-sm3", "abc0def")) << "the session's digest is SM3 after the loop";
}

TEST_F(HashE2E, DigestSettingsByNameAndCode) {
    write("abc", "abc");
    std::string sha1 = expected("-sha1", "abc"), sm3 = expected("-sm3", "abc"), sha256 = expected("-sha256", "abc");
    // Ignores err and hashes "abc" with the session's current digest; if the answer has no
    // hashData, the result is an empty string.
    auto hashNow = [&] {
        std::map<std::string, std::string> got;
        err("method=Tii_CreateHashData&oriData=" + u("abc") + "&", &got);
        return got["hashData"];
    };
    // The cases run in order, and each digestAfter depends on what the cases before it left; for
    // example, "SHA-256" fails with -2035 and the digest stays SM3 from the first case.
    struct Case {
        std::string request, err, digestAfter;
    } cases[] = {
        {"method=Tii_SetSignHash&algType=sm3&", "0", sm3},              // any letter case
        {"method=Tii_SetSignHash&algType=SHA-256&", "-2035", sm3},      // unknown name: unchanged
        {"method=Tii_SetSignHash&algType=&", "-1001", sm3},
        {"method=Tii_SetSignHash&", "-1001", sm3},
        {"method=Tii_InitEx&algType=sha256&", "0", sha256},
        {"method=Tii_InitEx&algType=whatever&", "0", sha256},           // not reported, kept
        {"method=Tii_InitEx&", "0", sha1},                              // SHA1 by default
        {"method=Tii_SetAlgType&algType=5&", "0", sm3},
        {"method=Tii_InitEx&algType=SHA1&", "0", sha1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(err(c.request), c.err) << c.request;
        EXPECT_EQ(hashNow(), c.digestAfter) << c.request;
    }
    // The digest of the Ex methods applies to that call only.
    EXPECT_EQ(err("method=Tii_CreateHashDataEx&oriData=" + u("abc") + "&algType=1&"), "0");
    // Still SHA1 from the last case, even though the call before it hashed with algType 1
    // (SHA256).
    EXPECT_EQ(hashNow(), sha1);
    struct Bad {
        std::string request, err;
    } bad[] = {
        {"method=Tii_CreateHashDataEx&oriData=" + u("abc") + "&algType=9&", "-2035"},
        {"method=Tii_CreateHashDataEx&oriData=" + u("abc") + "&algType=-1&", "-2035"},
        {"method=Tii_CreateHashDataEx&oriData=" + u("abc") + "&", "-1001"},
        {"method=Tii_CreateHashDataEx&algType=1&", "-1001"},
        {"method=Tii_CreateHashData&oriData=&", "-1001"},
        {"method=Tii_CreateHashData&oriData=YW*j&", "-1011"},
        {"method=Tii_CreateHashData&oriData=YWJ&", "-1011"},
    };
    for (const Bad &b : bad) {
        std::map<std::string, std::string> got;
        // A failed request must also leave hashData out of the answer.
        EXPECT_EQ(err(b.request, &got), b.err) << b.request;
        EXPECT_EQ(got.count("hashData"), 0u) << b.request;
    }
    // algType read as atoi reads it: text without digits is SHA1.
    std::map<std::string, std::string> got;
    // atoi gives 0 for "x", so SHA1; for "5th" it stops at the letter and gives 5, so SM3.
    EXPECT_EQ(err("method=Tii_CreateHashDataEx&oriData=" + u("abc") + "&algType=x&", &got), "0");
    EXPECT_EQ(got["hashData"], sha1);
    EXPECT_EQ(err("method=Tii_CreateHashDataEx&oriData=" + u("abc") + "&algType=5th&", &got), "0");
    EXPECT_EQ(got["hashData"], sm3);
}

TEST_F(HashE2E, FileDigestsEqualOpenssl) {
    // Several MiB in a folder and file with non-ASCII names.
    std::string folder = "数据 ü", name = folder + "/文件 ß.bin";
    std::filesystem::create_directories(path(folder));
    // That is 5 * 1024 * 1024 + 3 = 5242883 bytes, filled by a fixed formula, so openssl and the
    // server hash the same content on every run.
    std::string content(5 * 1024 * 1024 + 3, '\0');
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    write(name, content);
    // The server takes the absolute path as URL-safe base64 of its UTF-8 bytes.
    std::string filePath = u(path(name));
    for (const Digest &d : kDigests) {
        std::string want = expected(d.dgst, name);
        std::map<std::string, std::string> got;
        // Tii_CreatHashEx takes the digest by name, while Tii_SetAlgType below takes it by code.
        EXPECT_EQ(err("method=Tii_CreatHashEx&filePath=" + filePath + "&algType=" + d.name + "&", &got), "0");
        EXPECT_EQ(got["hashData"], want) << d.name;

        EXPECT_EQ(err(std::string("method=Tii_SetAlgType&algType=") + d.code + "&"), "0");
        EXPECT_EQ(err("method=Tii_CreatHash&filePath=" + filePath + "&", &got), "0");
        EXPECT_EQ(got["hashData"], want) << d.name;
    }
    // An unknown name falls back to the digest set before (SM3 now).
    std::map<std::string, std::string> got;
    // SHA3 is not in the table, so the digest left by the loop's last entry is used.
    EXPECT_EQ(err("method=Tii_CreatHashEx&filePath=" + filePath + "&algType=SHA3&", &got), "0");
    EXPECT_EQ(got["hashData"], expected("-sm3", name));
}

TEST_F(HashE2E, FilesThatCannotBeHashed) {
    write("empty", "");
    write("locked", "secret");
    // Mode 0 makes the file unreadable for any user but root.
    chmod(path("locked").c_str(), 0);
    mkfifo(path("fifo").c_str(), 0600);
    // An empty file, a missing path, the work folder itself and a FIFO must all fail with -1013.
    std::vector<std::string> unreadable = {path("empty"), path("missing"), dir_, path("fifo")};
    if (geteuid() != 0) unreadable.push_back(path("locked"));  // root reads it anyway
    for (const std::string &p : unreadable) {
        for (std::string method : {"Tii_CreatHash", "Tii_CreatHashEx"}) {
            std::map<std::string, std::string> got;
            EXPECT_EQ(err("method=" + method + "&filePath=" + u(p) + "&algType=SHA256&", &got), "-1013")
                << method << " " << p;
            EXPECT_EQ(got.count("hashData"), 0u);
        }
    }
    // Not base64; not UTF-8 (Tii_CreatHash uses the bytes as they are)
    EXPECT_EQ(err("method=Tii_CreatHash&filePath=%%%%&"), "-1011");
    // Path bytes 0xff 0xfe are not UTF-8: the Ex method rejects them with -1008, while
    // Tii_CreatHash tries to open that path and fails with -1013.
    EXPECT_EQ(err("method=Tii_CreatHashEx&filePath=" + u(path("\xff\xfe")) + "&algType=SM3&"), "-1008");
    EXPECT_EQ(err("method=Tii_CreatHash&filePath=" + u(path("\xff\xfe")) + "&"), "-1013");
    // Without algType the Ex method answers -1001 before the empty file comes into play.
    EXPECT_EQ(err("method=Tii_CreatHashEx&filePath=" + u(path("empty")) + "&"), "-1001");
    EXPECT_EQ(err("method=Tii_CreatHash&"), "-1001");
    // After all these failures the server must still answer.
    expectServing();
}

}  // namespace
