// The two windows of site permissions:
//  - CSiteDlg asks whether a web site may use the user's certificates or
//    read a file it names (the question of zeb_acx_ui::askSite): the site
//    first and large, what it asks for, and three answers;
//  - CSitesDlg lists the sites the user always allows and forgets the one
//    chosen (the tray's "Sites..." command).
// Texts in the dialogs' language (ui_qt_dialogLang), chosen when shown.
#pragma once
#include <QDialog>

#include <string>

class QLabel;
class QPushButton;
class QShowEvent;
class QTreeWidget;

class CSiteDlg : public QDialog {
    Q_OBJECT
public:
    explicit CSiteDlg(QWidget *parent = nullptr);

    // Set before showing: the site as the user reads it (printable text),
    // ZEB_ACX_UI_SITE_* bits, and whether "always" is offered.
    void setRequest(const std::string &site, unsigned what, bool mayRemember);

    // After the dialog closed as accepted: ZEB_ACX_UI_SITE_ALWAYS, _ONCE or
    // _DENY; ZEB_ACX_UI_CANCELLED when it was closed without an answer
    // (Esc, the close box).
    int answer() const { return answer_; }

    static int language() { return s_lang; }

    QLabel *siteLabel() const { return site_; }
    // The site's registrable domain (hidden when it has none).
    QLabel *domainLabel() const { return domain_; }
    QLabel *asksLabel() const { return asks_; }
    QLabel *noteLabel() const { return note_; }
    QPushButton *alwaysButton() const { return always_; }
    QPushButton *onceButton() const { return once_; }
    QPushButton *denyButton() const { return deny_; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void initDialog();
    void answerWith(int answer);

    static int s_lang;
    std::string siteText_;
    unsigned what_ = 0;
    bool mayRemember_ = true;
    int answer_;
    QLabel *domain_;
    QLabel *site_;
    QLabel *asks_;
    QLabel *note_;
    QPushButton *always_;
    QPushButton *once_;
    QPushButton *deny_;
};

class CSitesDlg : public QDialog {
    Q_OBJECT
public:
    explicit CSitesDlg(QWidget *parent = nullptr);

    // Reads the remembered sites again into the list.
    void reload();
    // Forgets the site of the chosen row (nothing without one) and reloads.
    void forgetSelected();

    static int language() { return s_lang; }

    QLabel *promptLabel() const { return prompt_; }
    QTreeWidget *list() const { return list_; }
    QPushButton *forgetButton() const { return forget_; }
    QPushButton *closeButton() const { return close_; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void initDialog();
    void updateButtons();

    static int s_lang;
    QLabel *prompt_;
    QTreeWidget *list_;
    QPushButton *forget_;
    QPushButton *close_;
};

// The site text with a zero-width space after every "." "/" ":" "-" and
// after every 24 characters without one, so that a long host name wraps
// inside the dialog instead of widening it beyond the screen.
QString ui_qt_wrappableSite(const std::string &site);
