// The stop tool against real processes: a real signing server started on a
// free port in a fresh SEALDESK_HOME, and copies of `sleep` standing for a
// server that is slow to end or a process of another name. Each process to
// be stopped runs under this test's unique name (see halttool_test.h).
#include "halt_proc.h"
#include "halttool_test.h"
#include "sealdesk_server.h"
#include "sealdesk_test.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using halttool_test::Child;
using halttool_test::copyProgram;
using halttool_test::runHaltTool;
using halttool_test::uniquePattern;
using halttool_test::uniquePrefix;

const char kSleep[] = "/usr/bin/sleep";

bool portAccepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

bool alive(Child &c) { return !c.exited(0ms); }

class HaltProcTest : public sealdesk_test::HomeTest {};

// The whole path: found by name among many processes, SIGTERM, the server
// finishes and exits 0, the port closes; then nothing is left to stop.
TEST_F(HaltProcTest, StopEndsRealServerThenReportsNothingRunning) {
    if (std::string why = halttool_test::serverCannotBeFoundHere(); !why.empty()) GTEST_SKIP() << why;
    std::string program = copyProgram(sealdesk_test::binDir() + "/sealdesk_corvina", home(), uniquePrefix() + "server");
    int port = sealdesk_test::freePort();
    sealdesk_test::Server server(home(), {"--port", std::to_string(port)}, program);
    ASSERT_TRUE(server.waitListening()) << server.stderrText();
    ASSERT_TRUE(portAccepts(port));
    pid_t pid = server.pid();

    std::string out;
    EXPECT_EQ(runHaltTool("--stop", "zh_CN.UTF-8", &out), 0) << out;
    EXPECT_EQ(out, "停止服务成功 (" + uniquePrefix() + "server, pid " + std::to_string(pid) + ")\n");
    ASSERT_TRUE(server.exited(5s));
    ASSERT_TRUE(WIFEXITED(server.status())) << "ended by signal " << WTERMSIG(server.status());
    EXPECT_EQ(WEXITSTATUS(server.status()), 0);
    EXPECT_FALSE(portAccepts(port));

    EXPECT_EQ(runHaltTool("--stop", "en_US.UTF-8", &out), 1) << out;
    EXPECT_EQ(out, "No running signing server was found.\n");
    EXPECT_EQ(runHaltTool("--stop", "zh_TW.UTF-8", &out), 1) << out;
    EXPECT_EQ(out, "找不到正在執行的簽名服務。\n");
}

// Near-miss names stay untouched: letter case, a prefix before the name,
// the name without the part the pattern requires.
TEST_F(HaltProcTest, ProcessesOfOtherNamesAreNeverTouched) {
    std::string upper = uniquePrefix();
    upper[0] = 'S';
    std::string base = uniquePrefix();
    base.pop_back();  // "..._<pid>" lacks the "_" that the pattern demands
    const std::string names[] = {upper + "server", "my_" + uniquePrefix() + "server", base};
    std::vector<std::unique_ptr<Child>> children;
    for (const auto &n : names) {
        std::string program = copyProgram(kSleep, home(), n);
        children.push_back(std::make_unique<Child>(program, std::vector<std::string>{"60"}));
        ASSERT_TRUE(children.back()->waitExec(program)) << n;
    }

    std::string out;
    EXPECT_EQ(runHaltTool("--stop", "C", &out), 1) << out;
    EXPECT_EQ(out, "No running signing server was found.\n");
    for (size_t i = 0; i < children.size(); i++) EXPECT_TRUE(alive(*children[i])) << names[i];
}

// A server that ignores SIGTERM gets SIGKILL after the grace period, and
// that still counts as stopped: it has ended.
TEST_F(HaltProcTest, ServerIgnoringTermIsKilledAfterGracePeriod) {
    std::string program = copyProgram(kSleep, home(), uniquePrefix() + "stubborn");
    Child child(program, {"60"}, /*ignoreTerm=*/true);
    ASSERT_TRUE(child.waitExec(program));

    auto start = std::chrono::steady_clock::now();
    std::string out;
    EXPECT_EQ(runHaltTool("--stop", "en_US.UTF-8", &out), 0) << out;
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out, "The signing server has been stopped. (" + uniquePrefix() + "stubborn, pid " +
                       std::to_string(child.pid()) + ")\n");
    EXPECT_GE(took, std::chrono::milliseconds(HALT_TERM_WAIT_MS - 100));
    ASSERT_TRUE(child.exited(2s));
    ASSERT_TRUE(WIFSIGNALED(child.status()));
    EXPECT_EQ(WTERMSIG(child.status()), SIGKILL);
}

// Of two matching processes only the first (lower process id) is stopped.
TEST_F(HaltProcTest, OnlyTheFirstMatchIsStopped) {
    std::string programA = copyProgram(kSleep, home(), uniquePrefix() + "a");
    std::string programB = copyProgram(kSleep, home(), uniquePrefix() + "b");
    Child a(programA, {"60"});
    Child b(programB, {"60"});
    ASSERT_TRUE(a.waitExec(programA));
    ASSERT_TRUE(b.waitExec(programB));
    Child &first = a.pid() < b.pid() ? a : b;
    Child &second = a.pid() < b.pid() ? b : a;
    pid_t firstPid = first.pid();

    std::string out;
    EXPECT_EQ(runHaltTool("--stop", "C", &out), 0) << out;
    EXPECT_NE(out.find("pid " + std::to_string(firstPid) + ")"), std::string::npos) << out;
    ASSERT_TRUE(first.exited(2s));
    ASSERT_TRUE(WIFSIGNALED(first.status()));
    EXPECT_EQ(WTERMSIG(first.status()), SIGTERM);
    EXPECT_TRUE(alive(second));
}

// The tool never stops itself, even when its own name matches.
TEST_F(HaltProcTest, ToolNeverStopsItself) {
    std::string tool = copyProgram(sealdesk_test::binDir() + "/HaltTool", home(), uniquePrefix() + "tool");
    std::string out;
    EXPECT_EQ(runHaltTool("--stop", "C", &out, tool), 1) << out;
    EXPECT_EQ(out, "No running signing server was found.\n");
}

// The finder reads the executable's file name, not the 15-byte comm, and
// keeps finding a server whose file was replaced or removed.
TEST_F(HaltProcTest, FinderUsesFullExecutableNameAlsoWhenDeleted) {
    std::string name = uniquePrefix() + "with_a_name_longer_than_comm";
    std::string program = copyProgram(kSleep, home(), name);
    Child child(program, {"60"});
    ASSERT_TRUE(child.waitExec(program));
    std::filesystem::remove(program);

    std::string seen;
    ASSERT_EQ(halt_proc_exeName(child.pid(), &seen), 0);
    EXPECT_EQ(seen, name);
    halt_proc found;
    ASSERT_EQ(halt_proc_findFirst(uniquePattern().c_str(), &found), 1);
    EXPECT_EQ(found.pid, child.pid());
    EXPECT_EQ(found.name, name);

    uid_t uid = 12345;
    ASSERT_EQ(halt_proc_realUid(child.pid(), &uid), 0);
    EXPECT_EQ(uid, getuid());
    EXPECT_EQ(halt_proc_exeName(0, &seen), -1);

    // Stopping through the library: SIGTERM suffices here.
    EXPECT_EQ(halt_proc_stop(found.pid, uniquePattern().c_str(), 1000, 1000), HALT_OK);
    ASSERT_TRUE(child.exited(2s));
    EXPECT_TRUE(WIFSIGNALED(child.status()));
}

// A process id whose process is gone, or now belongs to another program,
// counts as ended and nothing is signalled.
TEST_F(HaltProcTest, StopOfVanishedOrRecycledIdSignalsNothing) {
    std::string other = copyProgram(kSleep, home(), "halttest_other_" + std::to_string(getpid()));
    Child child(other, {"60"});
    ASSERT_TRUE(child.waitExec(other));
    // As if the scan had found a server under this id, which then ended and
    // the id went to `other`.
    EXPECT_EQ(halt_proc_stop(child.pid(), uniquePattern().c_str(), 100, 100), HALT_OK);
    EXPECT_TRUE(alive(child));

    pid_t gone;
    {
        Child shortLived(kSleep, {"0"});
        gone = shortLived.pid();
        ASSERT_TRUE(shortLived.exited(5s));
    }
    EXPECT_EQ(halt_proc_stop(gone, uniquePattern().c_str(), 100, 100), HALT_OK);
}

// Both ways of holding the process: a pidfd, and on kernels without one the
// plain id with the /proc state, where an ended but unreaped child (a
// zombie, as every child here is until the test reaps it) must count as
// ended.
class HaltStopPathTest : public sealdesk_test::HomeTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        halt_proc_setUsePidfd(GetParam());
    }
    void TearDown() override {
        halt_proc_setUsePidfd(1);
        HomeTest::TearDown();
    }
};

TEST_P(HaltStopPathTest, TermThenKillAndEndedIsSeen) {
    const struct {
        const char *suffix;
        bool ignoreTerm;
        int signal;
    } cases[] = {{"willing", false, SIGTERM}, {"stubborn", true, SIGKILL}};
    for (const auto &c : cases) {
        std::string program = copyProgram(kSleep, home(), uniquePrefix() + c.suffix);
        Child child(program, {"60"}, c.ignoreTerm);
        ASSERT_TRUE(child.waitExec(program));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(halt_proc_stop(child.pid(), uniquePattern().c_str(), 300, 2000), HALT_OK) << c.suffix;
        auto took = std::chrono::steady_clock::now() - start;
        // A zombie not recognised as ended would use up every wait.
        EXPECT_LT(took, c.ignoreTerm ? 1500ms : 250ms) << c.suffix;
        ASSERT_TRUE(child.exited(0ms)) << c.suffix;  // ended before the call returned
        ASSERT_TRUE(WIFSIGNALED(child.status())) << c.suffix;
        EXPECT_EQ(WTERMSIG(child.status()), c.signal) << c.suffix;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, HaltStopPathTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "pidfd" : "plainPid"; });

TEST(HaltToolCommandLine, HelpVersionAndBadOption) {
    std::string out;
    std::string bin = "'" + sealdesk_test::binDir() + "/HaltTool'";
    EXPECT_EQ(sealdesk_test::run(bin + " --version", &out), 0);
    EXPECT_EQ(out, "HaltTool 1.0\n");
    EXPECT_EQ(sealdesk_test::run(bin + " --help", &out), 0);
    EXPECT_NE(out.find("--stop"), std::string::npos);
    EXPECT_NE(out.find("\"sealdesk*\""), std::string::npos);
    EXPECT_NE(out.find("SEALDESK_HALTTOOL_PATTERN"), std::string::npos);
    EXPECT_EQ(sealdesk_test::run(bin + " --sto 2>&1", &out), 2);
    EXPECT_NE(out.find("unknown option --sto"), std::string::npos);
    // The dialog needs a display; without one it says so instead of Qt aborting.
    EXPECT_EQ(sealdesk_test::run("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + bin + " 2>&1", &out), 2);
    EXPECT_NE(out.find("HaltTool --stop"), std::string::npos) << out;
}

}  // namespace
