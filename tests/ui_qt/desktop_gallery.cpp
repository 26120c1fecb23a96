// desktop_gallery: shows one of the desktop's windows in a given state and
// waits, so that scripts/screenshot-desktop.sh can photograph it. The
// language is the locale's, as in the program.
//   desktop_gallery pwd | pwd-wrong | pwd-locked | select | config | config-denied | menu |
//                   site | site-null | sites
#include "CertifySelDlg.h"
#include "ConfigDlg.h"
#include "PwdDlg.h"
#include "SiteDlg.h"
#include "corvina_tray.h"
#include "topl_servercred.h"
#include "zebctl_server.h"
#include "zebctl_site.h"
#include "zebctl_trust.h"
#include "zeb_acx_ui.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>

#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s pwd|pwd-wrong|pwd-locked|select|config|config-denied|menu|site|site-null|sites\n",
                argv[0]);
        return 2;
    }
    std::string what = argv[1];
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(true);
    std::unique_ptr<QWidget> window;
    std::unique_ptr<TiiServer> server;
    std::unique_ptr<CorvinaTray> tray;

    if (what == "pwd" || what == "pwd-wrong" || what == "pwd-locked") {
        auto *dlg = new CPwdDlg;
        dlg->setRemainingTries(what == "pwd" ? -1 : what == "pwd-wrong" ? 3 : 0);
        dlg->show();
        if (what != "pwd-locked") dlg->pinEdit()->setText(QString::fromLatin1("12345678"));
        window.reset(dlg);
    } else if (what == "select") {
        auto *dlg = new CCertifySelDlg;
        dlg->setRows({"0:SM2:CN=张三,OU=财务部,O=示例科技有限公司,C=CN:CN=示例 SM2 CA,O=示例CA中心,C=CN",
                      "1:RSA:CN=Alice Example,O=Example Ltd,C=US:CN=Example RSA CA,O=Example CA,C=US",
                      "2:RSA:CN=李四,O=示例科技有限公司,C=CN:CN=Example RSA CA,O=Example CA,C=US"});
        dlg->show();
        window.reset(dlg);
    } else if (what == "config" || what == "config-denied") {
        auto *dlg = new CConfigDlg;
        bool denied = what == "config-denied";
        dlg->setRootChainStatus(denied ? TII_CHAIN_DENIED : TII_CHAIN_MISSING);
        dlg->setFirefoxStatus(denied ? TII_BROWSERS_DENIED : TII_BROWSERS_MISSING);
        dlg->show();
        if (!denied) dlg->chainCheck()->click();  // one repair armed
        window.reset(dlg);
    } else if (what == "site" || what == "site-null") {
        auto *dlg = new CSiteDlg;
        if (what == "site")
            dlg->setRequest("https://shop.example", ZEB_ACX_UI_SITE_CERTS | ZEB_ACX_UI_SITE_FILES, true);
        else
            dlg->setRequest("null", ZEB_ACX_UI_SITE_CERTS, false);
        dlg->show();
        window.reset(dlg);
    } else if (what == "sites") {
        // Two remembered sites (in the caller's SEALDESK_HOME), the first chosen.
        TiiSiteRemember("https://shop.example", ZEB_ACX_UI_SITE_CERTS);
        TiiSiteRemember("http://127.0.0.1:8080", ZEB_ACX_UI_SITE_CERTS | ZEB_ACX_UI_SITE_FILES);
        auto *dlg = new CSitesDlg;
        dlg->show();
        window.reset(dlg);
    } else if (what == "menu") {
        // A usable credential (in the caller's SEALDESK_HOME) and a Firefox
        // profile to repair: every item enabled.
        topl_servercred_make();
        server = std::make_unique<TiiServer>();
        tray = std::make_unique<CorvinaTray>(*server, nullptr, nullptr);
        tray->refreshMenu();
        tray->menu()->popup(QPoint(60, 60));
        QObject::connect(tray->menu(), &QMenu::aboutToHide, &app, &QCoreApplication::quit);
    } else {
        fprintf(stderr, "%s: unknown window %s\n", argv[0], what.c_str());
        return 2;
    }
    return app.exec();
}
