/*
 * Builds the About dialog: the tool icon beside the localized version text, with a default OK
 * button that accepts it. All its widgets are children of the dialog, so Qt deletes them with it.
 */
#include "AboutDlg.h"

#include "HaltToolDlg.h"
#include "halt_text.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

CAboutDlg::CAboutDlg(int lang, QWidget *parent) : QDialog(parent) {
    setWindowTitle(QString::fromUtf8(halt_text_get(lang, HALT_TEXT_ABOUT_TITLE)));

    auto *icon = new QLabel(this);
    icon->setPixmap(haltToolIcon().pixmap(32, 32));
    m_version = new QLabel(QString::fromUtf8(halt_text_get(lang, HALT_TEXT_ABOUT_VERSION)), this);
    m_version->setObjectName("version");
    m_ok = new QPushButton(QString::fromUtf8(halt_text_get(lang, HALT_TEXT_OK)), this);
    m_ok->setObjectName("ok");
    m_ok->setDefault(true);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);

    // Icon at the top left, the version beside it, OK at the bottom right.
    auto *grid = new QGridLayout(this);
    grid->setHorizontalSpacing(16);
    grid->addWidget(icon, 0, 0, Qt::AlignTop);
    grid->addWidget(m_version, 0, 1, Qt::AlignTop | Qt::AlignLeft);
    grid->setColumnStretch(1, 1);
    // Row 1 stays empty and takes the spare height, pushing OK to the bottom; column 1 takes the
    // spare width, so OK sits at the right.
    grid->setRowStretch(1, 1);
    grid->addWidget(m_ok, 2, 1, Qt::AlignRight);
    setMinimumWidth(280);
}
