/*
 * Shows a modal, always-on-top list of candidate rows and records which one the user picks. The
 * caller hands over the rows with setRows. Each non-spontaneous show runs initDialog, which sets
 * the texts in the chosen language, sizes the columns and calls fillList to parse the rows into
 * items. onOk reads the selected item's stored index and row position and accepts. s_lang is
 * shared by every instance of the dialog.
 */
#include "CertifySelDlg.h"

#include "plat_locale.h"
#include "ui_qt_box.h"
#include "ui_qt_text.h"
#include "zebctl_method.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

// Shared by all selection dialogs and passed back to ui_qt_dialogLang as the fallback, so the last
// language picked carries over to the next dialog.
int CCertifySelDlg::s_lang = UI_QT_LANG_SIMPLIFIED;

namespace {

// Item data on column 0: ROLE_INDEX holds the parsed leading number and ROLE_ROW (Qt::UserRole +
// 1) holds the row's position in rows_.
enum { ROLE_INDEX = Qt::UserRole, ROLE_ROW };

// Column widths in pixels: subject, issuer, algorithm.
const int kColumnWidths[3] = {180, 190, 120};

}  // namespace

// Widgets are built without text; the texts come in initDialog so they follow the language picked
// at show time.
CCertifySelDlg::CCertifySelDlg(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("CCertifySelDlg"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::WindowStaysOnTopHint);
    setModal(true);

    prompt_ = new QLabel(this);
    prompt_->setTextFormat(Qt::PlainText);
    list_ = new QTreeWidget(this);
    list_->setColumnCount(3);
    list_->setRootIsDecorated(false);
    list_->setItemsExpandable(false);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setAllColumnsShowFocus(true);
    list_->setSortingEnabled(false);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Header clicks do nothing and sections stay put, so column c always matches kColumnWidths[c].
    list_->header()->setSectionsClickable(false);
    list_->header()->setSectionsMovable(false);
    list_->header()->setStretchLastSection(false);
    ok_ = new QPushButton(this);
    ok_->setDefault(true);
    ok_->setAutoDefault(true);
    cancel_ = new QPushButton(this);
    cancel_->setAutoDefault(false);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    buttons->addStretch(1);
    buttons->addWidget(cancel_);
    buttons->addStretch(1);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(prompt_);
    layout->addWidget(list_, 1);
    layout->addLayout(buttons);

    connect(ok_, &QPushButton::clicked, this, &CCertifySelDlg::onOk);
    // Cancel bypasses onOk, so selectedIndex_ and selectedRow_ keep the -1 that fillList set.
    connect(cancel_, &QPushButton::clicked, this, &CCertifySelDlg::reject);
}

void CCertifySelDlg::showEvent(QShowEvent *event) {
    // Only a show requested by the program refills the list and resets the choice; a system-made
    // show, such as after un-minimising, leaves both as they are.
    if (!event->spontaneous()) initDialog();
    QDialog::showEvent(event);
}

void CCertifySelDlg::initDialog() {
    s_lang = ui_qt_dialogLang(plat::systemDefaultLcid(), s_lang);
    int lang = s_lang;
    setWindowTitle(ui_qt_qtext(lang, UI_TEXT_SEL_TITLE));
    prompt_->setText(ui_qt_qtext(lang, UI_TEXT_SEL_PROMPT));
    ok_->setText(ui_qt_qtext(lang, UI_TEXT_SEL_OK));
    cancel_->setText(ui_qt_qtext(lang, UI_TEXT_SEL_CANCEL));
    list_->setHeaderLabels({ui_qt_qtext(lang, UI_TEXT_SEL_COL_NAME), ui_qt_qtext(lang, UI_TEXT_SEL_COL_ISSUER),
                            ui_qt_qtext(lang, UI_TEXT_SEL_COL_ALG)});
    // The columns' widths, widened where a heading needs more in this
    // language and font: a heading is never cut.
    int width = 0;
    for (int c = 0; c < 3; c++) {
        // Example: if the first heading needs 200 px in this language, column 0 gets 200 px
        // instead of 180.
        int w = std::max(kColumnWidths[c], list_->header()->sectionSizeHint(c));
        list_->setColumnWidth(c, w);
        width += w;
    }
    // Sum of the columns plus the frame on both sides plus 4 px; with no heading wider than its
    // default, that is 490 + 2 × frame + 4.
    list_->setMinimumSize(width + 2 * list_->frameWidth() + 4, 120);
    fillList();

    // Runs after fillList so the list's new minimum size counts.
    adjustSize();
    ui_qt_centreOnScreen(this);
}

void CCertifySelDlg::fillList() {
    list_->clear();
    // A re-shown dialog forgets an earlier choice.
    selectedIndex_ = -1;
    selectedRow_ = -1;
    for (size_t r = 0; r < rows_.size(); r++) {
        const std::string &row = rows_[r];
        size_t c1 = row.find(':');
        // Each search starts only if the previous colon was found. Example: "3:RSA:CN=a:CN=b"
        // gives c1 = 1, c2 = 5, c3 = 10, so index "3", algorithm "RSA", subject "CN=a" and issuer
        // "CN=b".
        size_t c2 = c1 == std::string::npos ? c1 : row.find(':', c1 + 1);
        size_t c3 = c2 == std::string::npos ? c2 : row.find(':', c2 + 1);
        // A skipped row leaves a gap: list position and r can differ, so ROLE_ROW keeps r itself.
        if (c3 == std::string::npos) continue;
        std::string index = row.substr(0, c1);
        std::string algorithm = row.substr(c1 + 1, c2 - c1 - 1);
        std::string subject = row.substr(c2 + 1, c3 - c2 - 1);
        std::string issuer = row.substr(c3 + 1);
        auto *item = new QTreeWidgetItem(list_);
        // Display order is subject, issuer, algorithm, which differs from the order in the row
        // text.
        item->setText(0, QString::fromStdString(subject));
        item->setText(1, QString::fromStdString(issuer));
        item->setText(2, QString::fromStdString(algorithm));
        // Long names end in "..." in their column; the tip shows them whole.
        for (int c = 0; c < 3; c++) item->setToolTip(c, item->text(c));
        item->setData(0, ROLE_INDEX, TiiLeadingInt(index.c_str()));
        item->setData(0, ROLE_ROW, static_cast<int>(r));
    }
    list_->setFocus();
    // Under single selection, making the first row current also selects it, so OK works without a
    // click.
    if (list_->topLevelItemCount() > 0) list_->setCurrentItem(list_->topLevelItem(0));
}

void CCertifySelDlg::onOk() {
    for (int i = 0; i < list_->topLevelItemCount(); i++) {
        QTreeWidgetItem *item = list_->topLevelItem(i);
        if (!item->isSelected()) continue;
        selectedIndex_ = item->data(0, ROLE_INDEX).toInt();
        selectedRow_ = item->data(0, ROLE_ROW).toInt();
        // The fields are set before accept so they can be read once exec returns.
        accept();
        return;
    }
    // No row chosen: the dialog stays open.
}
