// The certificate-selection dialog: one row per candidate certificate,
// the user picks one.
//
// Rows come as "index:algorithm:subject:issuer" (UTF-8). A row is split at
// its first three colons, so a subject that holds a colon pushes its rest
// into the issuer column; a row with fewer than three colons is not shown.
#pragma once
#include <QDialog>

#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QShowEvent;
class QTreeWidget;

class CCertifySelDlg : public QDialog {
    Q_OBJECT
public:
    explicit CCertifySelDlg(QWidget *parent = nullptr);

    // The rows to offer, set before showing.
    void setRows(const std::vector<std::string> &rows) { rows_ = rows; }

    // After OK: the number before the first colon of the chosen row (read
    // as a decimal number); -1 until a row was chosen.
    int selectedIndex() const { return selectedIndex_; }
    // After OK: the chosen row's position among the rows given (rows not
    // shown count too); -1 until a row was chosen.
    int selectedRow() const { return selectedRow_; }

    // The language of the latest initialisation of any selection dialog.
    static int language() { return s_lang; }

    QLabel *promptLabel() const { return prompt_; }
    QTreeWidget *list() const { return list_; }
    QPushButton *okButton() const { return ok_; }
    QPushButton *cancelButton() const { return cancel_; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void initDialog();
    void fillList();
    void onOk();

    static int s_lang;
    std::vector<std::string> rows_;
    int selectedIndex_ = -1;
    int selectedRow_ = -1;
    QLabel *prompt_;
    QTreeWidget *list_;
    QPushButton *ok_;
    QPushButton *cancel_;
};

