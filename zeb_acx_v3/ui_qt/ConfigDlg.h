// The configuration dialog: the two things the browsers' trust in the
// local server depends on, each with its status, a check box that arms its
// repair button, and a line that appears when the user lacks the rights.
//
// Row 1, the root chain in the machine root store (TiiRootChainCheck /
// TiiRootChainInstall); row 2, the browsers (TiiFileConfigCheck /
// TiiFileConfigRepair), zebctl_trust.h. The caller sets both statuses
// before showing the dialog; the repair buttons run the repairs and show
// their outcome, without changing the statuses.
#pragma once
#include <QDialog>

class QCheckBox;
class QLabel;
class QPushButton;
class QShowEvent;

class CConfigDlg : public QDialog {
    Q_OBJECT
public:
    // Picks the dialog's language (kept for the next dialog when the locale
    // does not decide).
    explicit CConfigDlg(QWidget *parent = nullptr);

    // TII_CHAIN_OK (0, the default), TII_CHAIN_MISSING or TII_CHAIN_DENIED.
    void setRootChainStatus(int status) { chainStatus_ = status; }
    int rootChainStatus() const { return chainStatus_; }
    // TII_BROWSERS_OK, _MISSING, _DENIED or _NOT_FOUND (the default).
    void setFirefoxStatus(int status) { firefoxStatus_ = status; }
    int firefoxStatus() const { return firefoxStatus_; }

    int dialogLanguage() const { return lang_; }
    static int language() { return s_lang; }

    QCheckBox *chainCheck() const { return chainCheck_; }
    QPushButton *chainRepairButton() const { return chainRepair_; }
    QLabel *chainDeniedLabel() const { return chainDenied_; }
    QCheckBox *firefoxCheck() const { return firefoxCheck_; }
    QPushButton *firefoxRepairButton() const { return firefoxRepair_; }
    QLabel *firefoxDeniedLabel() const { return firefoxDenied_; }
    QPushButton *okButton() const { return ok_; }
    QPushButton *cancelButton() const { return cancel_; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void initDialog();
    void onRepairChain();
    void onRepairFirefox();

    static int s_lang;
    int lang_ = 0;
    int chainStatus_ = 0;
    int firefoxStatus_;
    QCheckBox *chainCheck_;
    QPushButton *chainRepair_;
    QLabel *chainDenied_;
    QCheckBox *firefoxCheck_;
    QPushButton *firefoxRepair_;
    QLabel *firefoxDenied_;
    QPushButton *ok_;
    QPushButton *cancel_;
};
