// The locale as an LCID, and the single-instance lock.
#include "sealdesk_test.h"

#include "plat_instance.h"
#include "plat_locale.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Locale, NamesMapToTheLcidWindowsGivesThem) {
    const struct {
        const char *name;
        uint32_t lcid;
    } cases[] = {
        {"zh_CN.UTF-8", 0x0804}, {"zh_TW.UTF-8", 0x0404}, {"zh_HK.UTF-8", 0x0C04}, {"zh_SG.UTF-8", 0x1004},
        {"zh_MO", 0x1404},       {"en_US.UTF-8", 0x0409}, {"de_DE.UTF-8", 0x0407}, {"de_DE@euro", 0x0407},
        {"en_GB.utf8", 0x0809},  {"fr_CA", 0x0C0C},       {"ja_JP.eucJP", 0x0411}, {"pt_BR.UTF-8", 0x0416},
        // BCP 47 spellings and letter case, as some desktops write them.
        {"zh-TW", 0x0404},       {"zh-Hant-HK", 0x0C04},  {"ZH_cn", 0x0804},
        // A known language in an unknown territory: its default sublanguage;
        // Chinese then the neutral identifiers.
        {"de_BE", 0x0407},       {"en", 0x0409},          {"zh", 0x0004},          {"zh_Hant", 0x7C04},
        {"zh_Hans", 0x0004},
        {"C", plat::LCID_EN_US}, {"C.UTF-8", plat::LCID_EN_US}, {"POSIX", plat::LCID_EN_US},
        {"", plat::LCID_EN_US},  {"xx_YY", plat::LCID_UNSPECIFIED}, {"tlh", plat::LCID_UNSPECIFIED},
    };
    for (const auto &c : cases) EXPECT_EQ(plat::lcidFromLocaleName(c.name), c.lcid) << c.name;
    EXPECT_EQ(plat::lcidFromLocaleName(nullptr), plat::LCID_EN_US);
}

TEST(Locale, FirstSetVariableOfLcAllLcMessagesLangDecides) {
    const struct {
        const char *lcAll, *lcMessages, *lang;
        uint32_t lcid;
    } cases[] = {
        {"zh_TW.UTF-8", "en_US.UTF-8", "de_DE.UTF-8", 0x0404},
        {"", "zh_HK.UTF-8", "de_DE.UTF-8", 0x0C04},  // empty counts as not set
        {nullptr, nullptr, "zh_CN.UTF-8", 0x0804},
        {nullptr, nullptr, nullptr, plat::LCID_EN_US},
    };
    for (const auto &c : cases) {
        auto set = [](const char *var, const char *v) { v ? setenv(var, v, 1) : unsetenv(var); };
        set("LC_ALL", c.lcAll);
        set("LC_MESSAGES", c.lcMessages);
        set("LANG", c.lang);
        EXPECT_EQ(plat::systemDefaultLcid(), c.lcid) << (c.lang ? c.lang : "-");
    }
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
}

class InstanceLock : public sealdesk_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        runtime_ = home() + "/run";
        mkdir(runtime_.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        HomeTest::TearDown();
    }
    // instanceLockAcquire in a child process; its result.
    static int acquireInChild(const char *name) {
        pid_t pid = fork();
        if (pid == 0) _exit(plat::instanceLockAcquire(name) + 10);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) - 10 : -100;
    }
    std::string runtime_;
};

TEST_F(InstanceLock, OneHolderUntilItEnds) {
    EXPECT_EQ(plat::instanceLockPath("sealdesk_locktest"), runtime_ + "/sealdesk_locktest.lock");
    // A first process holds it and ends: the lock ends with it, the file stays.
    EXPECT_EQ(acquireInChild("sealdesk_locktest"), plat::INSTANCE_LOCK_HELD);
    EXPECT_EQ(access((runtime_ + "/sealdesk_locktest.lock").c_str(), F_OK), 0);
    // This process takes it; others are refused while it lives.
    ASSERT_EQ(plat::instanceLockAcquire("sealdesk_locktest"), plat::INSTANCE_LOCK_HELD);
    EXPECT_EQ(acquireInChild("sealdesk_locktest"), plat::INSTANCE_LOCK_EXISTS);
    // Another program's name is another lock.
    EXPECT_EQ(acquireInChild("sealdesk_locktest2"), plat::INSTANCE_LOCK_HELD);
    // The descriptor is not handed to programs this one starts.
    std::string out;
    sealdesk_test::run("ls -l /proc/self/fd/ 2>/dev/null", &out);
    EXPECT_EQ(out.find("sealdesk_locktest.lock"), std::string::npos) << out;
}

TEST_F(InstanceLock, WithoutRuntimeFolderTheTempFolderPerUser) {
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", home().c_str(), 1);
    EXPECT_EQ(plat::instanceLockPath("sealdesk_locktest"),
              home() + "/sealdesk_locktest-" + std::to_string(getuid()) + ".lock");
    EXPECT_EQ(acquireInChild("sealdesk_locktest"), plat::INSTANCE_LOCK_HELD);
    unsetenv("TMPDIR");
}

TEST_F(InstanceLock, PlantedLinkOrForeignFileIsRefused) {
    std::string path = runtime_ + "/sealdesk_locktest.lock";
    ASSERT_EQ(symlink((home() + "/elsewhere").c_str(), path.c_str()), 0);
    EXPECT_EQ(acquireInChild("sealdesk_locktest"), plat::INSTANCE_LOCK_FAILED);
    EXPECT_NE(access((home() + "/elsewhere").c_str(), F_OK), 0);  // nothing made through the link
    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // not a regular file
    EXPECT_EQ(acquireInChild("sealdesk_locktest"), plat::INSTANCE_LOCK_FAILED);
}

}  // namespace
