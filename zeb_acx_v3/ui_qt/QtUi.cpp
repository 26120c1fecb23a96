#include "QtUi.h"

#include "CertifySelDlg.h"
#include "PwdDlg.h"
#include "SiteDlg.h"
#include "ui_qt_box.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QThread>

#include <openssl/crypto.h>

#include <cstring>
#include <memory>

QtUi::QtUi(QObject *parent) : QObject(parent) {}

template <typename Fn>
void QtUi::onGuiThread(Fn fn) {
    if (QThread::currentThread() == thread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(this, fn, Qt::BlockingQueuedConnection);
}

int QtUi::runModal(QWidget &window) {
    open_ = &window;
    int result = QDialog::Rejected;
    if (auto *dialog = qobject_cast<QDialog *>(&window)) result = dialog->exec();
    open_ = nullptr;
    return shutDown_.load() ? int(QDialog::Rejected) : result;
}

void QtUi::shutDown() {
    shutDown_.store(true);
    // Close what is open above and including the question's dialog,
    // innermost first (an error box of the PIN dialog sits above it).
    for (int guard = 0; open_ && guard < 16; guard++) {
        QWidget *top = QApplication::activeModalWidget();
        if (!top) top = open_;
        if (auto *dialog = qobject_cast<QDialog *>(top))
            dialog->reject();
        else
            top->close();
        if (top == open_) break;
    }
}

int QtUi::askCertificate(const std::vector<std::string> &lines) {
    int chosen = ZEB_ACX_UI_CANCELLED;
    if (shutDown_.load()) return chosen;
    onGuiThread([&] {
        if (shutDown_.load()) return;
        CCertifySelDlg dlg;
        dlg.setRows(lines);
        if (runModal(dlg) == QDialog::Accepted && dlg.selectedRow() >= 0) chosen = dlg.selectedRow();
    });
    return chosen;
}

int QtUi::askPin(int remainingTries, char *pin) {
    int length = ZEB_ACX_UI_CANCELLED;
    if (shutDown_.load()) return length;
    onGuiThread([&] {
        if (shutDown_.load()) return;
        CPwdDlg dlg;
        dlg.setRemainingTries(remainingTries);
        if (runModal(dlg) == QDialog::Accepted && dlg.pinLength() > 0) {
            // The caller's buffer has ZEB_ACX_UI_PIN_SIZE bytes, and the
            // dialog's PIN is at most one less, NUL included after it.
            memcpy(pin, dlg.pin(), dlg.pinLength() + 1);
            length = static_cast<int>(dlg.pinLength());
        }
        dlg.wipePin();
    });
    return length;
}

void QtUi::tellLocked() {
    if (shutDown_.load()) return;
    onGuiThread([&] {
        if (shutDown_.load()) return;
        CPwdDlg dlg;
        dlg.setRemainingTries(0);
        runModal(dlg);
    });
}

QFileDialog *QtUi::makeFileDialog(const std::string &site) {
    auto *dlg = new QFileDialog;
    // The title names the web site that asks: the chosen path goes to it.
    if (!site.empty()) dlg->setWindowTitle(QStringLiteral("Open - for %1").arg(QString::fromUtf8(site.c_str())));
    dlg->setObjectName(QStringLiteral("FilePathDlg"));
    dlg->setFileMode(QFileDialog::ExistingFile);
    dlg->setAcceptMode(QFileDialog::AcceptOpen);
    // Qt's own dialog everywhere, so the filters read the same on every
    // desktop. Each filter is shown by its name alone and matches by the
    // pattern after it: "All(*.*)" is every file, as its name promises,
    // also the many Linux files without a dot in their name.
    dlg->setOption(QFileDialog::DontUseNativeDialog);
    dlg->setOption(QFileDialog::HideNameFilterDetails);
    dlg->setNameFilters({QStringLiteral("All(*.*) (*)"), QStringLiteral("Text(*.txt) (*.txt)")});
    dlg->selectNameFilter(QStringLiteral("All(*.*) (*)"));
    dlg->setWindowFlag(Qt::WindowStaysOnTopHint);
    return dlg;
}

int QtUi::askFile(std::string &path, const std::string &site) {
    int rc = ZEB_ACX_UI_CANCELLED;
    if (shutDown_.load()) return rc;
    onGuiThread([&] {
        if (shutDown_.load()) return;
        std::unique_ptr<QFileDialog> dlg(makeFileDialog(site));
        if (runModal(*dlg) != QDialog::Accepted) return;
        QStringList files = dlg->selectedFiles();
        if (files.isEmpty() || files.first().isEmpty()) return;
        path = files.first().toStdString();
        rc = 0;
    });
    return rc;
}

void QtUi::tell(const char *text) {
    if (shutDown_.load()) return;
    QString message = QString::fromUtf8(text);
    onGuiThread([&] {
        if (shutDown_.load()) return;
        std::unique_ptr<QMessageBox> box =
            ui_qt_makeBox(QMessageBox::Warning, QStringLiteral("ERROR"), message);
        runModal(*box);
    });
}

int QtUi::askSiteConsent(const std::string &site, unsigned what, bool mayRemember) {
    int answer = ZEB_ACX_UI_CANCELLED;
    if (shutDown_.load()) return answer;
    onGuiThread([&] {
        if (shutDown_.load()) return;
        CSiteDlg dlg;
        dlg.setRequest(site, what, mayRemember);
        if (runModal(dlg) == QDialog::Accepted) answer = dlg.answer();
    });
    return answer;
}
