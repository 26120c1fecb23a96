// The site-permission question and the list of remembered sites,
// offscreen: texts by locale, what each answer returns, the site shown as
// plain text, "always" only where it may be remembered, the question asked
// from the serving thread, and forgetting a site from the list.
#include "ui_qt_test.h"

#include "QtUi.h"
#include "SiteDlg.h"
#include "zeb_acx_ui.h"
#include "zebctl_site.h"

#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include <thread>

namespace {

using namespace ui_qt_test;

QString q(const char *s) { return QString::fromUtf8(s); }
// The label's text without the invisible wrapping points.
QString plain(const QLabel *l) {
    QString t = l->text();
    // The site label can carry zero-width spaces as break points for long host names, so removing
    // every U+200B gives back exactly the site passed to setRequest, which the tests then compare
    // against.
    t.remove(QChar(0x200B));
    return t;
}

using SiteDlgTest = DialogTest;

TEST_F(SiteDlgTest, TextsInEachLanguage) {
    const struct {
        const char *locale;
        const char *title, *asks, *always, *once, *deny;
    } cases[] = {
        {"zh_CN.UTF-8", "网站请求权限", "此网站请求：\n  • 使用您的证书进行签名\n  • 读取它指定的本机文件", "始终允许",
         "仅本次允许", "拒绝"},
        {"zh_TW.UTF-8", "網站請求權限", "此網站請求：\n  • 使用您的憑證進行簽章\n  • 讀取它指定的本機檔案", "永遠允許",
         "僅本次允許", "拒絕"},
        {"en_US.UTF-8", "A web site asks for permission",
         "This site asks to:\n  • use your certificates to sign\n  • read a file it names on this computer",
         "Always allow", "Allow this time", "Deny"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.locale);
        setLocale(c.locale);
        CSiteDlg dlg;
        // Both permission flags give the asks text two bullet lines, and the last argument true is
        // the case where the site may be remembered, so "always" shows and the note stays hidden.
        dlg.setRequest("https://shop.example", ZEB_ACX_UI_SITE_CERTS | ZEB_ACX_UI_SITE_FILES, true);
        dlg.show();
        EXPECT_EQ(dlg.windowTitle(), q(c.title));
        EXPECT_EQ(plain(dlg.siteLabel()), q("https://shop.example"));
        EXPECT_EQ(plain(dlg.domainLabel()), q("shop.example"));
        EXPECT_TRUE(dlg.domainLabel()->isVisible());
        EXPECT_EQ(dlg.asksLabel()->text(), q(c.asks));
        EXPECT_EQ(dlg.alwaysButton()->text(), q(c.always));
        EXPECT_EQ(dlg.onceButton()->text(), q(c.once));
        EXPECT_EQ(dlg.denyButton()->text(), q(c.deny));
        EXPECT_FALSE(dlg.noteLabel()->isVisible());
        EXPECT_TRUE(dlg.alwaysButton()->isVisible());
        EXPECT_TRUE(dlg.siteLabel()->font().bold());
        // The site stands out from the request text: bold, and in a larger point size than the
        // asks label.
        EXPECT_GT(dlg.siteLabel()->font().pointSizeF(), dlg.asksLabel()->font().pointSizeF());
        dlg.reject();
    }
}

// Five ways to end the question; only Escape rejects, while the three buttons and Return all
// accept, with the choice carried in answer().
TEST_F(SiteDlgTest, EachButtonGivesItsAnswerAndEnterDenies) {
    struct Case {
        const char *what;
        int expected;
    } cases[] = {{"always", ZEB_ACX_UI_SITE_ALWAYS}, {"once", ZEB_ACX_UI_SITE_ONCE},
                 {"deny", ZEB_ACX_UI_SITE_DENY}, {"enter", ZEB_ACX_UI_SITE_DENY},
                 {"escape", ZEB_ACX_UI_CANCELLED}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CSiteDlg dlg;
        dlg.setRequest("https://shop.example", ZEB_ACX_UI_SITE_CERTS, true);
        // exec() below blocks this thread in its own modal loop, so the user's action is
        // registered beforehand and runs inside that loop once the dialog shows.
        WhenShown<CSiteDlg> user([&](CSiteDlg *d) {
            std::string w = c.what;
            if (w == "always") d->alwaysButton()->click();
            if (w == "once") d->onceButton()->click();
            if (w == "deny") d->denyButton()->click();
            if (w == "enter") QTest::keyClick(d, Qt::Key_Return);
            if (w == "escape") QTest::keyClick(d, Qt::Key_Escape);
        });
        int result = dlg.exec();
        EXPECT_TRUE(user.ran());
        // For example, "enter" expects QDialog::Accepted with answer ZEB_ACX_UI_SITE_DENY: Return
        // presses Deny, not Always allow.
        EXPECT_EQ(result, c.expected == ZEB_ACX_UI_CANCELLED ? QDialog::Rejected : QDialog::Accepted);
        EXPECT_EQ(dlg.answer(), c.expected);
    }
}

TEST_F(SiteDlgTest, ThePageWithoutAnAddressCanOnlyBeAllowedThisTime) {
    CSiteDlg dlg;
    // "null" is the origin a page without an address sends, and false says it may not be
    // remembered: "always" is hidden and the note says why. With only the files flag, the asks
    // text keeps just the file line.
    dlg.setRequest("null", ZEB_ACX_UI_SITE_FILES, false);
    dlg.show();
    EXPECT_FALSE(dlg.alwaysButton()->isVisible());
    EXPECT_TRUE(dlg.noteLabel()->isVisible());
    EXPECT_TRUE(dlg.noteLabel()->text().contains(q("only be allowed this time")));
    EXPECT_EQ(dlg.asksLabel()->text(), q("This site asks to:\n  • read a file it names on this computer"));
}

TEST_F(SiteDlgTest, TheSiteIsPlainTextAndWrapsInsideTheDialog) {
    std::string markup = "https://<b>bank</b>.example";
    std::string longHost = "https://" + std::string(180, 'a') + ".example";
    for (const std::string &site : {markup, longHost}) {
        CSiteDlg dlg;
        dlg.setRequest(site, ZEB_ACX_UI_SITE_CERTS, true);
        dlg.show();
        // Plain text means the <b> tags appear as typed instead of making "bank" bold.
        EXPECT_EQ(dlg.siteLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(plain(dlg.siteLabel()), QString::fromStdString(site));
        // The 188-character host must wrap rather than widen the dialog, and the tooltip keeps the
        // full site.
        EXPECT_LE(dlg.width(), 600) << "the host name wraps";
        EXPECT_EQ(dlg.siteLabel()->toolTip(), QString::fromStdString(site));
    }
    // A look-alike's real domain stands on its own line, the labels before
    // it shortened in the middle (TiiSiteDisplay) in the line below.
    CSiteDlg dlg;
    // The registrable domain, here evil.example, gets its own label, in a larger font than the
    // full site line.
    dlg.setRequest("https://www.bank.example.secure.xxx...xxx.evil.example", ZEB_ACX_UI_SITE_CERTS, true);
    dlg.show();
    EXPECT_EQ(plain(dlg.domainLabel()), q("evil.example"));
    EXPECT_GT(dlg.domainLabel()->font().pointSizeF(), dlg.siteLabel()->font().pointSizeF());
}

TEST_F(SiteDlgTest, QtUiAsksFromTheServingThread) {
    QtUi ui;
    int answer = -99;
    bool onGui = false;
    WhenShown<CSiteDlg> user([&](CSiteDlg *d) {
        onGui = d->thread() == QApplication::instance()->thread();
        EXPECT_EQ(plain(d->siteLabel()), q("https://shop.example:8443"));
        d->onceButton()->click();
    });
    std::thread asker([&] { answer = ui.askSite("https://shop.example:8443", ZEB_ACX_UI_SITE_CERTS, true); });
    // The dialog runs on this GUI thread, so it has to keep serving events through waitFor;
    // joining first would block the very thread the asker waits on.
    ASSERT_TRUE(waitFor([&] { return answer != -99; }));
    asker.join();
    EXPECT_TRUE(onGui);
    EXPECT_EQ(answer, ZEB_ACX_UI_SITE_ONCE);

    // After shutDown, askSite returns ZEB_ACX_UI_CANCELLED at once, on the calling thread, with no
    // dialog for anyone to answer.
    ui.shutDown();
    EXPECT_EQ(ui.askSite("https://shop.example", ZEB_ACX_UI_SITE_CERTS, true), ZEB_ACX_UI_CANCELLED);
}

TEST_F(SiteDlgTest, TheListShowsRememberedSitesAndForgetsTheChosenOne) {
    // Two sites are stored: one with certificates only and one with both permissions, each
    // returning 0.
    ASSERT_EQ(TiiSiteRemember("https://shop.example", ZEB_ACX_UI_SITE_CERTS), 0);
    ASSERT_EQ(TiiSiteRemember("http://127.0.0.1:8080", ZEB_ACX_UI_SITE_CERTS | ZEB_ACX_UI_SITE_FILES), 0);
    setLocale("zh_CN.UTF-8");
    CSitesDlg dlg;
    dlg.show();
    EXPECT_EQ(dlg.windowTitle(), q("网站权限"));
    EXPECT_EQ(dlg.promptLabel()->text(), q("您已始终允许以下网站："));
    EXPECT_EQ(dlg.list()->headerItem()->text(0), q("网站"));
    ASSERT_EQ(dlg.list()->topLevelItemCount(), 2);
    EXPECT_EQ(dlg.list()->topLevelItem(0)->text(0), q("https://shop.example"));
    EXPECT_EQ(dlg.list()->topLevelItem(0)->text(1), q("使用证书签名"));
    // The permissions column joins each granted permission's name with ", ".
    EXPECT_EQ(dlg.list()->topLevelItem(1)->text(1), q("使用证书签名, 读取文件"));
    EXPECT_FALSE(dlg.forgetButton()->isEnabled()) << "nothing chosen yet";
    // With no row selected, forgetting removes nothing from the store, which still holds 2
    // entries.
    dlg.forgetSelected();
    EXPECT_EQ(TiiSitesRemembered().size(), 2u);

    dlg.list()->topLevelItem(0)->setSelected(true);
    EXPECT_TRUE(dlg.forgetButton()->isEnabled());
    dlg.forgetButton()->click();
    ASSERT_EQ(dlg.list()->topLevelItemCount(), 1);
    EXPECT_EQ(dlg.list()->topLevelItem(0)->text(0), q("http://127.0.0.1:8080"));
    ASSERT_EQ(TiiSitesRemembered().size(), 1u);
    EXPECT_EQ(TiiSitesRemembered()[0].site, "http://127.0.0.1:8080");

    dlg.list()->topLevelItem(0)->setSelected(true);
    dlg.forgetSelected();
    EXPECT_EQ(dlg.list()->topLevelItemCount(), 0);
    // Once the last row is gone, the prompt switches to the text for an empty list.
    EXPECT_EQ(dlg.promptLabel()->text(), q("没有记住的网站。"));
    dlg.closeButton()->click();
    EXPECT_FALSE(dlg.isVisible());
}

}  // namespace
