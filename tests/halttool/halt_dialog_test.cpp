// The stop tool's dialogs under QT_QPA_PLATFORM=offscreen: the buttons are
// clicked as a user would, and the outcome box is read, not waited on.
#include "AboutDlg.h"
#include "HaltToolDlg.h"
#include "halt_text.h"
#include "halttool_test.h"
#include "sealdesk_server.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <csignal>
#include <string>

namespace {

using namespace std::chrono_literals;

const int kLangs[] = {HALT_LANG_SIMPLIFIED, HALT_LANG_TRADITIONAL, HALT_LANG_ENGLISH};

class HaltDialogTest : public sealdesk_test::HomeTest {
protected:
    static void SetUpTestSuite() {
        if (!QApplication::instance()) {
            // argc and argv are static because QApplication keeps references to them for its whole
            // lifetime, and the application object is never deleted.
            static int argc = 1;
            static char arg0[] = "test_halttool_dialog";
            static char *argv[] = {arg0, nullptr};
            new QApplication(argc, argv);  // lives as long as the process
        }
    }
    // The base fixture's setup runs first, and the pattern is set before any dialog is built.
    void SetUp() override {
        HomeTest::SetUp();
        // Points the dialog's process search at this test's own unique name pattern, so a signing
        // server run by anyone else is never found or stopped.
        setenv(HALT_PATTERN_ENV, halttool_test::uniquePattern().c_str(), 1);
    }
    void TearDown() override {
        // Unset before the base teardown so later tests start without the override.
        unsetenv(HALT_PATTERN_ENV);
        HomeTest::TearDown();
    }

    // Clicks "stop" and returns the outcome box the dialog opened.
    static QMessageBox *stopAndGetBox(CHaltToolDlg &dlg) {
        // mouseClick returns with the outcome box already up, so the dialog must show the box
        // without blocking in a loop of its own. Otherwise the test would hang here.
        QTest::mouseClick(dlg.stopButton(), Qt::LeftButton);
        // The box is found by its object name among the dialog's children. A null result means no
        // box was made, and every caller asserts on that.
        QMessageBox *box = dlg.findChild<QMessageBox *>("outcome");
        if (box) {
            EXPECT_TRUE(box->isVisible());
        }
        return box;
    }

    // Closes the box with its button; the dialog closes with it.
    static void closeBox(CHaltToolDlg &dlg, QMessageBox *box) {
        // Exactly one button, so clicking it is the only way to close the box.
        ASSERT_EQ(box->buttons().size(), 1);
        box->buttons().first()->click();
        // Lets any events the click posted be handled before the dialog's visibility and result
        // are read.
        QApplication::processEvents();
        EXPECT_FALSE(dlg.isVisible());
        // Closing the outcome box accepts the dialog on success and on failure alike. Only Cancel
        // and Esc reject it.
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
    }
};

// The text arrays are indexed by the language value itself. This relies on HALT_LANG_SIMPLIFIED,
// HALT_LANG_TRADITIONAL and HALT_LANG_ENGLISH being 0, 1 and 2 in that order, and the same holds
// for every other per-language table here.
TEST_F(HaltDialogTest, ButtonsAndTitleInEachLanguage) {
    const char *stop[] = {"停止服务", "停止服務", "Stop service"};
    const char *cancel[] = {"取消", "取消", "Cancel"};
    for (int lang : kLangs) {
        CHaltToolDlg dlg(lang);
        EXPECT_EQ(dlg.windowTitle(), "HaltTool");
        EXPECT_EQ(dlg.stopButton()->text(), QString::fromUtf8(stop[lang]));
        EXPECT_EQ(dlg.cancelButton()->text(), QString::fromUtf8(cancel[lang]));
        EXPECT_EQ(dlg.aboutButton()->text(), QString::fromUtf8(halt_text_get(lang, HALT_TEXT_ABOUT_ITEM)));
        // Stop is the default button, so Enter starts a stop.
        EXPECT_TRUE(dlg.stopButton()->isDefault());
        EXPECT_FALSE(dlg.windowIcon().isNull());  // from the program's resources
    }
}

// A real server under this test's name: the box says "停止服务成功" under
// "信息", and the server has ended with exit code 0 by then.
TEST_F(HaltDialogTest, StopShowsSuccessOnlyAfterServerEnded) {
    // Under a user-mode emulator the server's executable link names the emulator, so the pattern
    // could never match it.
    if (std::string why = halttool_test::serverCannotBeFoundHere(); !why.empty()) GTEST_SKIP() << why;
    // The server runs from a copy named with this test's prefix, because /proc/<pid>/exe resolves
    // links and a link would show the real binary's name.
    std::string program = halttool_test::copyProgram(sealdesk_test::binDir() + "/sealdesk_corvina", home(),
                                                     halttool_test::uniquePrefix() + "server");
    // A free port keeps this server from clashing with any other server running at the same time.
    sealdesk_test::Server server(home(), {"--port", std::to_string(sealdesk_test::freePort())}, program);
    // Stopping before the server listens could hit it mid-start. On failure the server's stderr is
    // printed.
    ASSERT_TRUE(server.waitListening()) << server.stderrText();

    CHaltToolDlg dlg(HALT_LANG_SIMPLIFIED);
    dlg.show();
    QMessageBox *box = stopAndGetBox(dlg);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(dlg.lastCode(), HALT_OK);
    EXPECT_EQ(box->text(), QString::fromUtf8("停止服务成功"));
    EXPECT_EQ(box->windowTitle(), QString::fromUtf8("信息"));
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    EXPECT_EQ(box->buttons().first()->text(), QString::fromUtf8("确定"));
    // The server is this test's child, so it stays unreaped until exited() collects its status
    // with waitpid. The one second covers only that polling.
    ASSERT_TRUE(server.exited(1s));
    ASSERT_TRUE(WIFEXITED(server.status()));
    // Exit code 0 shows the server ended on its own after SIGTERM and was not killed.
    EXPECT_EQ(WEXITSTATUS(server.status()), 0);
    closeBox(dlg, box);
}

// Nothing of this test's name runs: no success message in any language.
TEST_F(HaltDialogTest, NothingRunningSaysSoInEachLanguage) {
    const char *expected[] = {"没有找到正在运行的签名服务。", "找不到正在執行的簽名服務。",
                              "No running signing server was found."};
    for (int lang : kLangs) {
        CHaltToolDlg dlg(lang);
        dlg.show();
        QMessageBox *box = stopAndGetBox(dlg);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(dlg.lastCode(), HALT_ERR_NOT_FOUND);
        EXPECT_EQ(box->text(), QString::fromUtf8(expected[lang]));
        // The stored message and the box text must be the same string.
        EXPECT_EQ(dlg.lastMessage(), box->text());
        closeBox(dlg, box);
    }
}

// Failures a test cannot provoke for real (a process that survives SIGKILL,
// one that may not be signalled) come from an injected stop action.
TEST_F(HaltDialogTest, FailuresAreErrorsNamingTheProcess) {
    const struct {
        int code;
        int lang;
        const char *text;
        const char *caption;
    } cases[] = {
        {HALT_ERR_STILL_RUNNING, HALT_LANG_SIMPLIFIED, "无法停止签名服务（进程 4242）：强制结束后仍在运行。", "错误"},
        {HALT_ERR_PERMISSION, HALT_LANG_TRADITIONAL, "無法停止簽名服務（處理程序 4242）：沒有權限。", "錯誤"},
        {HALT_ERR_PERMISSION, HALT_LANG_ENGLISH,
         "The signing server (process 4242) could not be stopped: permission denied.", "Error"},
        {HALT_ERR_SCAN, HALT_LANG_ENGLISH, "The process list could not be read; no signing server was stopped.",
         "Error"},
    };
    for (const auto &c : cases) {
        int calls = 0;
        // The injected action stands in for the real find-and-stop. It fills the process it found,
        // whose pid and name the error text then names. For HALT_ERR_SCAN it leaves `found`
        // untouched, since no process was read, and the expected text names none.
        CHaltToolDlg dlg(c.lang, [&](halt_proc *found) {
            calls++;
            if (c.code != HALT_ERR_SCAN) {
                found->pid = 4242;
                found->name = "sealdesk_corvina";
            }
            return c.code;
        });
        dlg.show();
        QMessageBox *box = stopAndGetBox(dlg);
        ASSERT_NE(box, nullptr);
        // One click makes exactly one stop attempt.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(box->text(), QString::fromUtf8(c.text));
        EXPECT_EQ(box->windowTitle(), QString::fromUtf8(c.caption));
        // Every failure shows a Warning icon, while success shows Information.
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        // No second stop while the box is up.
        EXPECT_FALSE(dlg.stopButton()->isEnabled());
        closeBox(dlg, box);
    }
}

TEST_F(HaltDialogTest, CancelAndEscCloseWithoutStopping) {
    int calls = 0;
    // The action only counts calls. Cancel and Esc must never reach it.
    auto action = [&](halt_proc *) {
        calls++;
        return HALT_OK;
    };
    {
        CHaltToolDlg dlg(HALT_LANG_SIMPLIFIED, action);
        dlg.show();
        QTest::mouseClick(dlg.cancelButton(), Qt::LeftButton);
        EXPECT_FALSE(dlg.isVisible());
        // Cancel rejects the dialog, unlike closing an outcome box, which accepts it.
        EXPECT_EQ(dlg.result(), QDialog::Rejected);
    }
    {
        CHaltToolDlg dlg(HALT_LANG_ENGLISH, action);
        dlg.show();
        // Esc goes through QDialog's own reject handling.
        QTest::keyClick(&dlg, Qt::Key_Escape);
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(dlg.result(), QDialog::Rejected);
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(HaltDialogTest, AboutBoxOpensAndClosesOverTheDialog) {
    const char *titles[] = {"关于 HaltTool", "關於 HaltTool", "About HaltTool"};
    const char *versions[] = {"HaltTool，1.0 版", "HaltTool，1.0 版", "HaltTool, version 1.0"};
    for (int lang : kLangs) {
        CHaltToolDlg dlg(lang);
        dlg.show();
        QTest::mouseClick(dlg.aboutButton(), Qt::LeftButton);
        // The About box is a child of the dialog and is already visible when the click returns, so
        // it is shown without blocking.
        auto *about = dlg.findChild<CAboutDlg *>();
        ASSERT_NE(about, nullptr);
        EXPECT_TRUE(about->isVisible());
        EXPECT_EQ(about->windowTitle(), QString::fromUtf8(titles[lang]));
        EXPECT_EQ(about->versionLabel()->text(), QString::fromUtf8(versions[lang]));
        QTest::mouseClick(about->okButton(), Qt::LeftButton);
        EXPECT_FALSE(about->isVisible());
        EXPECT_TRUE(dlg.isVisible());  // only the About box closed
        EXPECT_EQ(dlg.lastCode(), 1);  // and nothing was stopped
    }
}

}  // namespace
