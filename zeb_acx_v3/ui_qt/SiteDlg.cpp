/*
 * Builds the question that asks whether a site may use the user's certificates or files, and the
 * list of sites the user always allows. The constructors only create and lay out the widgets. The
 * texts, the language and which optional rows and buttons are visible are all set in initDialog,
 * which runs from showEvent when the program shows the dialog, so setRequest must be called before
 * show or exec. CSiteDlg records one of three answers through answerWith before accepting.
 * CSitesDlg reads the remembered sites, forgets one by its stored key and rebuilds its list after
 * each change.
 */
#include "SiteDlg.h"

#include "plat_locale.h"
#include "ui_qt_box.h"
#include "ui_qt_text.h"
#include "zeb_acx_ui.h"
#include "zebctl_site.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

// Starts as simplified Chinese and is replaced at each showing; it keeps its value when the
// locale's sublanguage does not decide. Each dialog class has its own carried-over language.
int CSiteDlg::s_lang = UI_QT_LANG_SIMPLIFIED;
int CSitesDlg::s_lang = UI_QT_LANG_SIMPLIFIED;

namespace {

// setWindowFlags replaces all flags, so these hints are the only ones the two dialogs get: a
// title, the system menu, the close box and staying above other windows.
const Qt::WindowFlags kDialogFlags = Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                     Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint;

// Width of the question's text, in pixels: room for a long host name on
// two lines and for the longest explanation.
const int kTextWidth = 420;

}  // namespace

// Counts the characters since the last break, and the count starts again after each inserted
// break. For example, "login.example-bank.com" gets breaks after "login.", "example-" and "bank.".
// A 30-character label with no separator gets one break after its 24th character.
QString ui_qt_wrappableSite(const std::string &site) {
    static const QChar kBreak(0x200B);
    QString out;
    int run = 0;
    for (QChar c : QString::fromUtf8(site)) {
        out += c;
        run++;
        if (c == u'.' || c == u'/' || c == u':' || c == u'-' || run >= 24) {
            out += kBreak;
            run = 0;
        }
    }
    return out;
}

// answer_ starts as cancelled, so closing the dialog without pressing a button reports no answer.
CSiteDlg::CSiteDlg(QWidget *parent) : QDialog(parent), answer_(ZEB_ACX_UI_CANCELLED) {
    setObjectName(QStringLiteral("CSiteDlg"));
    setWindowFlags(kDialogFlags);
    setModal(true);

    // The registrable domain on a line of its own, larger still: the part
    // of a name a look-alike site cannot choose (its end), whatever the
    // labels before it claim.
    domain_ = new QLabel(this);
    domain_->setObjectName(QStringLiteral("domain"));
    // Plain text, like the site label, so markup in a domain name is shown literally.
    domain_->setTextFormat(Qt::PlainText);
    domain_->setWordWrap(true);
    domain_->setFixedWidth(kTextWidth);
    site_ = new QLabel(this);
    site_->setObjectName(QStringLiteral("site"));
    site_->setTextFormat(Qt::PlainText);  // a site's text is never markup
    site_->setWordWrap(true);
    site_->setFixedWidth(kTextWidth);
    // The site is bold at 1.4 times the base size, and the domain is 1.3 times that again. With a
    // 9 pt base font, the site is 12.6 pt and the domain about 16.4 pt.
    QFont big = site_->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.4);
    site_->setFont(big);
    QFont bigger = big;
    bigger.setPointSizeF(big.pointSizeF() * 1.3);
    domain_->setFont(bigger);
    asks_ = new QLabel(this);
    asks_->setTextFormat(Qt::PlainText);
    asks_->setWordWrap(true);
    asks_->setFixedWidth(kTextWidth);
    note_ = new QLabel(this);
    note_->setTextFormat(Qt::PlainText);
    note_->setWordWrap(true);
    note_->setFixedWidth(kTextWidth);

    always_ = new QPushButton(this);
    once_ = new QPushButton(this);
    deny_ = new QPushButton(this);
    // Enter answers "deny": a key pressed by chance never gives a site
    // the user's keys.
    for (QPushButton *b : {always_, once_}) b->setAutoDefault(false);
    // The two allowing buttons cannot become the default when they get focus, so Enter always
    // reaches deny.
    deny_->setAutoDefault(true);
    deny_->setDefault(true);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(always_);
    buttons->addWidget(once_);
    buttons->addWidget(deny_);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(domain_);
    layout->addWidget(site_);
    layout->addSpacing(6);
    layout->addWidget(asks_);
    layout->addWidget(note_);
    layout->addSpacing(6);
    layout->addLayout(buttons);
    // The dialog takes the layout's size hint and cannot be resized. Hiding the domain, the note
    // or the "always" button shrinks it on the next adjustSize.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // Each button stores its answer before accept(). Esc and the close box reject the dialog
    // without calling answerWith, so answer_ stays cancelled.
    connect(always_, &QPushButton::clicked, this, [this] { answerWith(ZEB_ACX_UI_SITE_ALWAYS); });
    connect(once_, &QPushButton::clicked, this, [this] { answerWith(ZEB_ACX_UI_SITE_ONCE); });
    connect(deny_, &QPushButton::clicked, this, [this] { answerWith(ZEB_ACX_UI_SITE_DENY); });
}

// Only stores the request. The labels are built from it at the next showing, not here.
void CSiteDlg::setRequest(const std::string &site, unsigned what, bool mayRemember) {
    siteText_ = site;
    what_ = what;
    mayRemember_ = mayRemember;
}

void CSiteDlg::answerWith(int answer) {
    answer_ = answer;
    accept();
}

void CSiteDlg::showEvent(QShowEvent *event) {
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored. Rebuilding on those would reset the answer and move the focus.
    if (!event->spontaneous()) initDialog();
    QDialog::showEvent(event);
}

void CSiteDlg::initDialog() {
    // The language is chosen again from the system locale at each showing. When the sublanguage
    // does not decide, the language of the previous showing is kept.
    s_lang = ui_qt_dialogLang(plat::systemDefaultLcid(), s_lang);
    int lang = s_lang;
    // Reset for each showing, so a reused dialog that is then closed with Esc does not report an
    // earlier answer.
    answer_ = ZEB_ACX_UI_CANCELLED;
    setWindowTitle(ui_qt_qtext(lang, UI_TEXT_SITE_TITLE));
    site_->setText(ui_qt_wrappableSite(siteText_));
    std::string domain = TiiSiteRegistrableDomain(siteText_);
    domain_->setText(ui_qt_wrappableSite(domain));
    domain_->setVisible(!domain.empty() && domain != siteText_);
    // The tooltip shows the site without the inserted zero-width spaces.
    site_->setToolTip(QString::fromUtf8(siteText_));

    QString asks = ui_qt_qtext(lang, UI_TEXT_SITE_ASKS);
    // One bullet line for each requested bit. When neither bit is set, only the heading is shown.
    if (what_ & ZEB_ACX_UI_SITE_CERTS) asks += QStringLiteral("\n  \u2022 ") + ui_qt_qtext(lang, UI_TEXT_SITE_CERTS);
    if (what_ & ZEB_ACX_UI_SITE_FILES) asks += QStringLiteral("\n  \u2022 ") + ui_qt_qtext(lang, UI_TEXT_SITE_FILES);
    asks_->setText(asks);
    note_->setText(ui_qt_qtext(lang, UI_TEXT_SITE_NO_ADDRESS));
    // Without remembering, the note explains why only "this time" is possible, and the "always"
    // button is hidden. With remembering, it is the other way round.
    note_->setVisible(!mayRemember_);

    always_->setText(ui_qt_qtext(lang, UI_TEXT_SITE_ALWAYS));
    always_->setVisible(mayRemember_);
    once_->setText(ui_qt_qtext(lang, UI_TEXT_SITE_ONCE));
    deny_->setText(ui_qt_qtext(lang, UI_TEXT_SITE_DENY));
    deny_->setFocus();

    // The size is fixed before centring, because centring uses the window's current rectangle.
    adjustSize();
    ui_qt_centreOnScreen(this);
}

CSitesDlg::CSitesDlg(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("CSitesDlg"));
    setWindowFlags(kDialogFlags);
    setModal(true);

    prompt_ = new QLabel(this);
    prompt_->setTextFormat(Qt::PlainText);
    list_ = new QTreeWidget(this);
    list_->setColumnCount(2);
    list_->setRootIsDecorated(false);
    list_->setItemsExpandable(false);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->header()->setSectionsMovable(false);
    // The list keeps at least this size, so an empty or short list does not collapse the dialog.
    list_->setMinimumSize(560, 160);
    forget_ = new QPushButton(this);
    forget_->setAutoDefault(false);
    close_ = new QPushButton(this);
    // The forget button is not auto-default, so Enter always closes the dialog rather than
    // forgetting a site.
    close_->setDefault(true);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(forget_);
    buttons->addStretch(1);
    buttons->addWidget(close_);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(prompt_);
    layout->addWidget(list_, 1);
    layout->addLayout(buttons);

    connect(forget_, &QPushButton::clicked, this, &CSitesDlg::forgetSelected);
    connect(close_, &QPushButton::clicked, this, &CSitesDlg::accept);
    // The forget button is enabled only while a row is selected.
    connect(list_, &QTreeWidget::itemSelectionChanged, this, &CSitesDlg::updateButtons);
}

void CSitesDlg::showEvent(QShowEvent *event) {
    if (!event->spontaneous()) initDialog();
    QDialog::showEvent(event);
}

void CSitesDlg::initDialog() {
    s_lang = ui_qt_dialogLang(plat::systemDefaultLcid(), s_lang);
    int lang = s_lang;
    setWindowTitle(ui_qt_qtext(lang, UI_TEXT_SITES_TITLE));
    list_->setHeaderLabels({ui_qt_qtext(lang, UI_TEXT_SITES_COL_SITE), ui_qt_qtext(lang, UI_TEXT_SITES_COL_WHAT)});
    forget_->setText(ui_qt_qtext(lang, UI_TEXT_SITES_FORGET));
    close_->setText(ui_qt_qtext(lang, UI_TEXT_SITES_CLOSE));
    // The rows must be loaded before the first column is sized to its contents.
    reload();
    // The site column as wide as its longest site (within reason), the
    // rest for what the site may do.
    list_->resizeColumnToContents(0);
    // The contents width plus a 16-pixel margin, kept between 180 and 340. For example, 400
    // becomes 340 and 100 becomes 180.
    list_->setColumnWidth(0, std::clamp(list_->columnWidth(0) + 16, 180, 340));
    adjustSize();
    ui_qt_centreOnScreen(this);
}

void CSitesDlg::reload() {
    // Uses the language last chosen by initDialog. A reload before the first showing uses the
    // starting value.
    int lang = s_lang;
    list_->clear();
    for (const TiiRememberedSite &r : TiiSitesRemembered()) {
        QStringList what;
        if (r.what & ZEB_ACX_UI_SITE_CERTS) what << ui_qt_qtext(lang, UI_TEXT_SITES_WHAT_CERTS);
        if (r.what & ZEB_ACX_UI_SITE_FILES) what << ui_qt_qtext(lang, UI_TEXT_SITES_WHAT_FILES);
        auto *item = new QTreeWidgetItem(list_);
        // Shown escaped: the registry is the user's to edit and may hold anything.
        item->setText(0, QString::fromStdString(TiiSiteDisplay(r.site)));
        item->setToolTip(0, item->text(0));
        item->setText(1, what.join(QStringLiteral(", ")));
        item->setToolTip(1, item->text(1));
        // The unescaped site is kept with the row, so forgetting passes the exact stored key
        // rather than the displayed text.
        item->setData(0, Qt::UserRole, QByteArray::fromStdString(r.site));
    }
    // The prompt depends on whether any site is listed.
    prompt_->setText(ui_qt_qtext(lang, list_->topLevelItemCount() ? UI_TEXT_SITES_PROMPT : UI_TEXT_SITES_NONE));
    // The list was cleared and refilled with nothing selected, so the forget button is updated to
    // match.
    updateButtons();
}

void CSitesDlg::forgetSelected() {
    QList<QTreeWidgetItem *> chosen = list_->selectedItems();
    if (chosen.isEmpty()) return;
    // Single selection, so the first selected row is the only one.
    std::string site = chosen.first()->data(0, Qt::UserRole).toByteArray().toStdString();
    TiiSiteForget(site);
    // Rebuilt from storage, so the list shows what remains after forgetting.
    reload();
}

void CSitesDlg::updateButtons() { forget_->setEnabled(!list_->selectedItems().isEmpty()); }
