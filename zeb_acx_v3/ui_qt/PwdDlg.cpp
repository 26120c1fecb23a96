#include "PwdDlg.h"

#include "plat_locale.h"
#include "ui_qt_box.h"
#include "ui_qt_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <openssl/crypto.h>

#include <cstring>

int CPwdDlg::s_lang = UI_QT_LANG_SIMPLIFIED;

namespace {

// UTF-8 bytes of one code point.
size_t utf8Bytes(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Walks text code point by code point; an unpaired surrogate is U+FFFD.
template <typename Fn>
void forEachCodePoint(QStringView text, Fn fn) {
    for (qsizetype i = 0; i < text.size(); i++) {
        char16_t u = text[i].unicode();
        char32_t c = u;
        if (QChar::isHighSurrogate(u) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            c = QChar::surrogateToUcs4(u, text[i + 1].unicode());
            i++;
        } else if (QChar::isSurrogate(u)) {
            c = 0xFFFD;
        }
        if (!fn(c)) return;
    }
}

}  // namespace

size_t ui_qt_utf8Length(QStringView text) {
    size_t n = 0;
    forEachCodePoint(text, [&](char32_t c) {
        n += utf8Bytes(c);
        return true;
    });
    return n;
}

size_t ui_qt_utf8Cut(QStringView text, char *out, size_t size) {
    size_t n = 0;
    forEachCodePoint(text, [&](char32_t c) {
        size_t len = utf8Bytes(c);
        if (n + len > size - 1) return false;
        unsigned char *p = reinterpret_cast<unsigned char *>(out + n);
        switch (len) {
        case 1: p[0] = static_cast<unsigned char>(c); break;
        case 2:
            p[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
            p[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            break;
        case 3:
            p[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
            p[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            p[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            break;
        default:
            p[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
            p[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            p[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            p[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            break;
        }
        n += len;
        return true;
    });
    out[n] = '\0';
    return n;
}

CPwdDlg::CPwdDlg(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("CPwdDlg"));
    // Asked for while the user works in a browser: it must not open behind it.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::WindowStaysOnTopHint);
    setModal(true);

    message_ = new QLabel(this);
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    label_ = new QLabel(this);
    edit_ = new QLineEdit(this);
    edit_->setEchoMode(QLineEdit::Password);
    edit_->setMinimumWidth(190);
    // Typed characters are not to be dragged or copied elsewhere.
    edit_->setContextMenuPolicy(Qt::NoContextMenu);
    edit_->setDragEnabled(false);
    ok_ = new QPushButton(this);
    ok_->setDefault(true);
    cancel_ = new QPushButton(this);
    // Hidden at the first question, the message keeps its place so the
    // entry does not move between the first and a later question.
    QSizePolicy messagePolicy = message_->sizePolicy();
    messagePolicy.setRetainSizeWhenHidden(true);
    message_->setSizePolicy(messagePolicy);

    auto *entry = new QHBoxLayout;
    entry->addSpacing(24);
    entry->addWidget(label_);
    entry->addSpacing(12);
    entry->addWidget(edit_, 1);
    entry->addSpacing(24);
    auto *buttons = new QHBoxLayout;
    buttons->addSpacing(32);
    buttons->addWidget(ok_);
    buttons->addStretch(1);
    buttons->addWidget(cancel_);
    buttons->addSpacing(32);

    layout_ = new QVBoxLayout(this);
    layout_->addStretch(0);  // 0: the top stretch, grows only for a locked key
    layout_->addWidget(message_);
    layout_->addSpacing(8);
    layout_->addLayout(entry);
    layout_->addStretch(1);
    layout_->addLayout(buttons);
    // The same size whether it asks or only says the key is locked.
    setMinimumSize(420, 150);

    connect(edit_, &QLineEdit::textChanged, this, &CPwdDlg::onTextChanged);
    connect(ok_, &QPushButton::clicked, this, &CPwdDlg::onOk);
    connect(cancel_, &QPushButton::clicked, this, &CPwdDlg::reject);
}

CPwdDlg::~CPwdDlg() {
    wipeEdit();
    wipePin();
}

size_t CPwdDlg::pinLength() const { return strnlen(pin_, sizeof pin_); }

void CPwdDlg::wipePin() { OPENSSL_cleanse(pin_, sizeof pin_); }

void CPwdDlg::wipeEdit() {
    QString text = edit_->text();
    // text shares the edit's own buffer: overwriting it in place reaches
    // the characters the widget keeps, which a copy would not. Static
    // (read-only) data is never a typed PIN and is left alone.
    if (!text.isEmpty() && text.data_ptr().isMutable())
        OPENSSL_cleanse(const_cast<QChar *>(text.constData()), static_cast<size_t>(text.size()) * sizeof(QChar));
    // setText also drops the edit's undo history of the typed characters.
    edit_->setText(QString());
}

void CPwdDlg::done(int result) {
    wipeEdit();
    QDialog::done(result);
}

void CPwdDlg::showEvent(QShowEvent *event) {
    if (!event->spontaneous()) initDialog();
    QDialog::showEvent(event);
}

void CPwdDlg::initDialog() {
    s_lang = ui_qt_dialogLang(plat::systemDefaultLcid(), s_lang);
    lang_ = s_lang;
    wipePin();
    wipeEdit();

    QString message;
    if (tries_ > 0) {
        message = ui_qt_qtext(lang_, UI_TEXT_PWD_WRONG) + QLatin1Char(' ') + QString::number(tries_);
    } else if (tries_ == 0) {
        message = ui_qt_qtext(lang_, UI_TEXT_PWD_LOCKED) + QLatin1Char('!');
    }

    bool locked = tries_ == 0;
    edit_->setEnabled(!locked);
    edit_->setVisible(!locked);
    ok_->setVisible(!locked);
    cancel_->setVisible(!locked);
    label_->setVisible(!locked);
    message_->setVisible(tries_ >= 0);
    // Locked: the message alone, in the middle of the dialog.
    layout_->setStretch(0, locked ? 1 : 0);

    edit_->setFocus();
    ok_->setEnabled(false);

    setWindowTitle(ui_qt_qtext(lang_, UI_TEXT_PWD_TITLE));
    label_->setText(ui_qt_qtext(lang_, UI_TEXT_PWD_LABEL));
    ok_->setText(ui_qt_qtext(lang_, UI_TEXT_PWD_OK));
    cancel_->setText(ui_qt_qtext(lang_, UI_TEXT_PWD_CANCEL));
    message_->setText(message);

    // A modal frame: sized to its texts, not resizable.
    setMinimumSize(420, 150);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    adjustSize();
    setFixedSize(size());
    ui_qt_centreOnScreen(this);
}

void CPwdDlg::onTextChanged() {
    // Six bytes at least; counted on the edit's own text, never copied.
    ok_->setEnabled(ui_qt_utf8Length(edit_->text()) > 5);
}

void CPwdDlg::onOk() {
    wipePin();
    {
        QString text = edit_->text();
        ui_qt_utf8Cut(text, pin_, sizeof pin_);
    }
    if (pin_[0]) {
        accept();
        return;
    }
    ui_qt_messageBox(QMessageBox::Critical, ui_qt_qtext(lang_, UI_TEXT_PWD_EMPTY_CAPTION),
                     ui_qt_qtext(lang_, UI_TEXT_PWD_EMPTY), ui_qt_qtext(lang_, UI_TEXT_PWD_OK));
}
