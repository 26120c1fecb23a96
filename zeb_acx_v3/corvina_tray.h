// The desktop program around the server: the tray icon and its menu, the
// four commands (exit, configuration, Firefox repair, the remembered
// sites), and the orderly end.
//
// Everything here runs on the GUI thread. The server runs on its own
// thread; the two meet only through the server object (start, requestStop,
// join) and through the questions the server's session asks the Qt user
// interface (QtUi, a blocking queued call into this thread).
//
// The end, by the exit command, a stop signal or a server that could not
// start:
//  1. the user interface stops answering (open questions are cancelled),
//     and the server is asked to stop;
//  2. the GUI keeps running while a watcher thread joins the server: a
//     request still in flight completes (or its question is cancelled),
//     and the GUI is never blocked waiting for a thread that waits for it;
//  3. only after the join is the process state released (releaseState),
//     the icon removed, and finished() emitted.
#pragma once
#include "zebctl_server.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include <functional>
#include <thread>

class CConfigDlg;
class CSitesDlg;
class QAction;
class QMenu;
class QSystemTrayIcon;
class QtUi;

// Shows the browsers' trust in the configuration dialog: the root chain's
// and the Firefox configuration's status, checked now. Both the tray's
// command and --configure open the dialog through this.
void corvina_showTrustStatus(CConfigDlg &dlg);

class CorvinaTray : public QObject {
    Q_OBJECT
public:
    // server: not started yet. ui: the interface the server's session asks
    // (closed at the end), or null. releaseState runs once, after the
    // server has been joined.
    CorvinaTray(TiiServer &server, QtUi *ui, std::function<void()> releaseState, QObject *parent = nullptr);
    // Stops and joins a server still running (without releasing the state).
    ~CorvinaTray() override;

    // Puts up the icon (logging once when the desktop has no tray host yet;
    // the icon appears when one comes), starts the server and watches it.
    void start();

    // Exit command: the orderly end described above. Also for a stop
    // signal. Returns at once; finished() follows.
    void exitProgram();
    // Configuration command: the configuration dialog over the current
    // statuses, modal; a second request raises the open one.
    void configure();
    // Firefox repair command: runs the browsers' repair and says how it went.
    void repairFirefox();
    // Sites command: the list of the sites the user always allows, where
    // one can be forgotten; a second request raises the open one.
    void showSites();
    // Brings the menu up to date: texts in the locale's language, exit as
    // the default item, configuration and repair greyed when they cannot
    // act. Runs whenever the menu is about to open.
    void refreshMenu();

    // Whether the icon shows a usable server credential.
    bool credentialUsable() const { return credentialUsable_; }
    // Whether a tray host was there at the start.
    bool hasTray() const { return hasTray_; }
    bool isExiting() const { return exiting_; }
    QSystemTrayIcon *trayIcon() const { return icon_; }
    QMenu *menu() const { return menu_; }
    QAction *exitAction() const { return exit_; }
    QAction *configureAction() const { return configure_; }
    QAction *repairAction() const { return repair_; }
    QAction *sitesAction() const { return sites_; }

signals:
    // The server has ended and the state is released: the program may end
    // (exit code 0).
    void finished();

private:
    void setCredentialIcon(bool usable);
    void setMenuTexts();
    // Greys every item of the menu (the program is ending).
    void disableMenu();
    void onServerEnded();
    void finish();
    // Closes every modal window (dialogs, message boxes) as cancelled.
    void closeModalWindows();
    void showBox(QMessageBox::Icon icon, const char *caption, const char *text);

    TiiServer &server_;
    QtUi *ui_;
    std::function<void()> releaseState_;
    QSystemTrayIcon *icon_;
    QMenu *menu_;
    QAction *exit_;
    QAction *configure_;
    QAction *repair_;
    QAction *sites_;
    QPointer<CConfigDlg> configDlg_;
    QPointer<CSitesDlg> sitesDlg_;
    std::thread watcher_;
    TiiServerOutcome outcome_{TiiServerEnd::StartFailed, nullptr};
    bool credentialUsable_ = false;
    bool hasTray_ = false;
    bool started_ = false;
    bool exiting_ = false;
    bool finished_ = false;
};

// Icon resources.
#define CORVINA_ICON_USABLE ":/corvina/credential_ok.png"
#define CORVINA_ICON_NOT_USABLE ":/corvina/credential_bad.png"
