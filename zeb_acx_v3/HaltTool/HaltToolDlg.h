// The stop tool's main window: "停止服务" stops the running signing server
// and reports the outcome in a message box, "取消" (or Esc) closes it, a
// small About button opens the About box (a Linux desktop has no window
// system menu to put the About item in).
#pragma once
#include "halt_proc.h"

#include <QDialog>
#include <QIcon>
#include <functional>

class QLabel;
class QMessageBox;
class QPushButton;

// The tool's icon from the program's resources.
QIcon haltToolIcon();

class CHaltToolDlg : public QDialog {
    Q_OBJECT
public:
    // Finds and stops the server; returns HALT_OK or a HALT_ERR_ code and
    // fills the process found.
    using StopAction = std::function<int(halt_proc *found)>;

    // Texts in language `lang` (HALT_LANG_...). `action` defaults to
    // halt_proc_stopFirst() with halt_proc_pattern().
    explicit CHaltToolDlg(int lang, StopAction action = {}, QWidget *parent = nullptr);

    // The outcome of the last stop (HALT_OK, HALT_ERR_...), 1 before any.
    int lastCode() const { return m_lastCode; }
    // The text of the last outcome message, empty before any.
    QString lastMessage() const { return m_lastMessage; }

    QPushButton *stopButton() const { return m_stop; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *aboutButton() const { return m_about; }

public slots:
    // Stops the server, then shows the outcome in a window-modal message
    // box; closing the box closes this dialog (accepted).
    void onStop();
    // Opens the About box (window-modal).
    void onAbout();

private:
    int m_lang;
    StopAction m_action;
    QIcon m_hIcon;
    QPushButton *m_stop;
    QPushButton *m_cancel;
    QPushButton *m_about;
    int m_lastCode = 1;
    QString m_lastMessage;
};
