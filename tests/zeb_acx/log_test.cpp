/*
 * Exercises the signing log through its public calls. It covers where the file name comes from:
 * the SignLogPath registry value under the current user, an explicit path, or a path a request
 * asks for. It also covers how each line is laid out, how the file rotates at its size limit, and
 * what happens after close or when a name does not fit. Each test runs in a fresh home from
 * HomeTest and starts and ends with the log closed and tcore_log_sink cleared, so no test sees
 * another's open file or sink. Written lines are read back whole and their prefix is checked byte
 * by byte with splitLine.
 */
#include "zeb_acx_log.h"

#include "plat_registry.h"
#include "sealdesk_test.h"
#include "tcore_log.h"

#include <cctype>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using sealdesk_test::readFile;

namespace {

class LogTest : public sealdesk_test::HomeTest {
protected:
    // The log and the library sink are process-wide, so they are closed and cleared before each
    // test; otherwise a file left open by an earlier test would receive this test's lines.
    void SetUp() override {
        HomeTest::SetUp();
        zeb_acx_log_close();
        tcore_log_sink = nullptr;
    }
    void TearDown() override {
        // The log is closed before HomeTest::TearDown runs, so the file is no longer held open by
        // the log during the base fixture's teardown.
        zeb_acx_log_close();
        tcore_log_sink = nullptr;
        HomeTest::TearDown();
    }
    // ASSERT_EQ inside a void helper only returns from the helper, so a failed registry write does
    // not stop the calling test by itself.
    void setLogPath(const std::string &v) {
        ASSERT_EQ(plat::reg::setValue(plat::reg::CurrentUser, "SOFTWARE\\TARN_II\\Log",
                                      plat::reg::Value::text("SignLogPath", v)),
                  0);
    }
    // Splits on '\n' only, so a '\r' would stay in the line, and two feeds in a row give an empty
    // string. Text after the final feed is reported as a failure and not returned. Example:
    // "a\n\nb\n" gives {"a", "", "b"}.
    static std::vector<std::string> lines(const std::string &path) {
        std::vector<std::string> v;
        std::string s = readFile(path), cur;
        for (char c : s) {
            if (c == '\n') {
                v.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(c);
            }
        }
        EXPECT_TRUE(cur.empty()) << "last line not ended";
        return v;
    }
};

// With no SignLogPath value and no explicit path, init still returns 0, but it opens nothing and
// installs no sink. Messages go nowhere, getLogPath reports ZEB_ACX_ERR_LOG_PATH, and no
// _server.txt file appears anywhere under home.
TEST_F(LogTest, WithoutSignLogPathLoggingStaysOff) {
    EXPECT_EQ(zeb_acx_log_init(nullptr, -1), 0);
    EXPECT_EQ(zeb_acx_log_currentName(), nullptr);
    EXPECT_EQ(tcore_log_sink.load(), nullptr);
    zeb_acx_log_info("InitInstance:%s,", "sealdesk_corvina");
    char out[256];
    EXPECT_EQ(zeb_acx_getLogPath(out), ZEB_ACX_ERR_LOG_PATH);
    for (auto &e : fs::recursive_directory_iterator(home()))
        EXPECT_EQ(e.path().filename().string().find("_server.txt"), std::string::npos) << e.path();
}

// The registry value is put in front of the fixed file name as it is, with no separator added. A
// trailing slash therefore decides whether the file lands inside logs or beside it as
// logssealdesk_corvina_server.txt. getLogPath returns the length of the value.
TEST_F(LogTest, SignLogPathIsJoinedWithoutSeparator) {
    struct Case {
        std::string value;
        std::string file;
    };
    // The folder must exist for the first case; the second case writes into home itself.
    fs::create_directories(home() + "/logs");
    const Case cases[] = {
        {home() + "/logs/", home() + "/logs/sealdesk_corvina_server.txt"},
        {home() + "/logs", home() + "/logssealdesk_corvina_server.txt"},
    };
    for (const auto &c : cases) {
        setLogPath(c.value);
        char out[256];
        EXPECT_EQ(zeb_acx_getLogPath(out), static_cast<int>(c.value.size()));
        ASSERT_EQ(zeb_acx_log_init(nullptr, -1), 0);
        ASSERT_NE(zeb_acx_log_currentName(), nullptr);
        EXPECT_EQ(std::string(zeb_acx_log_currentName()), c.file);
        EXPECT_FALSE(fs::exists(c.file));  // created by the first line only
        zeb_acx_log_info("InitInstance:%s,", "sealdesk_corvina");
        ASSERT_TRUE(fs::exists(c.file));
    }
}

// Splits "[pid] [LVL] [YYYY/MM/DD_hh:mm:ss] message"; false when the
// prefix is not exactly that (this process's id, ERR or INF, digits).
static bool splitLine(const std::string &line, std::string *level, std::string *message) {
    // Example: pid 4242 gives the head "[4242] [", so a line written by any other process fails
    // this comparison.
    const std::string head = "[" + std::to_string(getpid()) + "] [";
    if (line.compare(0, head.size(), head) != 0) return false;
    size_t p = head.size();
    *level = line.substr(p, 3);
    if (*level != "ERR" && *level != "INF") return false;
    p += 3;
    // Each 'd' accepts any digit and every other character must match exactly. The timestamp is
    // checked for shape only, not for a valid date or time, and the message starts right after the
    // final space.
    const char *shape = "] [dddd/dd/dd_dd:dd:dd] ";
    for (size_t i = 0; shape[i]; ++i, ++p) {
        // Stops a line that ends inside the timestamp from being read past its end.
        if (p >= line.size()) return false;
        unsigned char c = static_cast<unsigned char>(line[p]);
        if (shape[i] == 'd' ? !isdigit(c) : c != static_cast<unsigned char>(shape[i])) return false;
    }
    *message = line.substr(p);
    return true;
}

// Five messages produce six lines, because the first message's own trailing '\n' is written before
// the line feed the log adds. TCORE_LOG lines come out as ERR, prefixed with the call site's file
// and line in parentheses, and are cut to 8190 characters. A 10000-character direct message is
// written whole.
TEST_F(LogTest, LineLayoutLevelsAndLibraryMessages) {
    const std::string file = home() + "/explicit.txt";
    ASSERT_EQ(zeb_acx_log_init(file.c_str(), 0), 0);
    zeb_acx_log_info("----------CreateResponse start-------------\n");
    zeb_acx_log_error("failed %d (%d)", -1033, -110021);
    TCORE_LOG("%s arg %s is NULL", "twcyt_certstore_findBySysStore", "retCerts");
    // __LINE__ here is one past the TCORE_LOG call, so subtracting one gives the line the macro
    // reports.
    int line = __LINE__ - 1;
    std::string big(10000, 'd');
    zeb_acx_log_info("%s", big.c_str());
    TCORE_LOG("%s", big.c_str());

    std::vector<std::string> l = lines(file);
    ASSERT_EQ(l.size(), 6u);
    std::string level, msg;
    ASSERT_TRUE(splitLine(l[0], &level, &msg)) << l[0];
    EXPECT_EQ(level, "INF");
    EXPECT_EQ(msg, "----------CreateResponse start-------------");
    EXPECT_EQ(l[1], "");  // the message's own line feed leaves an empty line
    ASSERT_TRUE(splitLine(l[2], &level, &msg)) << l[2];
    EXPECT_EQ(level, "ERR");
    EXPECT_EQ(msg, "failed -1033 (-110021)");
    ASSERT_TRUE(splitLine(l[3], &level, &msg)) << l[3];
    EXPECT_EQ(level, "ERR");
    EXPECT_EQ(msg, "(tests/zeb_acx/log_test.cpp " + std::to_string(line) +
                       ")twcyt_certstore_findBySysStore arg retCerts is NULL");
    ASSERT_TRUE(splitLine(l[4], &level, &msg));
    EXPECT_EQ(msg, big);  // direct messages are never cut
    ASSERT_TRUE(splitLine(l[5], &level, &msg));
    EXPECT_EQ(msg.length(), 8190u);  // library messages are
}

TEST_F(LogTest, RotatesAtTheSizeLimitKeepingOneBackup) {
    const std::string file = home() + "/rot.txt";
    // With a limit of 1 the file rotates once it has grown past 1024 bytes, which is the bound
    // this test checks against.
    ASSERT_EQ(zeb_acx_log_init(file.c_str(), 1), 0);
    std::string chunk(100, 'x');
    int written = 0;
    // The size is checked only after each write, so the file ends at most one line over 1024
    // bytes. Each line is the prefix, a three-digit counter and the 100-character chunk, which
    // stays under the 200 bytes allowed below.
    while (fs::exists(file) ? fs::file_size(file) <= 1024 : true) {
        zeb_acx_log_info("%03d %s", written++, chunk.c_str());
    }
    // Crossing the limit does not rotate by itself. Rotation happens at the next write: the whole
    // file moves to the name with "1" appended, and a fresh file holds only that new line.
    EXPECT_FALSE(fs::exists(file + "1"));
    auto sizeBefore = fs::file_size(file);
    EXPECT_GT(sizeBefore, 1024u);
    EXPECT_LT(sizeBefore, 1024u + 200u);  // over by one line at most

    zeb_acx_log_info("first after rotation");
    ASSERT_TRUE(fs::exists(file + "1"));
    EXPECT_EQ(fs::file_size(file + "1"), sizeBefore);
    std::vector<std::string> now = lines(file);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0].find("first after rotation"), std::string::npos);

    // The next rotation replaces the old backup.
    while (fs::file_size(file) <= 1024) zeb_acx_log_info("%s", chunk.c_str());
    zeb_acx_log_info("second rotation");
    EXPECT_NE(readFile(file + "1").find("first after rotation"), std::string::npos);
    EXPECT_EQ(lines(file).size(), 1u);
}

// Close can be called twice and leaves tcore_log_sink installed, so later lines from either source
// are dropped instead of written. An init that finds nothing configured does not close a log that
// is already open.
TEST_F(LogTest, CloseDropsLinesAndSetLogReopens) {
    const std::string a = home() + "/a.txt", b = home() + "/b.txt";
    ASSERT_EQ(zeb_acx_log_init(a.c_str(), 0), 0);
    zeb_acx_log_info("one");
    EXPECT_EQ(zeb_acx_log_close(), 0);
    EXPECT_EQ(zeb_acx_log_close(), 0);
    zeb_acx_log_info("dropped");
    TCORE_LOG("dropped too");
    EXPECT_EQ(tcore_log_sink.load(), zeb_acx_log_sink);  // the sink stays
    EXPECT_EQ(lines(a).size(), 1u);

    // Nothing configured: an open log stays open.
    ASSERT_EQ(zeb_acx_log_init(b.c_str(), 0), 0);
    ASSERT_EQ(zeb_acx_log_init(nullptr, 0), 0);
    ASSERT_NE(zeb_acx_log_currentName(), nullptr);
    EXPECT_EQ(std::string(zeb_acx_log_currentName()), b);
    zeb_acx_log_info("two");
    EXPECT_EQ(lines(b).size(), 1u);
}

// A name too long to fit is refused with ZEB_ACX_ERR_LOG_OBJECT and the log that was open is
// closed; no file is created under a shortened name.
TEST_F(LogTest, TooLongNamesAreRefusedNotCut) {
    // 240 characters fit the registry's 255, not with the 27 of the file name added.
    std::string dir = home() + "/" + std::string(240 - home().size() - 1, 'p');
    setLogPath(dir);
    ASSERT_EQ(zeb_acx_log_init((home() + "/open.txt").c_str(), 0), 0);
    EXPECT_EQ(zeb_acx_log_init(nullptr, 0), ZEB_ACX_ERR_LOG_OBJECT);
    EXPECT_EQ(zeb_acx_log_currentName(), nullptr);  // closed, nothing written anywhere
    zeb_acx_log_info("lost");
    std::string explicitPath = home() + "/" + std::string(300, 'q');
    EXPECT_EQ(zeb_acx_log_init(explicitPath.c_str(), 0), ZEB_ACX_ERR_LOG_OBJECT);
    EXPECT_EQ(zeb_acx_log_currentName(), nullptr);
    // Neither refused name may have left a file or folder in home.
    for (auto &e : fs::directory_iterator(home()))
        EXPECT_EQ(e.path().filename().string().find("pp"), std::string::npos) << e.path();

    // A registry value over 255 characters cannot be read at all.
    setLogPath(std::string(256, 'r'));
    char out[256];
    EXPECT_EQ(zeb_acx_getLogPath(out), ZEB_ACX_ERR_LOG_PATH);
    EXPECT_EQ(zeb_acx_log_init(nullptr, 0), 0);
    EXPECT_EQ(zeb_acx_log_currentName(), nullptr);
}

// A log a request asks for lands in <user>/log/ under the last name of
// the path it gave, whatever that path points at.
TEST_F(LogTest, ARequestedLogStaysInTheLogFolder) {
    struct Case {
        std::string requested, name;
    };
    const std::string fallback = "sealdesk_corvina_server.txt";
    const Case cases[] = {
        {"/home/someone/.bashrc", ".bashrc"},
        {"D:\\logs\\sign.log", "sign.log"},
        {"../../etc/passwd", "passwd"},
        {"plain.txt", "plain.txt"},
        {"/tmp/dir/", fallback},
        {"/tmp/..", fallback},
        {".", fallback},
        {"", fallback},
    };
    for (const Case &c : cases) EXPECT_EQ(zeb_acx_log_requestedName(c.requested.c_str()), c.name) << c.requested;

    // The requested log lands in home/user/log, which is created with read, write and execute for
    // the owner only.
    const std::string folder = home() + "/user/log";
    ASSERT_EQ(zeb_acx_log_initRequested("/etc/../tmp/x/evil.log", 0), 0);
    ASSERT_NE(zeb_acx_log_currentName(), nullptr);
    EXPECT_EQ(std::string(zeb_acx_log_currentName()), folder + "/evil.log");
    zeb_acx_log_info("inside");
    EXPECT_EQ(lines(folder + "/evil.log").size(), 1u);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all);

    // A folder others could enter is narrowed; a link in its place is refused.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::others_exec);
    ASSERT_EQ(zeb_acx_log_initRequested("again.log", 0), 0);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all);
    fs::rename(folder, home() + "/moved");
    fs::create_directory_symlink(home() + "/moved", folder);
    EXPECT_EQ(zeb_acx_log_initRequested("linked.log", 0), ZEB_ACX_ERR_LOG_OBJECT);
    EXPECT_EQ(zeb_acx_log_currentName(), nullptr);
}

}  // namespace
