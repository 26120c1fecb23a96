#include "HaltToolDlg.h"

#include "AboutDlg.h"
#include "halt_text.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

// The resources live in a static library, whose registration the linker
// would drop: register them by hand (outside any namespace, as Qt needs).
static void initHaltToolResources() { Q_INIT_RESOURCE(HaltTool); }

QIcon haltToolIcon() {
    static bool registered = false;
    if (!registered) {
        initHaltToolResources();
        registered = true;
    }
    return QIcon(QStringLiteral(":/halttool/HaltTool.png"));
}

static QString text(int lang, int id) { return QString::fromUtf8(halt_text_get(lang, id)); }

CHaltToolDlg::CHaltToolDlg(int lang, StopAction action, QWidget *parent)
    : QDialog(parent), m_lang(lang), m_action(std::move(action)), m_hIcon(haltToolIcon()) {
    if (!m_action)
        m_action = [](halt_proc *found) { return halt_proc_stopFirst(halt_proc_pattern(), found); };

    setWindowTitle(QStringLiteral("HaltTool"));
    setWindowIcon(m_hIcon);

    auto *prompt = new QLabel(text(lang, HALT_TEXT_PROMPT), this);
    prompt->setWordWrap(true);

    m_about = new QPushButton(text(lang, HALT_TEXT_ABOUT_ITEM), this);
    m_about->setObjectName("about");
    m_about->setAutoDefault(false);
    m_stop = new QPushButton(text(lang, HALT_TEXT_STOP), this);
    m_stop->setObjectName("stop");
    m_stop->setDefault(true);
    m_cancel = new QPushButton(text(lang, HALT_TEXT_CANCEL), this);
    m_cancel->setObjectName("cancel");
    m_cancel->setAutoDefault(false);

    connect(m_stop, &QPushButton::clicked, this, &CHaltToolDlg::onStop);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_about, &QPushButton::clicked, this, &CHaltToolDlg::onAbout);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_about);
    buttons->addStretch(1);
    buttons->addWidget(m_stop);
    buttons->addWidget(m_cancel);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(prompt);
    layout->addStretch(1);
    layout->addLayout(buttons);

    // About the size of the classic dialog (319 x 113 dialog units).
    resize(sizeHint().expandedTo(QSize(480, 180)));
}

void CHaltToolDlg::onStop() {
    m_stop->setEnabled(false);
    m_cancel->setEnabled(false);
    m_about->setEnabled(false);

    // Usually a few milliseconds; up to the SIGTERM grace period plus the
    // SIGKILL wait when the server does not end by itself.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    halt_proc found;
    m_lastCode = m_action(&found);
    QApplication::restoreOverrideCursor();

    m_lastMessage = QString::fromStdString(halt_text_outcome(m_lang, m_lastCode, &found));
    bool info = halt_text_isInformation(m_lastCode);
    auto *box = new QMessageBox(info ? QMessageBox::Information : QMessageBox::Warning,
                                text(m_lang, info ? HALT_TEXT_CAPTION_INFO : HALT_TEXT_CAPTION_ERROR),
                                m_lastMessage, QMessageBox::NoButton, this);
    box->setObjectName("outcome");
    box->addButton(text(m_lang, HALT_TEXT_OK), QMessageBox::AcceptRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Whatever the outcome, the tool has done its one job: close with the box.
    connect(box, &QMessageBox::finished, this, &QDialog::accept);
    box->open();
}

void CHaltToolDlg::onAbout() {
    auto *about = new CAboutDlg(m_lang, this);
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->open();
}
