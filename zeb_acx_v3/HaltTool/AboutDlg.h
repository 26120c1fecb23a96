// The About box: the tool's icon, name and version, and an OK button.
#pragma once
#include <QDialog>

class QLabel;
class QPushButton;

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    // Texts in language `lang` (HALT_LANG_...).
    explicit CAboutDlg(int lang, QWidget *parent = nullptr);

    QLabel *versionLabel() const { return m_version; }
    QPushButton *okButton() const { return m_ok; }

private:
    QLabel *m_version;
    QPushButton *m_ok;
};
