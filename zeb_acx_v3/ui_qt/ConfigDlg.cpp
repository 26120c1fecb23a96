/*
 * Shows two trust items, the root chain and the browser configuration, and lets the user run the
 * repair for either one. The constructor fixes the language for this dialog in lang_. Each
 * non-spontaneous show runs initDialog, which unchecks both boxes, disables the repair buttons,
 * reserves width for every text a box may show, and then sets each row from the status the caller
 * set. Checking a box enables its repair button. The repair handlers call the install or repair
 * routine and change only the texts and enabled states, never chainStatus_ or firefoxStatus_.
 */
#include "ConfigDlg.h"

#include "plat_locale.h"
#include "ui_qt_box.h"
#include "ui_qt_text.h"
#include "zebctl_trust.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>

// Shared by all configuration dialogs and used as the fallback when the constructor picks a
// language.
int CConfigDlg::s_lang = UI_QT_LANG_SIMPLIFIED;

namespace {

// The repair boxes speak English in every language.
void warn(const char *text) {
    // Caption and text are fixed strings and bypass ui_qt_qtext.
    ui_qt_messageBox(QMessageBox::Warning, QStringLiteral("WARNING"), QString::fromUtf8(text));
}

// A hidden denied line still takes its space, so showing it after a failed repair neither moves
// the rows nor needs more room than the fixed size frozen in initDialog.
void keepPlaceWhenHidden(QWidget *w) {
    QSizePolicy p = w->sizePolicy();
    p.setRetainSizeWhenHidden(true);
    w->setSizePolicy(p);
}

}  // namespace

// firefoxStatus_ starts at TII_BROWSERS_NOT_FOUND, so if setFirefoxStatus is never called the
// browsers are shown as not found.
CConfigDlg::CConfigDlg(QWidget *parent) : QDialog(parent), firefoxStatus_(TII_BROWSERS_NOT_FOUND) {
    setObjectName(QStringLiteral("CConfigDlg"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setModal(true);
    // The language is read once here; every text, including repair outcomes, uses lang_, and a
    // re-show does not re-read the locale.
    s_lang = ui_qt_dialogLang(plat::systemDefaultLcid(), s_lang);
    lang_ = s_lang;

    chainCheck_ = new QCheckBox(this);
    chainRepair_ = new QPushButton(this);
    chainDenied_ = new QLabel(this);
    firefoxCheck_ = new QCheckBox(this);
    firefoxRepair_ = new QPushButton(this);
    firefoxDenied_ = new QLabel(this);
    // Not auto-default, so Enter stays with OK even while a repair button has focus.
    for (QPushButton *b : {chainRepair_, firefoxRepair_}) b->setAutoDefault(false);
    for (QLabel *l : {chainDenied_, firefoxDenied_}) {
        l->setTextFormat(Qt::PlainText);
        keepPlaceWhenHidden(l);
    }
    ok_ = new QPushButton(this);
    ok_->setDefault(true);
    cancel_ = new QPushButton(this);
    cancel_->setAutoDefault(false);

    // Column 0 is a 24 px indent, column 1 holds the stretching texts, column 2 the repair buttons
    // and column 3 a 24 px right margin; row 2 is a 24 px gap between the two items.
    auto *rows = new QGridLayout;
    rows->setColumnMinimumWidth(0, 24);
    rows->setColumnStretch(1, 1);
    rows->setHorizontalSpacing(16);
    rows->addWidget(chainCheck_, 0, 1);
    rows->addWidget(chainRepair_, 0, 2);
    rows->addWidget(chainDenied_, 1, 1);
    rows->setRowMinimumHeight(2, 24);
    rows->addWidget(firefoxCheck_, 3, 1);
    rows->addWidget(firefoxRepair_, 3, 2);
    rows->addWidget(firefoxDenied_, 4, 1);
    rows->setColumnMinimumWidth(3, 24);
    auto *buttons = new QHBoxLayout;
    buttons->addSpacing(24);
    buttons->addWidget(ok_);
    buttons->addStretch(1);
    buttons->addWidget(cancel_);
    buttons->addSpacing(8);
    auto *layout = new QVBoxLayout(this);
    layout->addSpacing(16);
    layout->addLayout(rows);
    layout->addStretch(1);
    layout->addSpacing(16);
    layout->addLayout(buttons);
    setMinimumSize(450, 250);

    // Unchecking the box disables its repair button again.
    connect(chainCheck_, &QCheckBox::toggled, chainRepair_, &QPushButton::setEnabled);
    connect(firefoxCheck_, &QCheckBox::toggled, firefoxRepair_, &QPushButton::setEnabled);
    connect(chainRepair_, &QPushButton::clicked, this, &CConfigDlg::onRepairChain);
    connect(firefoxRepair_, &QPushButton::clicked, this, &CConfigDlg::onRepairFirefox);
    connect(ok_, &QPushButton::clicked, this, &CConfigDlg::accept);
    connect(cancel_, &QPushButton::clicked, this, &CConfigDlg::reject);
}

void CConfigDlg::showEvent(QShowEvent *event) {
    if (!event->spontaneous()) initDialog();
    QDialog::showEvent(event);
}

void CConfigDlg::initDialog() {
    auto text = [this](int id) { return ui_qt_qtext(lang_, id); };
    setWindowTitle(text(UI_TEXT_CFG_TITLE));
    ok_->setText(text(UI_TEXT_CFG_OK));
    cancel_->setText(text(UI_TEXT_CFG_CANCEL));
    for (QPushButton *b : {chainRepair_, firefoxRepair_}) {
        b->setText(text(UI_TEXT_CFG_REPAIR));
        // Starts disabled because unchecking under the blocker below emits no toggled signal.
        b->setEnabled(false);
    }
    for (QCheckBox *c : {chainCheck_, firefoxCheck_}) {
        // Unchecked: a repair is armed only by the user's own click.
        QSignalBlocker quiet(c);
        c->setChecked(false);
    }
    // Each check box is as wide as the longest text it may come to show,
    // so a repair's outcome is never cut in the fixed-size dialog.
    auto reserve = [&](QCheckBox *c, std::initializer_list<int> ids) {
        int width = 0;
        for (int id : ids) {
            c->setText(text(id));
            width = std::max(width, c->sizeHint().width());
        }
        c->setMinimumWidth(width);
    };
    reserve(chainCheck_, {UI_TEXT_CFG_CHAIN_NEEDS_REPAIR, UI_TEXT_CFG_CHAIN_COMPLETE, UI_TEXT_CFG_CHAIN_REPAIRED});
    reserve(firefoxCheck_, {UI_TEXT_CFG_FIREFOX_NEEDS_REPAIR, UI_TEXT_CFG_FIREFOX_GOOD,
                            UI_TEXT_CFG_FIREFOX_REPAIRED, UI_TEXT_CFG_FIREFOX_NOT_FOUND});
    chainDenied_->setText(text(UI_TEXT_CFG_DENIED));
    firefoxDenied_->setText(text(UI_TEXT_CFG_DENIED));

    // Only TII_CHAIN_MISSING enables the box; any value other than MISSING or DENIED is shown as
    // complete.
    switch (chainStatus_) {
    case TII_CHAIN_DENIED:
        chainCheck_->setText(text(UI_TEXT_CFG_CHAIN_NEEDS_REPAIR));
        chainCheck_->setEnabled(false);
        chainDenied_->setVisible(true);
        break;
    case TII_CHAIN_MISSING:
        chainCheck_->setText(text(UI_TEXT_CFG_CHAIN_NEEDS_REPAIR));
        chainCheck_->setEnabled(true);
        chainDenied_->setVisible(false);
        break;
    default:
        chainCheck_->setText(text(UI_TEXT_CFG_CHAIN_COMPLETE));
        chainCheck_->setEnabled(false);
        chainDenied_->setVisible(false);
        break;
    }

    // Every value other than OK, DENIED and NOT_FOUND, including TII_BROWSERS_MISSING, enables the
    // box.
    switch (firefoxStatus_) {
    case TII_BROWSERS_OK:
        firefoxCheck_->setText(text(UI_TEXT_CFG_FIREFOX_GOOD));
        firefoxCheck_->setEnabled(false);
        firefoxDenied_->setVisible(false);
        break;
    case TII_BROWSERS_DENIED:
        firefoxCheck_->setText(text(UI_TEXT_CFG_FIREFOX_NEEDS_REPAIR));
        firefoxCheck_->setEnabled(false);
        firefoxDenied_->setVisible(true);
        break;
    case TII_BROWSERS_NOT_FOUND:
        firefoxCheck_->setText(text(UI_TEXT_CFG_FIREFOX_NOT_FOUND));
        firefoxCheck_->setEnabled(false);
        firefoxDenied_->setVisible(false);
        break;
    default:
        firefoxCheck_->setText(text(UI_TEXT_CFG_FIREFOX_NEEDS_REPAIR));
        firefoxCheck_->setEnabled(true);
        firefoxDenied_->setVisible(false);
        break;
    }

    // A modal frame: sized to its texts, not resizable.
    setMinimumSize(450, 250);
    // Lifts the maximum left by an earlier setFixedSize, so adjustSize can grow the dialog to fit
    // longer texts on a re-show.
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    adjustSize();
    setFixedSize(size());
    ui_qt_centreOnScreen(this);
}

void CConfigDlg::onRepairChain() {
    // Only a chain that is missing can be repaired; a denied one is out of
    // reach and a complete one needs nothing.
    if (chainStatus_ != TII_CHAIN_MISSING) return;
    // On OK the row is shown as repaired and locked. On DENIED a warning appears along with the
    // denied line. Any other result gives a format warning and leaves the row armed, so the user
    // can try again.
    switch (TiiRootChainInstall()) {
    case TII_CHAIN_OK:
        chainCheck_->setText(ui_qt_qtext(lang_, UI_TEXT_CFG_CHAIN_REPAIRED));
        chainCheck_->setEnabled(false);
        chainRepair_->setEnabled(false);
        chainDenied_->setVisible(false);
        break;
    case TII_CHAIN_DENIED:
        warn("FORBIDDEN");
        chainDenied_->setText(ui_qt_qtext(lang_, UI_TEXT_CFG_DENIED));
        chainDenied_->setVisible(true);
        break;
    default:
        warn("Certificate Format Error");
        break;
    }
}

void CConfigDlg::onRepairFirefox() {
    // Only what the check found missing is repaired: the other statuses
    // leave the check box disabled, so the button cannot be armed for them.
    if (firefoxStatus_ != TII_BROWSERS_MISSING) return;
    // Any result other than TII_BROWSERS_DENIED is shown as repaired.
    if (TiiFileConfigRepair() == TII_BROWSERS_DENIED) {
        warn("FORBIDDEN");
        firefoxDenied_->setText(ui_qt_qtext(lang_, UI_TEXT_CFG_DENIED));
        firefoxDenied_->setVisible(true);
        return;
    }
    firefoxCheck_->setText(ui_qt_qtext(lang_, UI_TEXT_CFG_FIREFOX_REPAIRED));
    // Disabling both widgets means the repair cannot run twice while the dialog is open; the box
    // stays checked.
    firefoxCheck_->setEnabled(false);
    firefoxRepair_->setEnabled(false);
    firefoxDenied_->setVisible(false);
}
