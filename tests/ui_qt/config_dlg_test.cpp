// The configuration dialog offscreen: its rows for every pair of statuses
// in each language, the check boxes arming the repairs, and the repairs'
// outcomes with the real trust functions in a fake home.
#include "ui_qt_test.h"

#include "sealdesk_trust.h"

#include "ConfigDlg.h"
#include "plat_paths.h"
#include "plat_registry.h"
#include "ui_qt_text.h"
#include "zebctl_trust.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <climits>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace ui_qt_test;
namespace fs = std::filesystem;

QString q(const char *s) { return QString::fromUtf8(s); }

// Clicks the check box where its box is drawn (the left end).
void clickBox(QCheckBox *check) { QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(6, check->height() / 2)); }

struct CfgTexts {
    const char *title, *ok, *cancel, *repair;
    const char *chainNeeds, *chainComplete, *chainRepaired;
    const char *ffNeeds, *ffGood, *ffRepaired, *ffNotFound;
    const char *denied;
};
const CfgTexts kTexts[3] = {
    {"信息配置", "确定", "取消", "修复", "修复证书链环境", "证书链完整，无需修复", "证书链修复成功", "优化系统环境",
     "系统环境良好，无需优化", "系统环境修复成功", "没有找到firefox文件", "当前登录用户权限不足!!!"},
    {"信息配置", "確定", "取消", "修復", "修復證書鏈環境", "證書鏈完整，無需修復", "證書鏈修復成功", "優化系統環境",
     "系統環境良好，無需優化", "系統環境修復成功", "沒有找到firefox文件", "當前登錄用戶權限不足!!!"},
    {"CONFIGURATION", "OK", "CANCEL", "RESTORE", "RepairCertificateChain", "CertificateChain is intact,no repair",
     "CertificateChain Repaired successfully", "Optimizing System Environment",
     "SystemConfigure is good,no optimization", "Optimizing Success", "Firefox file not found",
     "Permission Denied!!!"},
};

// How a row looks: the check box's text, whether it can be clicked,
// whether the insufficient-rights line shows.
struct RowState {
    const char *CfgTexts::*text;
    bool enabled;
    bool denied;
};

void expectRow(QCheckBox *check, QPushButton *repair, QLabel *denied, const CfgTexts &t, const RowState &s) {
    EXPECT_EQ(check->text(), q(t.*s.text));
    EXPECT_EQ(check->isEnabled(), s.enabled);
    EXPECT_FALSE(check->isChecked());
    EXPECT_EQ(denied->isVisible(), s.denied);
    if (s.denied) {
        EXPECT_EQ(denied->text(), q(t.denied));
    }
    EXPECT_EQ(repair->text(), q(t.repair));
    EXPECT_FALSE(repair->isEnabled());
}

class ConfigDlgTest : public DialogTest {};

TEST_F(ConfigDlgTest, RowsForEveryStatusPairInEachLanguage) {
    const struct {
        int status;
        RowState row;
    } chain[] = {
        {TII_CHAIN_OK, {&CfgTexts::chainComplete, false, false}},
        {TII_CHAIN_MISSING, {&CfgTexts::chainNeeds, true, false}},
        {TII_CHAIN_DENIED, {&CfgTexts::chainNeeds, false, true}},
    };
    const struct {
        int status;
        RowState row;
    } firefox[] = {
        {TII_BROWSERS_OK, {&CfgTexts::ffGood, false, false}},
        {TII_BROWSERS_MISSING, {&CfgTexts::ffNeeds, true, false}},
        {TII_BROWSERS_DENIED, {&CfgTexts::ffNeeds, false, true}},
        {TII_BROWSERS_NOT_FOUND, {&CfgTexts::ffNotFound, false, false}},
    };
    const struct {
        const char *locale;
        int lang;
    } locales[] = {
        {"zh_CN.UTF-8", UI_QT_LANG_SIMPLIFIED}, {"zh_TW.UTF-8", UI_QT_LANG_TRADITIONAL},
        {"zh_HK.UTF-8", UI_QT_LANG_TRADITIONAL}, {"en_US.UTF-8", UI_QT_LANG_ENGLISH},
        {"de_DE.UTF-8", UI_QT_LANG_ENGLISH},
    };
    for (const auto &l : locales) {
        setLocale(l.locale);
        const CfgTexts &t = kTexts[l.lang];
        for (const auto &c : chain) {
            for (const auto &f : firefox) {
                SCOPED_TRACE(std::string(l.locale) + " chain " + std::to_string(c.status) + " firefox " +
                             std::to_string(f.status));
                CConfigDlg dlg;
                dlg.setRootChainStatus(c.status);
                dlg.setFirefoxStatus(f.status);
                dlg.show();
                EXPECT_EQ(dlg.windowTitle(), q(t.title));
                EXPECT_EQ(dlg.okButton()->text(), q(t.ok));
                EXPECT_EQ(dlg.cancelButton()->text(), q(t.cancel));
                expectRow(dlg.chainCheck(), dlg.chainRepairButton(), dlg.chainDeniedLabel(), t, c.row);
                expectRow(dlg.firefoxCheck(), dlg.firefoxRepairButton(), dlg.firefoxDeniedLabel(), t, f.row);
            }
        }
    }
}

TEST_F(ConfigDlgTest, DefaultsAndTheCheckBoxesArmTheirButtons) {
    {
        CConfigDlg dlg;  // as constructed: chain complete, Firefox not found
        EXPECT_EQ(dlg.rootChainStatus(), TII_CHAIN_OK);
        EXPECT_EQ(dlg.firefoxStatus(), TII_BROWSERS_NOT_FOUND);
    }
    CConfigDlg dlg;
    dlg.setRootChainStatus(TII_CHAIN_MISSING);
    dlg.setFirefoxStatus(TII_BROWSERS_MISSING);
    dlg.open();
    clickBox(dlg.chainCheck());
    EXPECT_TRUE(dlg.chainRepairButton()->isEnabled());
    EXPECT_FALSE(dlg.firefoxRepairButton()->isEnabled());
    clickBox(dlg.firefoxCheck());
    EXPECT_TRUE(dlg.firefoxRepairButton()->isEnabled());
    clickBox(dlg.chainCheck());
    EXPECT_FALSE(dlg.chainRepairButton()->isEnabled());
    EXPECT_TRUE(dlg.firefoxRepairButton()->isEnabled());
    // OK and Cancel only close.
    QTest::mouseClick(dlg.okButton(), Qt::LeftButton);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    CConfigDlg other;
    other.open();
    QTest::mouseClick(other.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(other.result(), QDialog::Rejected);
}

// ---- repairs with the trust functions ----------------------------------------------

class ConfigDlgRepair : public DialogTest {
protected:
    // As root, one case runs the dialog as "nobody" on the fixture's files.
    ConfigDlgRepair() : DialogTest(kOtherAccounts) {}
    void SetUp() override {
        DialogTest::SetUp();
        sealdesk_test::writeCredential({root_.der});
        ASSERT_TRUE(plat::makeDirs(plat::reg::rootDir(plat::reg::LocalMachine)));
    }
    // A Firefox profile whose prefs.js lacks the preference.
    std::string profile() {
        std::string dir = home() + "/.mozilla/firefox/t1.default";
        fs::create_directories(dir);
        sealdesk_test::writeFile(dir + "/prefs.js", "user_pref(\"browser.startup.page\", 3);\n");
        return dir;
    }
    sealdesk_test::RootCa root_ = sealdesk_test::makeRootCa();
};

// Clicks the row's check box and its repair button; the boxes the repair
// shows are read and closed.
std::vector<BoxSeen> repair(QCheckBox *check, QPushButton *button) {
    clickBox(check);
    EXPECT_TRUE(button->isEnabled());
    BoxCloser boxes;
    QTest::mouseClick(button, Qt::LeftButton);
    return boxes.seen();
}

TEST_F(ConfigDlgRepair, ChainRepairedInstallsTheChain) {
    setLocale("zh_CN.UTF-8");
    ASSERT_EQ(TiiRootChainCheck(), TII_CHAIN_MISSING);
    CConfigDlg dlg;
    dlg.setRootChainStatus(TiiRootChainCheck());
    dlg.open();
    EXPECT_TRUE(repair(dlg.chainCheck(), dlg.chainRepairButton()).empty());
    EXPECT_EQ(dlg.chainCheck()->text(), q("证书链修复成功"));
    EXPECT_GE(dlg.chainCheck()->width(), dlg.chainCheck()->sizeHint().width());  // not cut
    EXPECT_FALSE(dlg.chainCheck()->isEnabled());
    EXPECT_FALSE(dlg.chainRepairButton()->isEnabled());
    EXPECT_FALSE(dlg.chainDeniedLabel()->isVisible());
    EXPECT_EQ(TiiRootChainCheck(), TII_CHAIN_OK);
    EXPECT_EQ(dlg.rootChainStatus(), TII_CHAIN_MISSING);  // the status stays as given
}

// The English outcomes are the longest texts; the fixed-size dialog keeps
// room for them.
TEST_F(ConfigDlgRepair, LongestOutcomeTextsFit) {
    setLocale("en_US.UTF-8");
    profile();
    CConfigDlg dlg;
    dlg.setRootChainStatus(TII_CHAIN_MISSING);
    dlg.setFirefoxStatus(TII_BROWSERS_MISSING);
    dlg.open();
    QSize before = dlg.size();
    EXPECT_TRUE(repair(dlg.chainCheck(), dlg.chainRepairButton()).empty());
    EXPECT_TRUE(repair(dlg.firefoxCheck(), dlg.firefoxRepairButton()).empty());
    EXPECT_EQ(dlg.chainCheck()->text(), "CertificateChain Repaired successfully");
    EXPECT_EQ(dlg.firefoxCheck()->text(), "Optimizing Success");
    for (QCheckBox *c : {dlg.chainCheck(), dlg.firefoxCheck()})
        EXPECT_GE(c->width(), c->sizeHint().width()) << c->text().toStdString();
    EXPECT_EQ(dlg.size(), before);
}

TEST_F(ConfigDlgRepair, UnreadableChainIsAFormatError) {
    sealdesk_test::writeFile(sealdesk_test::credentialDir() / "root-chain.txt",
                             "<certChainCount>1</certChainCount><certChain0>!!!!</certChain0>");
    CConfigDlg dlg;
    dlg.setRootChainStatus(TII_CHAIN_MISSING);
    dlg.open();
    std::vector<BoxSeen> boxes = repair(dlg.chainCheck(), dlg.chainRepairButton());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Certificate Format Error");
    EXPECT_EQ(boxes[0].caption, "WARNING");
    EXPECT_EQ(boxes[0].buttons, std::vector<QString>{"OK"});
    EXPECT_EQ(dlg.chainCheck()->text(), "RepairCertificateChain");  // still to be repaired
    EXPECT_TRUE(dlg.chainCheck()->isEnabled());
    EXPECT_FALSE(dlg.chainDeniedLabel()->isVisible());
}

TEST_F(ConfigDlgRepair, FirefoxRepairedAppendsThePreference) {
    setLocale("zh_TW.UTF-8");
    std::string dir = profile();
    ASSERT_EQ(TiiFileConfigCheck(), TII_BROWSERS_MISSING);
    CConfigDlg dlg;
    dlg.setFirefoxStatus(TiiFileConfigCheck());
    dlg.open();
    EXPECT_TRUE(repair(dlg.firefoxCheck(), dlg.firefoxRepairButton()).empty());
    EXPECT_EQ(dlg.firefoxCheck()->text(), q("系統環境修復成功"));
    EXPECT_GE(dlg.firefoxCheck()->width(), dlg.firefoxCheck()->sizeHint().width());  // not cut
    EXPECT_FALSE(dlg.firefoxCheck()->isEnabled());
    EXPECT_FALSE(dlg.firefoxRepairButton()->isEnabled());
    EXPECT_FALSE(dlg.firefoxDeniedLabel()->isVisible());
    EXPECT_NE(sealdesk_test::readFile(dir + "/prefs.js").find(TII_FIREFOX_PREF_LINE), std::string::npos);
}

// Both repairs as a user who may write neither the machine store nor the
// profile: each says FORBIDDEN and shows the insufficient-rights line.
void deniedRepairsAsUser() {
    setLocale("en_US.UTF-8");
    CConfigDlg dlg;
    dlg.setRootChainStatus(TII_CHAIN_MISSING);
    dlg.setFirefoxStatus(TII_BROWSERS_MISSING);
    dlg.open();
    std::vector<BoxSeen> chainBoxes = repair(dlg.chainCheck(), dlg.chainRepairButton());
    ASSERT_EQ(chainBoxes.size(), 1u);
    EXPECT_EQ(chainBoxes[0].text, "FORBIDDEN");
    EXPECT_EQ(chainBoxes[0].caption, "WARNING");
    EXPECT_TRUE(dlg.chainDeniedLabel()->isVisible());
    EXPECT_EQ(dlg.chainDeniedLabel()->text(), "Permission Denied!!!");
    EXPECT_EQ(dlg.chainCheck()->text(), "RepairCertificateChain");

    std::vector<BoxSeen> firefoxBoxes = repair(dlg.firefoxCheck(), dlg.firefoxRepairButton());
    ASSERT_EQ(firefoxBoxes.size(), 1u);
    EXPECT_EQ(firefoxBoxes[0].text, "FORBIDDEN");
    EXPECT_EQ(firefoxBoxes[0].caption, "WARNING");
    EXPECT_TRUE(dlg.firefoxDeniedLabel()->isVisible());
    EXPECT_EQ(dlg.firefoxDeniedLabel()->text(), "Permission Denied!!!");
    EXPECT_EQ(dlg.firefoxCheck()->text(), "Optimizing System Environment");
}

constexpr const char *kAsUserEnv = "SEALDESK_UI_QT_AS_USER";

TEST_F(ConfigDlgRepair, DeniedRepairsSayForbidden) {
    if (std::string why = nobodyCannotReachHome(); !why.empty()) GTEST_SKIP() << why;
    std::string dir = profile();
    std::string machine = plat::machineDir();
    if (geteuid() != 0) {
        // Not root: take the rights away from ourselves.
        ASSERT_EQ(system(("chmod -R a-w '" + machine + "'").c_str()), 0);
        ASSERT_EQ(chmod((dir + "/prefs.js").c_str(), 0444), 0);
        deniedRepairsAsUser();
        system(("chmod -R u+w '" + machine + "'").c_str());
        return;
    }
    // Root may write anything: the dialog runs in a child process of this
    // test program as user "nobody", on this test's files. Natively the
    // child starts this very program through /proc/self/exe; a user-mode
    // emulator starts it by its path, which nobody must be able to reach.
    if (!sealdesk_test::emulator().empty()) {
        std::string folder = std::filesystem::canonical("/proc/self/exe").parent_path().string();
        if (std::string why = sealdesk_test::nobodyCannotEnter(folder); !why.empty())
            GTEST_SKIP() << "under " << sealdesk_test::emulator() << " the test starts itself by its path: " << why;
    }
    ASSERT_EQ(system(("chmod -R go+rX '" + home() + "'").c_str()), 0);
    pid_t pid = fork();
    if (pid == 0) {
        sealdesk_test::shareLeakSuppressions(home());
        if (!sealdesk_test::becomeNobody()) _exit(3);
        setenv(kAsUserEnv, "1", 1);
        const char *filter = "--gtest_filter=ConfigDlgAsUser.DeniedRepairs";
        char self[] = "/proc/self/exe";
        char *argv[] = {self, const_cast<char *>(filter), nullptr};
        execv(self, argv);
        _exit(5);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the dialog's checks failed as user nobody (see its output above)";
    // Nothing was written.
    EXPECT_EQ(TiiRootChainCheck(), TII_CHAIN_MISSING);
    EXPECT_EQ(sealdesk_test::readFile(dir + "/prefs.js").find(TII_FIREFOX_PREF_LINE), std::string::npos);
}

// The child's half of DeniedRepairsSayForbidden; skipped when run alone.
TEST(ConfigDlgAsUser, DeniedRepairs) {
    if (!getenv(kAsUserEnv)) GTEST_SKIP() << "runs only as the child of ConfigDlgRepair.DeniedRepairsSayForbidden";
    ensureApplication();
    deniedRepairsAsUser();
}

TEST_F(ConfigDlgTest, SingaporeKeepsThePreviousChoice) {
    const struct {
        const char *locale;
        const char *title;
    } steps[] = {
        {"zh_TW.UTF-8", "信息配置"}, {"en_US.UTF-8", "CONFIGURATION"}, {"zh_SG.UTF-8", "CONFIGURATION"},
        {"zh_HK.UTF-8", "信息配置"}, {"zh_SG.UTF-8", "信息配置"},
    };
    for (const auto &s : steps) {
        setLocale(s.locale);
        CConfigDlg dlg;
        dlg.show();
        EXPECT_EQ(dlg.windowTitle(), q(s.title)) << s.locale;
    }
    // Traditional and simplified share the title; the OK button tells them apart.
    setLocale("zh_SG.UTF-8");
    CConfigDlg dlg;
    dlg.show();
    EXPECT_EQ(dlg.okButton()->text(), q("確定"));
}

}  // namespace
