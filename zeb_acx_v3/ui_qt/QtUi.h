// The user interface of the desktop: the engine's questions (zeb_acx_ui.h)
// answered with the Qt dialogs.
//
// Widgets live on the GUI thread only, and the questions come from the
// serving thread. A question is handed to the GUI thread as a blocking
// queued call: the serving thread waits while the GUI thread runs the
// dialog modally and fills in the answer, so the request stays blocked as
// long as the dialog is open and the GUI (tray menu, other windows) keeps
// working meanwhile. Asked on the GUI thread itself, the dialog simply runs
// there.
//
// Shutting down: the GUI thread must go on answering until the serving
// thread has ended, or a question waiting for it would never return. So
// the owner calls shutDown() first (every open question is closed as
// cancelled, every later one is cancelled at once), then stops the server
// and keeps the event loop running until the server has been joined.
#pragma once
#include "zeb_acx_ui.h"

#include <QObject>
#include <QPointer>

#include <atomic>

class QFileDialog;

class QtUi final : public QObject, public zeb_acx_ui {
public:
    // Made on the GUI thread; its dialogs run on the thread it lives on.
    explicit QtUi(QObject *parent = nullptr);

    // GUI thread. Closes the dialog of the question being asked (and any
    // message box above it) as cancelled; every later question is
    // cancelled without a dialog.
    void shutDown();
    bool isShutDown() const { return shutDown_.load(); }

    // The window of the question being asked, or null. GUI thread.
    QWidget *openDialog() const { return open_; }

    // The open-file dialog the file question shows, set up but not shown:
    // existing files only, the filters "All(*.*)" (every file) and
    // "Text(*.txt)".
    static QFileDialog *makeFileDialog(const std::string &site = std::string());

protected:
    int askCertificate(const std::vector<std::string> &lines) override;
    int askPin(int remainingTries, char *pin) override;
    void tellLocked() override;
    int askFile(std::string &path, const std::string &site) override;
    void tell(const char *text) override;
    int askSiteConsent(const std::string &site, unsigned what, bool mayRemember) override;

private:
    // Runs fn on the GUI thread and waits for it.
    template <typename Fn>
    void onGuiThread(Fn fn);
    // Runs `window` modally as the open question; its exec result.
    int runModal(QWidget &window);

    std::atomic<bool> shutDown_{false};
    QPointer<QWidget> open_;
};
