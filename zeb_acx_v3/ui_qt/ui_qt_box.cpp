/*
 * Makes the desktop's message boxes and centres windows that have no owner. Each box gets a fixed
 * object name, plain text, a single OK button with a given label, and stays on top.
 * ui_qt_messageBox creates a box and runs it modally in one step.
 */
#include "ui_qt_box.h"

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>

std::unique_ptr<QMessageBox> ui_qt_makeBox(QMessageBox::Icon icon, const QString &caption, const QString &text,
                                           const QString &okText) {
    auto box = std::make_unique<QMessageBox>(icon, caption, text, QMessageBox::Ok);
    box->setObjectName(QStringLiteral(UI_QT_BOX_NAME));
    // Plain text, so any markup in a message is shown literally.
    box->setTextFormat(Qt::PlainText);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    // Without a translation loaded Qt names the button in English; the
    // Chinese boxes give their own word for it.
    box->button(QMessageBox::Ok)->setText(okText);
    return box;
}

void ui_qt_messageBox(QMessageBox::Icon icon, const QString &caption, const QString &text, const QString &okText) {
    // The box is a temporary, so it is destroyed as soon as exec returns.
    ui_qt_makeBox(icon, caption, text, okText)->exec();
}

void ui_qt_centreOnScreen(QWidget *window) {
    // A window with a parent is left where Qt placed it.
    if (window->parentWidget()) return;
    // Moves the window so its centre meets the centre of the available area. For example, a
    // 420×200 window on a 1920×1040 area at the origin moves to (750, 420).
    if (QScreen *screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
}
