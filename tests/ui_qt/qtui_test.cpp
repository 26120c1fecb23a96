// The Qt user interface across threads: questions asked from a thread of
// their own (where the server asks them) run as dialogs on the GUI thread
// while the asking thread waits; Tii_GetFilePath through it; and the
// shut-down that lets a waiting question go.
#include "ui_qt_test.h"

#include "CertifySelDlg.h"
#include "PwdDlg.h"
#include "QtUi.h"
#include "tcore_datanode.h"
#include "tcore_kvlist.h"
#include "tcore_list.h"
#include "zebctl_answer.h"
#include "zebctl_errors.h"
#include "zebctl_filepath.h"
#include "zebctl_request.h"
#include "zebctl_session.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTreeWidget>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

using namespace ui_qt_test;
namespace fs = std::filesystem;

// fn runs on a thread of its own, as the serving thread runs a request.
// Going away, it keeps the event loop running, closing any dialog that
// opens, until the thread has ended: a failed test never hangs on a
// question nobody answers.
class OtherThread {
public:
    template <typename Fn>
    explicit OtherThread(Fn fn) : thread_([this, fn] {
        fn();
        done_.store(true);
    }) {}
    ~OtherThread() {
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [] {
            if (QWidget *w = QApplication::activeModalWidget()) w->close();
        });
        closer.start(10);
        waitDone(30000);
        thread_.join();
    }
    bool waitDone(int ms = 10000) {
        return waitFor([this] { return done_.load(); }, ms);
    }
    bool done() const { return done_.load(); }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class QtUiTest : public DialogTest {
protected:
    QtUi ui_;
};

TEST_F(QtUiTest, PinIsAskedOnTheGuiThreadWhileTheAskerWaits) {
    char pin[ZEB_ACX_UI_PIN_SIZE];
    memset(pin, 'x', sizeof pin);
    std::atomic<int> rc{INT_MIN};
    WhenShown<CPwdDlg> user([&](CPwdDlg *dlg) {
        EXPECT_EQ(dlg->thread(), QApplication::instance()->thread());
        EXPECT_TRUE(dlg->isModal());
        EXPECT_EQ(ui_.openDialog(), dlg);
        QTest::qWait(50);
        EXPECT_EQ(rc.load(), INT_MIN);  // the asker is still waiting for the answer
        QTest::keyClicks(dlg->pinEdit(), "12345678");
        QTest::mouseClick(dlg->okButton(), Qt::LeftButton);
    });
    OtherThread asker([&] { rc = ui_.enterPin(ZEB_ACX_UI_FIRST_TRY, pin); });
    ASSERT_TRUE(asker.waitDone());
    EXPECT_TRUE(user.ran());
    EXPECT_EQ(rc.load(), 8);
    EXPECT_STREQ(pin, "12345678");
    EXPECT_EQ(ui_.openDialog(), nullptr);
}

TEST_F(QtUiTest, WrongPinCountAndLockedKey) {
    setLocale("en_US.UTF-8");
    char pin[ZEB_ACX_UI_PIN_SIZE];
    std::atomic<int> rc{INT_MIN};
    {
        WhenShown<CPwdDlg> user([&](CPwdDlg *dlg) {
            EXPECT_EQ(dlg->messageLabel()->text(), "Password err,remaining attempts times is 2");
            QTest::keyClicks(dlg->pinEdit(), "12345678");
            QTest::mouseClick(dlg->cancelButton(), Qt::LeftButton);
        });
        OtherThread asker([&] { rc = ui_.enterPin(2, pin); });
        ASSERT_TRUE(asker.waitDone());
        EXPECT_TRUE(user.ran());
        EXPECT_EQ(rc.load(), ZEB_ACX_UI_CANCELLED);
        EXPECT_EQ(std::string(pin, sizeof pin), std::string(sizeof pin, '\0'));  // nothing of the typed PIN
    }
    {
        WhenShown<CPwdDlg> user([&](CPwdDlg *dlg) {
            EXPECT_EQ(dlg->messageLabel()->text(), "Attempts times has been used up,Device locked!");
            EXPECT_FALSE(dlg->pinEdit()->isVisible());
            QTest::keyClick(dlg, Qt::Key_Escape);
        });
        OtherThread asker([&] { rc = ui_.enterPin(0, pin); });
        ASSERT_TRUE(asker.waitDone());
        EXPECT_TRUE(user.ran());
        EXPECT_EQ(rc.load(), ZEB_ACX_UI_CANCELLED);
    }
}

TEST_F(QtUiTest, CertificateChoiceAndMessage) {
    std::atomic<int> rc{INT_MIN};
    {
        WhenShown<CCertifySelDlg> user([](CCertifySelDlg *dlg) {
            ASSERT_EQ(dlg->list()->topLevelItemCount(), 2);
            dlg->list()->setCurrentItem(dlg->list()->topLevelItem(1));
            QTest::mouseClick(dlg->okButton(), Qt::LeftButton);
        });
        OtherThread asker([&] { rc = ui_.chooseCertificate({"0:RSA:Alice:CA A", "1:SM2:Bob:CA B"}); });
        ASSERT_TRUE(asker.waitDone());
        EXPECT_TRUE(user.ran());
        EXPECT_EQ(rc.load(), 1);
    }
    {
        WhenShown<CCertifySelDlg> user(
            [](CCertifySelDlg *dlg) { QTest::mouseClick(dlg->cancelButton(), Qt::LeftButton); });
        OtherThread asker([&] { rc = ui_.chooseCertificate({"0:RSA:Alice:CA A"}); });
        ASSERT_TRUE(asker.waitDone());
        EXPECT_TRUE(user.ran());
        EXPECT_EQ(rc.load(), ZEB_ACX_UI_CANCELLED);
    }
    {
        BoxCloser boxes;
        OtherThread asker([&] { ui_.showMessage("The key is locked."); });
        ASSERT_TRUE(asker.waitDone());
        ASSERT_EQ(boxes.seen().size(), 1u);
        EXPECT_EQ(boxes.seen()[0].caption, "ERROR");
        EXPECT_EQ(boxes.seen()[0].text, "The key is locked.");
    }
}

TEST_F(QtUiTest, ShutDownLetsAWaitingQuestionGoAndCancelsLaterOnes) {
    char pin[ZEB_ACX_UI_PIN_SIZE];
    std::atomic<int> rc{INT_MIN};
    {
        WhenShown<CPwdDlg> exit([&](CPwdDlg *dlg) {
            QTest::keyClicks(dlg->pinEdit(), "12345678");
            ui_.shutDown();  // as the exit command does while the dialog is open
        });
        OtherThread asker([&] { rc = ui_.enterPin(ZEB_ACX_UI_FIRST_TRY, pin); });
        ASSERT_TRUE(asker.waitDone());
        EXPECT_TRUE(exit.ran());
        EXPECT_EQ(rc.load(), ZEB_ACX_UI_CANCELLED);
        EXPECT_EQ(visibleWindow<CPwdDlg>(), nullptr);
    }
    // Later questions: cancelled at once, without a window.
    std::string path = "x";
    std::atomic<int> fileRc{INT_MIN}, certRc{INT_MIN};
    bool windowSeen = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (QApplication::activeModalWidget()) windowSeen = true;
    });
    watch.start(5);
    OtherThread asker([&] {
        rc = ui_.enterPin(ZEB_ACX_UI_FIRST_TRY, pin);
        certRc = ui_.chooseCertificate({"0:RSA:Alice:CA"});
        fileRc = ui_.chooseFile(path);
        ui_.showMessage("not shown");
    });
    ASSERT_TRUE(asker.waitDone(2000));
    EXPECT_FALSE(windowSeen);
    EXPECT_EQ(rc.load(), ZEB_ACX_UI_CANCELLED);
    EXPECT_EQ(certRc.load(), ZEB_ACX_UI_CANCELLED);
    EXPECT_EQ(fileRc.load(), ZEB_ACX_UI_CANCELLED);
    EXPECT_TRUE(path.empty());
}

// The error box of the PIN dialog sits above it; the shut-down closes both,
// innermost first, and the asker gets its cancel.
TEST_F(QtUiTest, ShutDownClosesABoxAboveTheQuestion) {
    char pin[ZEB_ACX_UI_PIN_SIZE];
    std::atomic<int> rc{INT_MIN};
    WhenShown<QMessageBox> exit([&](QMessageBox *) { ui_.shutDown(); });
    WhenShown<CPwdDlg> user([&](CPwdDlg *dlg) {
        dlg->okButton()->setEnabled(true);
        QTest::mouseClick(dlg->okButton(), Qt::LeftButton);  // empty: the box opens above
    });
    OtherThread asker([&] { rc = ui_.enterPin(ZEB_ACX_UI_FIRST_TRY, pin); });
    ASSERT_TRUE(asker.waitDone());
    EXPECT_TRUE(user.ran());
    EXPECT_TRUE(exit.ran());
    EXPECT_EQ(rc.load(), ZEB_ACX_UI_CANCELLED);
    EXPECT_EQ(visibleWindow<QMessageBox>(), nullptr);
    EXPECT_EQ(visibleWindow<CPwdDlg>(), nullptr);
}

// ---- Tii_GetFilePath -------------------------------------------------------------

class GetFilePathTest : public QtUiTest {
protected:
    void SetUp() override {
        QtUiTest::SetUp();
        session_.setUi(ui_);
    }
    void TearDown() override {
        tcore_kvlist_clear(fields_);
        tcore_list_free(fields_);
        tcore_datanode_free(json_);
        QtUiTest::TearDown();
    }
    // The answer body to "method=Tii_GetFilePath&", from another thread,
    // while `act` handles the file dialog on this one.
    template <typename Act>
    std::string ask(Act act) {
        std::string answer;
        {
            WhenShown<QFileDialog> user(act);
            OtherThread server([&] { answer = call("method=Tii_GetFilePath&"); });
            EXPECT_TRUE(server.waitDone());
            EXPECT_TRUE(user.ran());
        }
        return answer;
    }
    std::string call(const std::string &body) {
        tcore_kvlist_clear(fields_);
        tcore_datanode_reset(json_);
        tcore_datanode *req = tcore_datanode_new();
        std::string request = "POST / HTTP/1.1\r\n\r\n" + body;
        tcore_datanode_append(req, request.data(), static_cast<int>(request.size()));
        ParseReqContent_Ex(req, fields_);
        tcore_datanode_free(req);
        TiiBuildAnswerBody(session_, json_, fields_, 0);
        int len = tcore_datanode_length(json_);
        std::string out(static_cast<size_t>(len), '\0');
        tcore_datanode_copyOut(json_, out.data(), len);
        return out;
    }
    static void choose(QFileDialog *dlg, const std::string &path) {
        dlg->selectFile(QString::fromStdString(path));
        static_cast<QDialog *>(dlg)->accept();  // as the Open button does
    }
    TiiSession session_;
    tcore_list *fields_ = tcore_list_new(free);
    tcore_datanode *json_ = tcore_datanode_new();
};

TEST_F(GetFilePathTest, ChosenPathKeepsBackslashesAndIsEscapedForJson) {
    // A backslash and a quote are ordinary characters of a Linux file name.
    std::string name = home() + "/dir\\with \"quotes\"";
    fs::create_directories(name);
    std::string file = name + "/a\\b.txt";
    sealdesk_test::writeFile(file, "data");
    std::string answer = ask([&](QFileDialog *dlg) { choose(dlg, file); });
    EXPECT_EQ(answer, "{\"filePath\":\"" + TiiJsonEscape(file.c_str()) + "\",\"err\":\"0\"}");
    EXPECT_NE(answer.find("dir\\\\with \\\"quotes\\\"/a\\\\b.txt"), std::string::npos) << answer;
    EXPECT_EQ(std::string(session_.filePath), file);

    // UTF-8 names come through as UTF-8.
    std::string chinese = home() + "/合同.txt";
    sealdesk_test::writeFile(chinese, "data");
    EXPECT_EQ(ask([&](QFileDialog *dlg) { choose(dlg, chinese); }),
              "{\"filePath\":\"" + chinese + "\",\"err\":\"0\"}");
}

// Asked for a site, the dialog's title names it (the path goes there);
// asked for a program of this machine, the title is Qt's own.
TEST_F(GetFilePathTest, TheTitleNamesTheSiteThatAsks) {
    for (const std::string site : {"https://shop.example", ""}) {
        QString title;
        std::string path;
        std::atomic<int> rc{INT_MIN};
        {
            WhenShown<QFileDialog> user([&](QFileDialog *dlg) {
                title = dlg->windowTitle();
                dlg->reject();
            });
            OtherThread asker([&] { rc = ui_.chooseFile(path, site); });
            ASSERT_TRUE(asker.waitDone());
            EXPECT_TRUE(user.ran());
        }
        EXPECT_EQ(rc.load(), ZEB_ACX_UI_CANCELLED);
        if (site.empty())
            EXPECT_FALSE(title.contains("shop.example")) << title.toStdString();
        else
            EXPECT_EQ(title, QString("Open - for https://shop.example"));
    }
}

TEST_F(GetFilePathTest, CancelIs1056AndLeavesTheLastPath) {
    TiiSessionSetText(session_.filePath, sizeof session_.filePath, "/earlier/choice");
    EXPECT_EQ(ask([](QFileDialog *dlg) { dlg->reject(); }), R"({"err":"-1056"})");
    EXPECT_STREQ(session_.filePath, "/earlier/choice");
}

TEST_F(GetFilePathTest, ExistingFilesOnlyAndTheTwoFilters) {
    std::string missing = home() + "/missing.txt";
    std::string answer = ask([&](QFileDialog *dlg) {
        EXPECT_EQ(dlg->fileMode(), QFileDialog::ExistingFile);
        EXPECT_EQ(dlg->acceptMode(), QFileDialog::AcceptOpen);
        // The filters read "All(*.*)" and "Text(*.txt)", the first chosen.
        auto *combo = dlg->findChild<QComboBox *>(QStringLiteral("fileTypeCombo"));
        ASSERT_NE(combo, nullptr);
        ASSERT_EQ(combo->count(), 2);
        EXPECT_EQ(combo->itemText(0), "All(*.*)");
        EXPECT_EQ(combo->itemText(1), "Text(*.txt)");
        EXPECT_EQ(combo->currentIndex(), 0);
        // "All" is every file, also one without a dot in its name.
        auto *model = dlg->findChild<QFileSystemModel *>();
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->nameFilters(), QStringList{"*"});
        dlg->selectNameFilter(dlg->nameFilters().at(1));
        EXPECT_EQ(model->nameFilters(), QStringList{"*.txt"});

        // A name that does not exist is refused: Qt says so, the dialog stays.
        BoxCloser boxes;
        choose(dlg, missing);
        EXPECT_TRUE(boxes.waitForBoxes(1));
        EXPECT_TRUE(dlg->isVisible());
        dlg->reject();
    });
    EXPECT_EQ(answer, R"({"err":"-1056"})");
}

TEST_F(GetFilePathTest, PathLongerThanTheFieldIsRefusedNotCut) {
    std::string dir = home() + "/" + std::string(200, 'd') + "/" + std::string(200, 'e');
    fs::create_directories(dir);
    std::string file = dir + "/" + std::string(120, 'f');
    sealdesk_test::writeFile(file, "data");
    ASSERT_GT(file.size(), sizeof session_.filePath - 1);
    TiiSessionSetText(session_.filePath, sizeof session_.filePath, "/earlier/choice");
    EXPECT_EQ(ask([&](QFileDialog *dlg) { choose(dlg, file); }), R"({"err":"-10003"})");
    EXPECT_STREQ(session_.filePath, "");
}

}  // namespace
