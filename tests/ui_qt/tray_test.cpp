// The tray program in this process, offscreen (no tray host): its menu by
// locale and state, its commands, and the orderly end with a request in
// flight.
#include "ui_qt_test.h"

#include "sealdesk_server.h"
#include "sealdesk_urlb64.h"

#include "ConfigDlg.h"
#include "QtUi.h"
#include "SiteDlg.h"
#include "corvina_tray.h"
#include "topl_servercred.h"
#include "zebctl_credential.h"
#include "zebctl_server.h"
#include "zebctl_site.h"
#include "zeb_acx_ui.h"
#include "zebctl_trust.h"

#include <QAction>
#include <QCheckBox>
#include <QFileDialog>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QTreeWidget>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

using namespace ui_qt_test;
namespace fs = std::filesystem;

QString q(const char *s) { return QString::fromUtf8(s); }

// A tray over a server on a free port, with the Qt interface; the state's
// release is recorded instead of done (the process's own state serves the
// other tests).
class TrayTest : public DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        port_ = sealdesk_test::freePort();
        server_.setPort(port_);
        server_.session().setUi(ui_);
    }
    CorvinaTray &tray() {
        if (!tray_) {
            tray_ = std::make_unique<CorvinaTray>(server_, &ui_, [this] { released(); });
            QObject::connect(tray_.get(), &CorvinaTray::finished, [this] { finished_ = true; });
        }
        return *tray_;
    }
    void startTray() {
        tray().start();
        ASSERT_TRUE(waitFor([this] { return listening(port_); })) << "the server did not start";
    }
    void released() {
        releases_++;
        releasedOnGuiThread_ = QThread::currentThread() == QApplication::instance()->thread();
        serverListeningAtRelease_ = listening(port_);
        server_.session().clearResults();
    }
    void TearDown() override {
        tray_.reset();
        DialogTest::TearDown();
    }
    // Opens the menu's state as the tray host would before showing it.
    void openMenu() { emit tray().menu()->aboutToShow(); }

    static QImage pixels(const QIcon &icon) { return icon.pixmap(32, 32).toImage(); }

    // A usable server credential in the test's home.
    static void makeCredential() { ASSERT_EQ(topl_servercred_make(), 0); }
    // A Firefox profile whose prefs.js lacks the preference.
    std::string profile() {
        std::string dir = home() + "/.mozilla/firefox/t1.default";
        fs::create_directories(dir);
        sealdesk_test::writeFile(dir + "/prefs.js", "user_pref(\"browser.startup.page\", 3);\n");
        return dir;
    }

    int port_ = 0;
    QtUi ui_;
    TiiServer server_;
    std::unique_ptr<CorvinaTray> tray_;
    bool finished_ = false;
    int releases_ = 0;
    bool releasedOnGuiThread_ = false;
    bool serverListeningAtRelease_ = true;
};

TEST_F(TrayTest, MenuTextsByLocaleWithExitAsDefault) {
    const struct {
        const char *locale;
        const char *exit, *configure, *repair, *sites;
    } cases[] = {
        {"zh_CN.UTF-8", "退出", "配置", "FireFox修复", "网站权限..."},
        {"zh_SG.UTF-8", "退出", "配置", "FireFox修复", "网站权限..."},  // any other Chinese: simplified
        {"zh_TW.UTF-8", "退出", "配置", "FireFox修復", "網站權限..."},
        {"zh_HK.UTF-8", "退出", "配置", "FireFox修復", "網站權限..."},
        {"en_US.UTF-8", "exit", "configure", "FireFoxRepair", "Sites..."},
        {"de_DE.UTF-8", "exit", "configure", "FireFoxRepair", "Sites..."},
    };
    for (const auto &c : cases) {
        setLocale(c.locale);
        openMenu();
        QList<QAction *> items = tray().menu()->actions();
        ASSERT_EQ(items.size(), 4);
        EXPECT_EQ(items[0], tray().exitAction());
        EXPECT_EQ(items[0]->text(), q(c.exit)) << c.locale;
        EXPECT_EQ(items[1]->text(), q(c.configure)) << c.locale;
        EXPECT_EQ(items[2]->text(), q(c.repair)) << c.locale;
        EXPECT_EQ(items[3], tray().sitesAction());
        EXPECT_EQ(items[3]->text(), q(c.sites)) << c.locale;
        EXPECT_EQ(tray().menu()->defaultAction(), tray().exitAction());
    }
    EXPECT_EQ(tray().trayIcon()->contextMenu(), tray().menu());
    EXPECT_TRUE(tray().trayIcon()->toolTip().isEmpty());
}

TEST_F(TrayTest, WithoutCredentialTheIconSaysSoAndOnlyExitWorks) {
    startTray();
    EXPECT_FALSE(tray().credentialUsable());
    EXPECT_EQ(pixels(tray().trayIcon()->icon()), pixels(QIcon(CORVINA_ICON_NOT_USABLE)));
    openMenu();
    EXPECT_TRUE(tray().exitAction()->isEnabled());
    EXPECT_FALSE(tray().configureAction()->isEnabled());
    EXPECT_FALSE(tray().repairAction()->isEnabled());
    EXPECT_TRUE(tray().sitesAction()->isEnabled()) << "sites matter over plain HTTP too";
    // Offscreen there is no tray host: the program runs on without one.
    EXPECT_FALSE(tray().hasTray());
}

TEST_F(TrayTest, WithCredentialRepairOnlyWhenTheBrowsersNeedIt) {
    makeCredential();
    ASSERT_EQ(TiiServerCertCheck(), 1);
    startTray();
    EXPECT_TRUE(tray().credentialUsable());
    EXPECT_EQ(pixels(tray().trayIcon()->icon()), pixels(QIcon(CORVINA_ICON_USABLE)));
    EXPECT_NE(pixels(QIcon(CORVINA_ICON_USABLE)), pixels(QIcon(CORVINA_ICON_NOT_USABLE)));

    ASSERT_EQ(TiiFileConfigCheck(), TII_BROWSERS_NOT_FOUND);
    openMenu();
    EXPECT_TRUE(tray().configureAction()->isEnabled());
    EXPECT_FALSE(tray().repairAction()->isEnabled());

    profile();
    ASSERT_EQ(TiiFileConfigCheck(), TII_BROWSERS_MISSING);
    openMenu();
    EXPECT_TRUE(tray().configureAction()->isEnabled());
    EXPECT_TRUE(tray().repairAction()->isEnabled());

    // The credential goes away while the program runs: the next opening
    // greys both and the icon follows.
    fs::remove_all(topl_servercred_dir());
    openMenu();
    EXPECT_FALSE(tray().configureAction()->isEnabled());
    EXPECT_FALSE(tray().repairAction()->isEnabled());
    EXPECT_EQ(pixels(tray().trayIcon()->icon()), pixels(QIcon(CORVINA_ICON_NOT_USABLE)));
}

TEST_F(TrayTest, ConfigureOpensTheDialogOverTheCurrentStatuses) {
    setLocale("en_US.UTF-8");
    makeCredential();
    int opened = 0;
    WhenShown<CConfigDlg> user([&](CConfigDlg *dlg) {
        opened++;
        EXPECT_EQ(dlg->rootChainStatus(), TiiRootChainCheck());
        EXPECT_EQ(dlg->rootChainStatus(), TII_CHAIN_MISSING);
        EXPECT_EQ(dlg->firefoxStatus(), TII_BROWSERS_NOT_FOUND);
        EXPECT_EQ(dlg->chainCheck()->text(), "RepairCertificateChain");
        // Asked again while it is open: the same dialog, not a second one.
        tray().configureAction()->trigger();
        EXPECT_EQ(visibleCount<CConfigDlg>(), 1);
        dlg->reject();
    });
    tray().configureAction()->trigger();
    EXPECT_TRUE(user.ran());
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(visibleWindow<CConfigDlg>(), nullptr);
}

TEST_F(TrayTest, FirefoxRepairSaysHowItWent) {
    std::string dir = profile();
    {
        BoxCloser boxes;
        tray().repairAction()->trigger();
        ASSERT_EQ(boxes.seen().size(), 1u);
        EXPECT_EQ(boxes.seen()[0].text, "Operate Successfully");
        EXPECT_EQ(boxes.seen()[0].caption, "INFO");
        EXPECT_EQ(boxes.seen()[0].buttons, std::vector<QString>{"OK"});
        EXPECT_NE(sealdesk_test::readFile(dir + "/prefs.js").find(TII_FIREFOX_PREF_LINE), std::string::npos);
    }
    // A profile the repair may not write.
    if (geteuid() == 0) {
        // Root repairs nothing in a home that belongs to another user.
        ASSERT_EQ(chown(home().c_str(), 65534, 65534), 0);
    } else {
        ASSERT_EQ(chmod((dir + "/prefs.js").c_str(), 0444), 0);
    }
    BoxCloser boxes;
    tray().repairAction()->trigger();
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].text, "FORBIDDEN");
    EXPECT_EQ(boxes.seen()[0].caption, "WARNING");
    if (geteuid() == 0) chown(home().c_str(), 0, 0);
}

TEST_F(TrayTest, SitesOpensTheListOnce) {
    ASSERT_EQ(TiiSiteRemember("https://shop.example", ZEB_ACX_UI_SITE_CERTS), 0);
    int opened = 0;
    WhenShown<CSitesDlg> user([&](CSitesDlg *dlg) {
        opened++;
        EXPECT_EQ(dlg->list()->topLevelItemCount(), 1);
        tray().sitesAction()->trigger();  // raised, not opened twice
        EXPECT_EQ(visibleCount<CSitesDlg>(), 1);
        dlg->reject();
    });
    tray().sitesAction()->trigger();
    EXPECT_TRUE(user.ran());
    EXPECT_EQ(opened, 1);
}

// A page's request reaches the question on the desktop; while it is open
// the server answers nobody else, and the answer is kept.
TEST_F(TrayTest, ASitesRequestAsksOnTheDesktopAndHoldsOthersMeanwhile) {
    startTray();
    std::string file = home() + "/data.txt";
    sealdesk_test::writeFile(file, "abc");
    const std::string hashFile = "method=Tii_CreatHashEx&filePath=" + sealdesk_test::urlB64(file) + "&algType=SHA256&";
    std::atomic<int> versionAnswered{0};
    std::string siteAnswer, versionAnswer;
    std::thread other;
    WhenShown<CSiteDlg> user([&](CSiteDlg *dlg) {
        EXPECT_TRUE(dlg->asksLabel()->text().contains(q("read a file")));
        other = std::thread([&] {
            versionAnswer = httpPost(port_, "method=Tii_GetVersion&");
            versionAnswered = 1;
        });
        QTest::qWait(700);
        EXPECT_EQ(versionAnswered.load(), 0) << "answered while the question was open";
        dlg->alwaysButton()->click();
    });
    std::thread page([&] { siteAnswer = httpPost(port_, hashFile, 20000, "Origin: https://shop.example\r\n"); });
    bool done = waitFor([&] { return user.ran() && versionAnswered.load() == 1; });
    page.join();
    if (other.joinable()) other.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(versionAnswer, R"({"version":"4.0.0","err":"0"})");
    EXPECT_NE(siteAnswer.find("\"hashData\":\""), std::string::npos) << siteAnswer;
    EXPECT_EQ(TiiSiteRememberedFor("https://shop.example"), ZEB_ACX_UI_SITE_FILES);
}

// The exit while a request waits in a dialog: the dialog closes as
// cancelled, the request is answered, the server ends, and only then is
// the state released (on the GUI thread).
TEST_F(TrayTest, ExitWithARequestInFlightStopsTheServerBeforeReleasing) {
    startTray();
    WhenShown<QFileDialog> user([&](QFileDialog *) {
        EXPECT_EQ(releases_, 0);
        tray().exitAction()->trigger();
        EXPECT_FALSE(finished_);  // the end waits for the server
    });
    std::string answer;
    std::thread client([&] { answer = httpPost(port_, "method=Tii_GetFilePath&"); });
    bool ended = waitFor([this] { return finished_; });
    client.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(user.ran());
    EXPECT_EQ(answer, R"({"err":"-1056"})");
    EXPECT_EQ(releases_, 1);
    EXPECT_TRUE(releasedOnGuiThread_);
    EXPECT_FALSE(serverListeningAtRelease_);
    EXPECT_TRUE(ui_.isShutDown());
    // Nothing works after the end; a second exit does nothing.
    openMenu();
    EXPECT_FALSE(tray().exitAction()->isEnabled());
    tray().exitProgram();
    EXPECT_EQ(releases_, 1);
}

TEST_F(TrayTest, ExitClosesTheConfigurationDialog) {
    startTray();
    WhenShown<CConfigDlg> user([&](CConfigDlg *) { tray().exitAction()->trigger(); });
    // Called directly: without a credential the menu greys the item.
    tray().configure();
    EXPECT_TRUE(user.ran());
    EXPECT_EQ(visibleWindow<CConfigDlg>(), nullptr);
    ASSERT_TRUE(waitFor([this] { return finished_; }));
    EXPECT_EQ(releases_, 1);
}

TEST_F(TrayTest, ExitClosesAnOpenMessageBox) {
    startTray();
    WhenShown<QMessageBox> user([&](QMessageBox *box) {
        EXPECT_EQ(box->text(), "Operate Successfully");
        tray().exitAction()->trigger();
    });
    tray().repairFirefox();  // returns once the box is closed
    EXPECT_TRUE(user.ran());
    EXPECT_EQ(visibleWindow<QMessageBox>(), nullptr);
    ASSERT_TRUE(waitFor([this] { return finished_; }));
    EXPECT_EQ(releases_, 1);
}

TEST_F(TrayTest, ServerThatCannotStartIsReportedAndEnds) {
    // Someone else holds the port.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 1), 0);
    BoxCloser boxes;
    tray().start();
    bool ended = waitFor([this] { return finished_; });
    close(s);
    ASSERT_TRUE(ended);
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].caption, "ERROR");
    EXPECT_EQ(boxes.seen()[0].text, "bind fail,Unable to start service");
    EXPECT_EQ(releases_, 1);
}

TEST_F(TrayTest, ExitBeforeTheStartEndsAtOnce) {
    tray().exitProgram();
    EXPECT_TRUE(finished_);
    EXPECT_EQ(releases_, 1);
}

}  // namespace
