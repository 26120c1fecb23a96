// The PIN dialog offscreen: texts by locale, the OK rule, the cut, the
// layouts for a wrong PIN and a locked key.
#include "ui_qt_test.h"

#include "PwdDlg.h"
#include "ui_qt_text.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cstring>

namespace {

using namespace ui_qt_test;

struct PwdTexts {
    const char *title, *label, *ok, *cancel, *wrong3, *locked, *emptyText, *emptyCaption;
};
const PwdTexts kTexts[3] = {
    {"请输入USBKEY口令", "USBKEY口令：", "确定", "取消", "口令错误，您的剩余尝试次数为 3",
     "尝试次数已用完，该设备已锁死!", "口令不能为空，请重新输入！", "错误"},
    {"請輸入USBKEY口令", "USBKEY口令：", "確定", "取消", "口令錯誤，您的剩餘嘗試次數為 3",
     "嘗試次數已用完，該設備已鎖死!", "口令不能為空，請重新輸入！", "錯誤"},
    {"Please input usbkey pin", "usbkey pin:", "OK", "CANCEL", "Password err,remaining attempts times is 3",
     "Attempts times has been used up,Device locked!", "Password cannot be empty, please re-enter!", "error"},
};

// Locales and the language each gives.
const struct {
    const char *locale;
    int lang;
} kLocales[] = {
    {"zh_CN.UTF-8", UI_QT_LANG_SIMPLIFIED}, {"zh_TW.UTF-8", UI_QT_LANG_TRADITIONAL},
    {"zh_HK.UTF-8", UI_QT_LANG_TRADITIONAL}, {"en_US.UTF-8", UI_QT_LANG_ENGLISH},
    {"de_DE.UTF-8", UI_QT_LANG_ENGLISH},
};

class PwdDlgTest : public DialogTest {};

QString q(const char *s) { return QString::fromUtf8(s); }

TEST_F(PwdDlgTest, TextsAndLayoutsInEachLanguage) {
    for (const auto &l : kLocales) {
        setLocale(l.locale);
        const PwdTexts &t = kTexts[l.lang];
        SCOPED_TRACE(l.locale);
        {
            CPwdDlg dlg;  // first question: no message
            dlg.show();
            EXPECT_EQ(dlg.windowTitle(), q(t.title));
            EXPECT_EQ(dlg.pinLabel()->text(), q(t.label));
            EXPECT_EQ(dlg.okButton()->text(), q(t.ok));
            EXPECT_EQ(dlg.cancelButton()->text(), q(t.cancel));
            EXPECT_FALSE(dlg.messageLabel()->isVisible());
            EXPECT_TRUE(dlg.pinEdit()->isVisible());
            EXPECT_EQ(dlg.pinEdit()->echoMode(), QLineEdit::Password);
            EXPECT_TRUE(dlg.okButton()->isDefault());
            EXPECT_FALSE(dlg.okButton()->isEnabled());
            EXPECT_EQ(dlg.focusWidget(), dlg.pinEdit());
            EXPECT_EQ(CPwdDlg::language(), l.lang);
        }
        {
            CPwdDlg dlg;  // after a wrong PIN: the message above the entry
            dlg.setRemainingTries(3);
            dlg.show();
            EXPECT_EQ(dlg.messageLabel()->text(), q(t.wrong3));
            EXPECT_TRUE(dlg.messageLabel()->isVisible());
            EXPECT_TRUE(dlg.pinEdit()->isVisible());
            EXPECT_TRUE(dlg.okButton()->isVisible());
            EXPECT_LT(dlg.messageLabel()->geometry().bottom(), dlg.pinEdit()->geometry().top());
        }
        {
            CPwdDlg dlg;  // locked: the message alone, in the middle
            dlg.setRemainingTries(0);
            dlg.show();
            EXPECT_EQ(dlg.messageLabel()->text(), q(t.locked));
            EXPECT_TRUE(dlg.messageLabel()->isVisible());
            for (QWidget *w : std::initializer_list<QWidget *>{dlg.pinEdit(), dlg.pinLabel(), dlg.okButton(),
                                                               dlg.cancelButton()})
                EXPECT_FALSE(w->isVisible()) << w->metaObject()->className();
            EXPECT_FALSE(dlg.pinEdit()->isEnabled());
            int middle = dlg.rect().center().y();
            EXPECT_NEAR(dlg.messageLabel()->geometry().center().y(), middle, dlg.height() / 8);
        }
    }
}

TEST_F(PwdDlgTest, OkFromTheSixthByteOn) {
    CPwdDlg dlg;
    dlg.show();
    QLineEdit *edit = dlg.pinEdit();
    QTest::keyClicks(edit, "12345");
    EXPECT_FALSE(dlg.okButton()->isEnabled());
    // Return does not get past a disabled OK either.
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_TRUE(dlg.isVisible());
    QTest::keyClicks(edit, "6");
    EXPECT_TRUE(dlg.okButton()->isEnabled());
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_FALSE(dlg.okButton()->isEnabled());
    // Bytes count, not characters: two Chinese characters are six bytes of UTF-8.
    edit->clear();
    edit->insert(QString::fromUtf8("口令"));  // as an input method enters it
    EXPECT_TRUE(dlg.okButton()->isEnabled());
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_FALSE(dlg.okButton()->isEnabled());
}

TEST_F(PwdDlgTest, OkReturnsThePinAndWipesTheEntry) {
    CPwdDlg dlg;
    dlg.open();
    QTest::keyClicks(dlg.pinEdit(), "12345678");
    // A reference to the characters the edit keeps (shared, not copied).
    QString kept = dlg.pinEdit()->text();
    QTest::mouseClick(dlg.okButton(), Qt::LeftButton);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_STREQ(dlg.pin(), "12345678");
    EXPECT_EQ(dlg.pinLength(), 8u);
    EXPECT_TRUE(dlg.pinEdit()->text().isEmpty());  // the widget holds nothing of it any more
    // and the memory that held the typed characters was overwritten, not just let go.
    EXPECT_EQ(kept, QString(8, QChar(0)));
    dlg.wipePin();
    EXPECT_EQ(dlg.pinLength(), 0u);

    // Enter presses OK once it is enabled.
    CPwdDlg again;
    again.open();
    QTest::keyClicks(again.pinEdit(), "abcdef");
    QTest::keyClick(again.pinEdit(), Qt::Key_Return);
    EXPECT_EQ(again.result(), QDialog::Accepted);
    EXPECT_STREQ(again.pin(), "abcdef");
}

TEST_F(PwdDlgTest, LongPinIsCutAt63BytesOnACharacterBoundary) {
    CPwdDlg dlg;
    dlg.open();
    std::string seventy;
    for (int i = 0; i < 70; i++) seventy += static_cast<char>('a' + i % 26);
    QTest::keyClicks(dlg.pinEdit(), QString::fromStdString(seventy));
    QTest::mouseClick(dlg.okButton(), Qt::LeftButton);
    EXPECT_EQ(std::string(dlg.pin()), seventy.substr(0, 63));

    // The cut never splits a character: what is left is valid UTF-8.
    const struct {
        std::string text;
        std::string pin;
    } cases[] = {
        {std::string(62, 'x') + "é", std::string(62, 'x')},           // 62 + 2 bytes: the é does not fit
        {std::string(61, 'x') + "é", std::string(61, 'x') + "é"},     // exactly 63
        {std::string(61, 'x') + "口", std::string(61, 'x')},          // 3 bytes after 61
        {std::string(59, 'x') + "😀x", std::string(59, 'x') + "😀"},  // a surrogate pair is one character
    };
    for (const auto &c : cases) {
        char out[ZEB_ACX_UI_PIN_SIZE];
        memset(out, 0x55, sizeof out);
        size_t n = ui_qt_utf8Cut(QString::fromStdString(c.text), out, sizeof out);
        EXPECT_EQ(std::string(out), c.pin) << c.text;
        EXPECT_EQ(n, c.pin.size());
        EXPECT_EQ(ui_qt_utf8Length(QString::fromStdString(c.text)), c.text.size());
    }
    // An unpaired surrogate counts as the replacement character.
    QString lone(QChar(0xD800));
    EXPECT_EQ(ui_qt_utf8Length(lone), 3u);
}

TEST_F(PwdDlgTest, EmptyPinIsAnsweredWithTheMessageAndTheDialogStays) {
    for (const auto &l : {kLocales[0], kLocales[1], kLocales[3]}) {
        setLocale(l.locale);
        CPwdDlg dlg;
        dlg.open();
        // OK cannot be enabled by typing for an empty PIN; force it to see
        // what the dialog does if it ever is.
        dlg.okButton()->setEnabled(true);
        BoxCloser boxes;
        QTest::mouseClick(dlg.okButton(), Qt::LeftButton);
        ASSERT_EQ(boxes.seen().size(), 1u);
        EXPECT_EQ(boxes.seen()[0].text, q(kTexts[l.lang].emptyText));
        EXPECT_EQ(boxes.seen()[0].caption, q(kTexts[l.lang].emptyCaption));
        EXPECT_EQ(boxes.seen()[0].icon, QMessageBox::Critical);
        EXPECT_EQ(boxes.seen()[0].buttons, std::vector<QString>{q(kTexts[l.lang].ok)});
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ(dlg.pinLength(), 0u);
    }
}

TEST_F(PwdDlgTest, CancelEscapeAndLockedCloseAsCancelled) {
    {
        CPwdDlg dlg;
        dlg.open();
        QTest::keyClicks(dlg.pinEdit(), "12345678");
        QTest::mouseClick(dlg.cancelButton(), Qt::LeftButton);
        EXPECT_EQ(dlg.result(), QDialog::Rejected);
        EXPECT_EQ(dlg.pinLength(), 0u);
        EXPECT_TRUE(dlg.pinEdit()->text().isEmpty());
    }
    {
        CPwdDlg dlg;
        dlg.setRemainingTries(0);
        dlg.open();
        QTest::keyClick(&dlg, Qt::Key_Escape);
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(dlg.result(), QDialog::Rejected);
    }
    {
        CPwdDlg dlg;
        dlg.setRemainingTries(2);
        dlg.open();
        dlg.close();  // the close box
        EXPECT_EQ(dlg.result(), QDialog::Rejected);
    }
}

// A Chinese locale the rule does not decide (Singapore) keeps the
// language the previous PIN dialog chose, whatever it was.
TEST_F(PwdDlgTest, SingaporeKeepsThePreviousChoice) {
    const struct {
        const char *locale;
        const char *title;
    } steps[] = {
        {"zh_TW.UTF-8", "請輸入USBKEY口令"}, {"zh_SG.UTF-8", "請輸入USBKEY口令"},
        {"en_US.UTF-8", "Please input usbkey pin"}, {"zh_SG.UTF-8", "Please input usbkey pin"},
        {"zh_CN.UTF-8", "请输入USBKEY口令"}, {"zh_SG.UTF-8", "请输入USBKEY口令"},
    };
    for (const auto &s : steps) {
        setLocale(s.locale);
        CPwdDlg dlg;
        dlg.show();
        EXPECT_EQ(dlg.windowTitle(), q(s.title)) << s.locale;
    }
}

}  // namespace
