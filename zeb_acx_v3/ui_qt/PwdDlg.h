// The PIN dialog: asks for the PIN of a key on a token, and after a wrong
// PIN says how many tries are left; for a locked key it only says so.
//
// The PIN never leaves the dialog as a QString: it is taken from the edit
// as UTF-8 into the dialog's own fixed buffer, and the characters the
// edit holds are overwritten when the dialog closes (accepted or not).
// The buffer is wiped by wipePin() and by the destructor.
#pragma once
#include "zeb_acx_ui.h"

#include <QDialog>

#include <cstddef>

class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;
class QVBoxLayout;

class CPwdDlg : public QDialog {
    Q_OBJECT
public:
    explicit CPwdDlg(QWidget *parent = nullptr);
    ~CPwdDlg() override;

    // Set before each showing: ZEB_ACX_UI_FIRST_TRY (-1) for the first
    // question, the tries left (> 0) after a wrong PIN, 0 when the key is
    // locked (only the message is shown; the user can only close it).
    void setRemainingTries(int count) { tries_ = count; }
    int remainingTries() const { return tries_; }

    // After OK: the PIN as NUL-terminated UTF-8, at most
    // ZEB_ACX_UI_PIN_SIZE - 1 bytes; a longer entry is cut at the last
    // whole character that fits. Empty otherwise.
    const char *pin() const { return pin_; }
    size_t pinLength() const;
    void wipePin();

    // The language of the latest initialisation of any PIN dialog
    // (UI_QT_LANG_...); it carries over to the next when the locale does
    // not decide.
    static int language() { return s_lang; }

    QLineEdit *pinEdit() const { return edit_; }
    QLabel *pinLabel() const { return label_; }
    QLabel *messageLabel() const { return message_; }
    QPushButton *okButton() const { return ok_; }
    QPushButton *cancelButton() const { return cancel_; }

    // Closing the dialog in any way also wipes what the edit holds.
    void done(int result) override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void initDialog();
    void onTextChanged();
    void onOk();
    void wipeEdit();

    static int s_lang;
    char pin_[ZEB_ACX_UI_PIN_SIZE] = {};
    int tries_ = ZEB_ACX_UI_FIRST_TRY;
    int lang_ = 0;
    QLabel *message_;
    QLabel *label_;
    QLineEdit *edit_;
    QPushButton *ok_;
    QPushButton *cancel_;
    QVBoxLayout *layout_;
};

// Bytes of the UTF-8 form of `text`, counted without making it (the text
// may be a PIN that must not be copied). An unpaired surrogate counts as
// the replacement character (3 bytes).
size_t ui_qt_utf8Length(QStringView text);

// Writes the UTF-8 form of `text` into out (size bytes, NUL-terminated),
// whole characters only, as many as fit before the NUL. Returns the bytes
// written without the NUL. out must hold at least 1 byte.
size_t ui_qt_utf8Cut(QStringView text, char *out, size_t size);
