/*
 * Tests the log file object and the library's message path. tcore_logfile_new copies the name and
 * size limit into an object, and tcore_logfile_write checks its arguments, escapes the text and
 * appends one line. The write returns 0 whether or not the line reaches the disk, and it moves the
 * file to name1 when the file is past its limit. Library messages from TCORE_LOG and
 * tcore_log_winError go only to the global tcore_log_sink, which these tests point at captureSink
 * and TearDown resets.
 */
#include "tcore_errors.h"
#include "tcore_log.h"

#include "sealdesk_test.h"

#include <cerrno>
#include <sys/stat.h>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Holds every line handed to captureSink, in order; it lives across tests, so a test clears it
// before it counts lines.
std::vector<std::string> g_lines;
void captureSink(const char *text) { g_lines.emplace_back(text); }

class LogFileTest : public sealdesk_test::HomeTest {
protected:
    void TearDown() override {
        // Cleared before the base TearDown, so a test that installed captureSink leaves no sink
        // behind for the tests that run after it.
        tcore_log_sink = nullptr;
        HomeTest::TearDown();
    }
};

TEST_F(LogFileTest, ObjectDefaultsAndNameLimit) {
    EXPECT_EQ(tcore_logfile_new(nullptr, 0), nullptr);
    EXPECT_EQ(tcore_logfile_new("", 0), nullptr);
    struct Case {
        int requested;
        int stored;
    };
    // A request of 0 is stored as 102400; any other value, negative ones included, is stored as
    // given. For example, -1 stays -1, which the write test below relies on to turn the size check
    // off.
    const Case cases[] = {{0, 102400}, {1, 1}, {-1, -1}, {2097151, 2097151}};
    for (const auto &c : cases) {
        tcore_logfile *log = tcore_logfile_new("x.txt", c.requested);
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(log->maxSizeKb, c.stored);
        EXPECT_EQ(log->backups, 1);
        tcore_logfile_free(log);
    }
    std::string longName(300, 'n');
    tcore_logfile *log = tcore_logfile_new(longName.c_str(), 0);
    // A 300-character name keeps only its first 255 characters.
    EXPECT_EQ(std::string(log->name), longName.substr(0, 255));
    tcore_logfile_free(log);
    tcore_logfile_free(nullptr);
}

TEST_F(LogFileTest, WriteChecksLevelAndNeverFailsTheCaller) {
    const std::string file = home() + "/l.txt";
    tcore_logfile *log = tcore_logfile_new(file.c_str(), -1);
    // Levels 0, 4 and -1 are refused with TCORE_ERR_ARG before anything is opened, which is why
    // the file does not exist yet at the check below.
    for (int level : {0, 4, -1}) EXPECT_EQ(tcore_logfile_write(level, log, "x"), TCORE_ERR_ARG) << level;
    EXPECT_EQ(tcore_logfile_write(1, nullptr, "x"), TCORE_ERR_ARG);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(tcore_logfile_write(TCORE_LOG_WAR, log, "warn"), 0);
    // The level tag sits between bracketed fields, so the written line has a bracketed field
    // before and after it.
    EXPECT_NE(sealdesk_test::readFile(file).find("] [WAR] ["), std::string::npos);
    tcore_logfile_free(log);

    // A folder that does not exist: the line is lost, the call still succeeds.
    log = tcore_logfile_new((home() + "/no/such/dir/l.txt").c_str(), 0);
    // The open fails because of the missing folder, yet the caller still gets 0.
    EXPECT_EQ(tcore_logfile_write(TCORE_LOG_ERR, log, "lost"), 0);
    tcore_logfile_free(log);

    // No size check with a maximum of 0 or less.
    log = tcore_logfile_new(file.c_str(), -1);
    std::string big(3000, 'b');
    // Three 3000-byte lines would pass any positive kilobyte limit, but with a stored maximum of
    // -1 no "l.txt1" backup is made.
    for (int i = 0; i < 3; ++i) tcore_logfile_write(TCORE_LOG_INF, log, big.c_str());
    EXPECT_FALSE(fs::exists(file + "1"));
    tcore_logfile_free(log);
}

TEST_F(LogFileTest, LibraryMessagesGoOnlyToASink) {
    tcore_log_sink = nullptr;
    TCORE_LOG("nobody hears %d", 1);  // no sink: nothing happens
    g_lines.clear();
    tcore_log_sink = captureSink;
    // ENOENT is 2 on Linux, and that number appears in the line in the form "(file line) errno,
    // function".
    errno = ENOENT;
    tcore_log_winError("RegQueryValueEx", "tgsp/src/tcore/x.cpp", 81);
    TCORE_LOG("%s arg %s is NULL", "f", "a");
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "(tgsp/src/tcore/x.cpp 81) 2, RegQueryValueEx");
    // TCORE_LOG prefixes the caller's source path and line. rfind with position 0 only matches at
    // the start, so this is a prefix check.
    EXPECT_EQ(g_lines[1].rfind("(tests/tcore/log_test.cpp ", 0), 0u) << g_lines[1];
    EXPECT_NE(g_lines[1].find(")f arg a is NULL"), std::string::npos) << g_lines[1];
    std::string longFn(3000, 'f');
    tcore_log_winError(longFn.c_str(), "x.cpp", 1);
    // A 3000-character function name still yields a line of exactly 2046 characters, so the
    // formatted line is capped.
    EXPECT_EQ(g_lines.back().size(), 2046u);
}

// The file is the user's alone, a symbolic link under its name is never
// followed, and rotation moves and removes only the log's own two names.
TEST_F(LogFileTest, FileIsPrivateAndRotationStaysWithItsOwnNames) {
    const std::string dir = home() + "/logs";
    fs::create_directories(dir);
    const std::string file = dir + "/server.txt";
    // With umask 0 the process mask cannot narrow the mode, so the owner-only result must come
    // from the library itself. The old mask is put back once the file exists.
    mode_t old = umask(0);
    tcore_logfile *log = tcore_logfile_new(file.c_str(), 1);
    EXPECT_EQ(tcore_logfile_write(TCORE_LOG_INF, log, "first"), 0);
    umask(old);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);

    // A file that others could read (an earlier version's) is narrowed.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // This write narrows the widened mode again, so an existing file is checked on each write, not
    // only when the object is created.
    tcore_logfile_write(TCORE_LOG_INF, log, "again");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    tcore_logfile_free(log);

    // Links under the log's name and the backup's: the targets stay as they were.
    const std::string victim = home() + "/victim.txt", victim2 = home() + "/victim2.txt";
    sealdesk_test::writeFile(victim, "keep me\n");
    sealdesk_test::writeFile(victim2, "keep me too\n");
    const std::string linked = dir + "/linked.txt";
    fs::create_symlink(victim, linked);
    // The backup name is a link too, so a rotation of linked.txt could not reach victim2 either.
    fs::create_symlink(victim2, linked + "1");
    log = tcore_logfile_new(linked.c_str(), 1);
    // The write still returns 0 although nothing lands in the link's target.
    EXPECT_EQ(tcore_logfile_write(TCORE_LOG_INF, log, "into the link?"), 0);
    EXPECT_EQ(sealdesk_test::readFile(victim), "keep me\n");

    // A log past its size: name -> name1 inside the folder; the files
    // others named stay whole and in place.
    const std::string big = dir + "/big.txt";
    // 2000 bytes exceed the 1 KB limit stored below, so the next write rotates big.txt before it
    // appends.
    sealdesk_test::writeFile(big, std::string(2000, 'x'));
    tcore_logfile_free(log);
    log = tcore_logfile_new(big.c_str(), 1);
    fs::create_symlink(victim2, big + "1");
    // Before the rotation big.txt1 is a link. Afterwards it is a regular file with the old 2000
    // bytes, and victim2 is unchanged.
    EXPECT_EQ(tcore_logfile_write(TCORE_LOG_INF, log, "after rotation"), 0);
    EXPECT_EQ(sealdesk_test::readFile(big + "1"), std::string(2000, 'x'));
    EXPECT_FALSE(fs::is_symlink(big + "1"));
    EXPECT_NE(sealdesk_test::readFile(big).find("after rotation"), std::string::npos);
    EXPECT_EQ(sealdesk_test::readFile(victim2), "keep me too\n");
    tcore_logfile_free(log);
}

TEST_F(LogFileTest, NoOutsideByteStartsALine) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
        {std::string("nul\0x\x1b[2J\x7f", 10), "nul\\x00x\\x1B[2J\\x7F"},
        {"back\\slash", "back\\\\slash"},
        {"\xe4\xb8\xad", "\xe4\xb8\xad"},
    };
    // Newline, carriage return and tab become backslash letters. Other control bytes, NUL, ESC and
    // DEL among them, become an uppercase \xHH form. A backslash is doubled, and the three-byte
    // sequence passes unchanged.
    for (const auto &c : cases) EXPECT_EQ(tcore_log_escape(c.in), c.out) << c.in;

    // The writer itself lets no carriage return or escape sequence through.
    const std::string file = home() + "/l.txt";
    tcore_logfile *log = tcore_logfile_new(file.c_str(), 0);
    tcore_logfile_write(TCORE_LOG_INF, log, "one\rtwo\x1b]0;x\x07\n");
    tcore_logfile_free(log);
    std::string text = sealdesk_test::readFile(file);
    // Unlike tcore_log_escape, the writer turns a carriage return into \x0D, and the text's final
    // line feed stays a real line end.
    EXPECT_NE(text.find("one\\x0Dtwo\\x1B]0;x\\x07\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

}  // namespace
