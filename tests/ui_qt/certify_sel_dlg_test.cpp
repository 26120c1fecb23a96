// The certificate-selection dialog offscreen: texts by locale, the three
// columns, the row split, the preselection and what OK returns.
#include "ui_qt_test.h"

#include "CertifySelDlg.h"
#include "ui_qt_text.h"

#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include <algorithm>

namespace {

using namespace ui_qt_test;

// The expected texts in the tables are UTF-8 source literals, so they are read as UTF-8 before
// being compared with the widgets' QStrings.
QString q(const char *s) { return QString::fromUtf8(s); }

// Adds only a row reader to DialogTest; each test builds its own dialog, so no dialog state
// carries from one test to the next.
class CertifySelDlgTest : public DialogTest {
protected:
    // The texts of row r, columns 0 to 2.
    static std::vector<QString> row(CCertifySelDlg &dlg, int r) {
        QTreeWidgetItem *item = dlg.list()->topLevelItem(r);
        // A row past the end yields an empty vector, so the comparison with three expected texts
        // fails instead of dereferencing a null item.
        if (!item) return {};
        // The columns show the third, fourth and second colon fields, e.g. "3:SM2:Alice:Root CA"
        // gives Alice, Root CA, SM2.
        return {item->text(0), item->text(1), item->text(2)};
    }
};

// The locale is set before each dialog is constructed. zh_TW and zh_HK expect the same texts, and
// de_DE expects the English ones.
TEST_F(CertifySelDlgTest, TextsInEachLanguage) {
    const struct {
        const char *locale;
        const char *title, *prompt, *ok, *cancel, *col0, *col1, *col2;
    } cases[] = {
        {"zh_CN.UTF-8", "选择签名证书", "请选择签名要使用的证书:", "确定", "取消", "证书名称", "颁发者", "证书算法"},
        {"zh_TW.UTF-8", "選擇簽名證書:", "請選擇簽名要使用的證書:", "確定", "取消", "證書名稱", "頒發者", "證書算法"},
        {"zh_HK.UTF-8", "選擇簽名證書:", "請選擇簽名要使用的證書:", "確定", "取消", "證書名稱", "頒發者", "證書算法"},
        {"en_US.UTF-8", "Choose a certificate", "Please select a certificate for sign:", "OK", "CANCEL",
         "CertificateName", "Issuer", "CertificateAlgorithm"},
        {"de_DE.UTF-8", "Choose a certificate", "Please select a certificate for sign:", "OK", "CANCEL",
         "CertificateName", "Issuer", "CertificateAlgorithm"},
    };
    for (const auto &c : cases) {
        setLocale(c.locale);
        CCertifySelDlg dlg;
        // One row is given so the list is not empty; none of the texts checked here depend on it.
        dlg.setRows({"0:RSA:Alice:Test CA"});
        dlg.show();
        // Any failure in this iteration is reported with the locale it ran under.
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(dlg.windowTitle(), q(c.title));
        EXPECT_EQ(dlg.promptLabel()->text(), q(c.prompt));
        EXPECT_EQ(dlg.okButton()->text(), q(c.ok));
        EXPECT_EQ(dlg.cancelButton()->text(), q(c.cancel));
        QTreeWidgetItem *header = dlg.list()->headerItem();
        EXPECT_EQ(header->text(0), q(c.col0));
        EXPECT_EQ(header->text(1), q(c.col1));
        EXPECT_EQ(header->text(2), q(c.col2));
    }
}

TEST_F(CertifySelDlgTest, ColumnsAndListBehaviour) {
    CCertifySelDlg dlg;
    dlg.setRows({"3:SM2:Alice:Root CA"});
    dlg.show();
    QTreeWidget *list = dlg.list();
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(row(dlg, 0), (std::vector<QString>{"Alice", "Root CA", "SM2"}));
    // 180, 190 and 120 pixels, or what the heading needs when that is more.
    const int widths[3] = {180, 190, 120};
    for (int c = 0; c < 3; c++) {
        // For example, with a header size hint of 200 for column 1, the expected width is max(190,
        // 200) = 200.
        EXPECT_EQ(list->columnWidth(c), std::max(widths[c], list->header()->sectionSizeHint(c))) << c;
        EXPECT_GE(list->columnWidth(c), list->header()->sectionSizeHint(c)) << c;
    }
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_FALSE(list->header()->sectionsClickable());
    EXPECT_FALSE(list->isSortingEnabled());
    // Focus starts on the list, so the arrow and Return keys in a later test reach it without a
    // click.
    EXPECT_EQ(dlg.focusWidget(), list);
    EXPECT_TRUE(dlg.windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    // One candidate is preselected: OK returns it at once.
    EXPECT_TRUE(list->topLevelItem(0)->isSelected());
    QTest::mouseClick(dlg.okButton(), Qt::LeftButton);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    // selectedIndex is the string's leading number (3), while selectedRow is the string's position
    // in the list given to setRows (0).
    EXPECT_EQ(dlg.selectedIndex(), 3);
    EXPECT_EQ(dlg.selectedRow(), 0);
}

TEST_F(CertifySelDlgTest, RowsSplitAtTheFirstThreeColons) {
    CCertifySelDlg dlg;
    dlg.setRows({
        "0:RSA:CN=Bob:Issuer CA",
        "1:RSA:no issuer",                  // two colons: not shown
        "2:SM2:CN=a:b:Issuer:With:Colons",  // the subject's colon shifts into the issuer
        " 7x:RSA:Carol:",                   // the index as atoi reads it; an empty issuer
        "",
    });
    dlg.show();
    QTreeWidget *list = dlg.list();
    // Two of the five strings produce no row: the one with only two colons and the empty one. That
    // leaves three.
    ASSERT_EQ(list->topLevelItemCount(), 3);
    EXPECT_EQ(row(dlg, 0), (std::vector<QString>{"CN=Bob", "Issuer CA", "RSA"}));
    // The split stops after the third colon, so "b:Issuer:With:Colons" stays whole as the issuer.
    EXPECT_EQ(row(dlg, 1), (std::vector<QString>{"CN=a", "b:Issuer:With:Colons", "SM2"}));
    EXPECT_EQ(row(dlg, 2), (std::vector<QString>{"Carol", "", "RSA"}));

    // Choosing the last shown row: its own index, and its place among the rows given.
    list->setCurrentItem(list->topLevelItem(2));
    QTest::mouseClick(dlg.okButton(), Qt::LeftButton);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.selectedIndex(), 7);
    // selectedRow is 3, not the shown row 2, because the hidden "1:RSA:no issuer" string still
    // counts among the strings given.
    EXPECT_EQ(dlg.selectedRow(), 3);

    // Non-ASCII subjects arrive as UTF-8 and show as such.
    CCertifySelDlg chinese;
    // The subject holds commas but no colons, so the split is the same as for ASCII text.
    chinese.setRows({"0:SM2:CN=张三,O=测试:CN=测试根CA"});
    chinese.show();
    EXPECT_EQ(row(chinese, 0), (std::vector<QString>{q("CN=张三,O=测试"), q("CN=测试根CA"), "SM2"}));
}

TEST_F(CertifySelDlgTest, FirstRowPreselectedAndEnterTakesIt) {
    CCertifySelDlg dlg;
    dlg.setRows({"0:RSA:First:CA", "1:SM2:Second:CA"});
    // open() returns at once, unlike exec(), so the test can go on sending key events to the
    // dialog.
    dlg.open();
    EXPECT_TRUE(dlg.list()->topLevelItem(0)->isSelected());
    EXPECT_FALSE(dlg.list()->topLevelItem(1)->isSelected());
    QTest::keyClick(dlg.list(), Qt::Key_Down);  // moves the selection, a single row
    EXPECT_TRUE(dlg.list()->topLevelItem(1)->isSelected());
    EXPECT_EQ(dlg.list()->selectedItems().size(), 1);
    // Return on the list accepts the dialog with the row the Down key moved to, whose index is 1.
    QTest::keyClick(dlg.list(), Qt::Key_Return);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.selectedIndex(), 1);
}

TEST_F(CertifySelDlgTest, OkWithoutSelectionStaysOpenCancelCancels) {
    CCertifySelDlg dlg;
    dlg.setRows({"0:RSA:First:CA", "1:SM2:Second:CA"});
    dlg.open();
    // With nothing selected, OK does nothing: the dialog stays visible and selectedIndex stays -1.
    dlg.list()->clearSelection();
    QTest::mouseClick(dlg.okButton(), Qt::LeftButton);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.selectedIndex(), -1);
    QTest::mouseClick(dlg.cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(dlg.isVisible());
    // Cancel rejects the dialog and leaves selectedIndex at -1.
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_EQ(dlg.selectedIndex(), -1);

    // No row at all: OK has nothing to take; Esc closes.
    CCertifySelDlg empty;
    // The only string has no colons, so the list has no rows at all.
    empty.setRows({"no colons"});
    empty.open();
    EXPECT_EQ(empty.list()->topLevelItemCount(), 0);
    QTest::mouseClick(empty.okButton(), Qt::LeftButton);
    EXPECT_TRUE(empty.isVisible());
    // Escape is sent to the dialog itself, not to the list, and rejects it.
    QTest::keyClick(&empty, Qt::Key_Escape);
    EXPECT_EQ(empty.result(), QDialog::Rejected);
}

// zh_SG shows no texts of its own here: each zh_SG step expects the title of the locale set just
// before it, so the order of the steps matters.
TEST_F(CertifySelDlgTest, SingaporeKeepsThePreviousChoice) {
    const struct {
        const char *locale;
        const char *title;
    } steps[] = {
        {"zh_HK.UTF-8", "選擇簽名證書:"}, {"zh_SG.UTF-8", "選擇簽名證書:"},
        {"de_DE.UTF-8", "Choose a certificate"}, {"zh_SG.UTF-8", "Choose a certificate"},
        {"zh_CN.UTF-8", "选择签名证书"}, {"zh_SG.UTF-8", "选择签名证书"},
    };
    for (const auto &s : steps) {
        setLocale(s.locale);
        CCertifySelDlg dlg;
        // No rows are set, since only the title is checked.
        dlg.show();
        EXPECT_EQ(dlg.windowTitle(), q(s.title)) << s.locale;
    }
}

}  // namespace
