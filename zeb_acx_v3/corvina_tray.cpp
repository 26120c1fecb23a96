#include "corvina_tray.h"

#include "ConfigDlg.h"
#include "QtUi.h"
#include "SiteDlg.h"
#include "plat_locale.h"
#include "ui_qt_box.h"
#include "ui_qt_text.h"
#include "zeb_acx_log.h"
#include "zebctl_credential.h"
#include "zebctl_peers.h"
#include "zebctl_trust.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>

#include <atomic>
#include <cstdio>

// The icons live in this library; a static library's resources are
// registered by hand.
static void initCorvinaResources() { Q_INIT_RESOURCE(corvina); }

// The tray that shows the server's notices (one program, one tray).
static std::atomic<CorvinaTray *> g_noticeTray{nullptr};

// Runs on the serving thread: the text is copied and shown by the GUI
// thread as the icon's balloon.
static void showNoticeInTray(const char *text) {
    CorvinaTray *tray = g_noticeTray.load();
    if (!tray || !text) return;
    QString message = QString::fromUtf8(text);
    QMetaObject::invokeMethod(
        tray, [tray, message] { tray->trayIcon()->showMessage(QStringLiteral("sealdesk"), message, QSystemTrayIcon::Warning); },
        Qt::QueuedConnection);
}

CorvinaTray::CorvinaTray(TiiServer &server, QtUi *ui, std::function<void()> releaseState, QObject *parent)
    : QObject(parent), server_(server), ui_(ui), releaseState_(std::move(releaseState)) {
    initCorvinaResources();
    menu_ = new QMenu;
    menu_->setObjectName(QStringLiteral("CorvinaTrayMenu"));
    exit_ = menu_->addAction(QString());
    configure_ = menu_->addAction(QString());
    repair_ = menu_->addAction(QString());
    sites_ = menu_->addAction(QString());
    connect(exit_, &QAction::triggered, this, &CorvinaTray::exitProgram);
    connect(configure_, &QAction::triggered, this, &CorvinaTray::configure);
    connect(repair_, &QAction::triggered, this, &CorvinaTray::repairFirefox);
    connect(sites_, &QAction::triggered, this, &CorvinaTray::showSites);
    connect(menu_, &QMenu::aboutToShow, this, &CorvinaTray::refreshMenu);

    icon_ = new QSystemTrayIcon(this);
    icon_->setContextMenu(menu_);
    // The menu opens on the context click (right button) only; Qt shows it
    // itself. A click with the left button does nothing.
    setMenuTexts();
}

CorvinaTray::~CorvinaTray() {
    if (watcher_.joinable()) {
        server_.requestStop();
        watcher_.join();
    }
    CorvinaTray *self = this;
    if (g_noticeTray.compare_exchange_strong(self, nullptr)) TiiSetNoticeHook(nullptr);
    // The icon refers to the menu: it goes first.
    delete icon_;
    delete menu_;
}

void CorvinaTray::setCredentialIcon(bool usable) {
    credentialUsable_ = usable;
    icon_->setIcon(QIcon(QString::fromLatin1(usable ? CORVINA_ICON_USABLE : CORVINA_ICON_NOT_USABLE)));
}

void CorvinaTray::start() {
    if (started_) return;
    started_ = true;
    setCredentialIcon(TiiServerCertCheck() == 1);
    // Shown in any case: a tray host that comes up later (a panel that
    // starts after the session's autostart programs) gets the icon then.
    hasTray_ = QSystemTrayIcon::isSystemTrayAvailable();
    icon_->show();
    if (!hasTray_) {
        zeb_acx_log_info("no system tray on this desktop: running without the tray icon "
                         "(configuration: sealdesk_corvina --configure)");
    }

    // Texts and greying from the start, for tray hosts that show the menu
    // without announcing it first.
    refreshMenu();

    g_noticeTray.store(this);
    TiiSetNoticeHook(showNoticeInTray);
    server_.start();
    watcher_ = std::thread([this] {
        TiiServerOutcome outcome = server_.join();
        QMetaObject::invokeMethod(
            this,
            [this, outcome] {
                outcome_ = outcome;
                onServerEnded();
            },
            Qt::QueuedConnection);
    });
}

void CorvinaTray::setMenuTexts() {
    int lang = ui_qt_menuLang(plat::systemDefaultLcid());
    exit_->setText(ui_qt_qtext(lang, UI_TEXT_MENU_EXIT));
    configure_->setText(ui_qt_qtext(lang, UI_TEXT_MENU_CONFIGURE));
    repair_->setText(ui_qt_qtext(lang, UI_TEXT_MENU_REPAIR));
    sites_->setText(ui_qt_qtext(lang, UI_TEXT_MENU_SITES));
    menu_->setDefaultAction(exit_);
}

void CorvinaTray::disableMenu() {
    for (QAction *a : menu_->actions()) a->setEnabled(false);
}

void CorvinaTray::refreshMenu() {
    setMenuTexts();
    if (exiting_) {
        disableMenu();
        return;
    }
    exit_->setEnabled(true);
    sites_->setEnabled(true);
    // Without a usable credential the server speaks plain HTTP, and there
    // is no root for the browsers to trust: nothing to configure or repair.
    bool usable = TiiServerCertCheck() == 1;
    if (usable != credentialUsable_ && started_) setCredentialIcon(usable);
    configure_->setEnabled(usable);
    repair_->setEnabled(usable && TiiFileConfigCheck() == TII_BROWSERS_MISSING);
}

void CorvinaTray::exitProgram() {
    if (exiting_) return;
    exiting_ = true;
    disableMenu();
    // The GUI stops answering first, so that a request waiting for a
    // dialog gets its cancel and the server can end.
    if (ui_) ui_->shutDown();
    closeModalWindows();
    if (!started_ || !watcher_.joinable()) {
        finish();
        return;
    }
    server_.requestStop();
    // onServerEnded follows once the watcher has joined the server.
}

void CorvinaTray::onServerEnded() {
    if (watcher_.joinable()) watcher_.join();
    if (!exiting_ && outcome_.end == TiiServerEnd::StartFailed) {
        // Serving never began: say why, then end as the exit does.
        exiting_ = true;
        const char *message = outcome_.message ? outcome_.message : "Unable to start service";
        zeb_acx_log_error("%s", message);
        fprintf(stderr, "%s\n", message);
        disableMenu();
        if (ui_) ui_->shutDown();
        closeModalWindows();
        showBox(QMessageBox::Critical, "ERROR", message);
    }
    finish();
}

void CorvinaTray::closeModalWindows() {
    // Innermost first: a message box of the configuration dialog sits above it.
    for (int guard = 0; guard < 16; guard++) {
        QWidget *top = QApplication::activeModalWidget();
        if (!top) break;
        if (auto *dialog = qobject_cast<QDialog *>(top))
            dialog->reject();
        else
            top->close();
    }
}

void CorvinaTray::finish() {
    if (finished_) return;
    finished_ = true;
    if (releaseState_) releaseState_();
    icon_->hide();
    emit finished();
}

// Brings the open dialog of a command to the front; false when there is
// none, and the command opens one.
static bool raiseOpen(QDialog *open) {
    if (!open) return false;
    open->raise();
    open->activateWindow();
    return true;
}

void corvina_showTrustStatus(CConfigDlg &dlg) {
    dlg.setRootChainStatus(TiiRootChainCheck());
    dlg.setFirefoxStatus(TiiFileConfigCheck());
}

void CorvinaTray::configure() {
    if (exiting_ || raiseOpen(configDlg_)) return;
    CConfigDlg dlg;
    corvina_showTrustStatus(dlg);
    configDlg_ = &dlg;
    dlg.exec();
}

void CorvinaTray::showBox(QMessageBox::Icon icon, const char *caption, const char *text) {
    ui_qt_messageBox(icon, QString::fromUtf8(caption), QString::fromUtf8(text));
}

void CorvinaTray::repairFirefox() {
    if (exiting_) return;
    if (TiiFileConfigRepair() == TII_BROWSERS_DENIED)
        showBox(QMessageBox::Warning, "WARNING", "FORBIDDEN");
    else
        showBox(QMessageBox::Information, "INFO", "Operate Successfully");
}

void CorvinaTray::showSites() {
    if (exiting_ || raiseOpen(sitesDlg_)) return;
    CSitesDlg dlg;
    sitesDlg_ = &dlg;
    dlg.exec();
}
