// The desktop's message boxes: no owner window (the tray program has none
// to offer), one OK button, on top of other windows so that a box raised
// from the tray is not hidden behind the browser that caused it. And where
// the dialogs without an owner go: the middle of the screen.
#pragma once
#include <QMessageBox>
#include <QString>

#include <memory>

// Object name of every such box, for whoever needs to find an open one.
#define UI_QT_BOX_NAME "ui_qt_box"

// The box, not yet shown.
std::unique_ptr<QMessageBox> ui_qt_makeBox(QMessageBox::Icon icon, const QString &caption, const QString &text,
                                           const QString &okText = QStringLiteral("OK"));

// Moves a window without a parent to the middle of the primary screen's
// available area (a window with a parent is left where Qt puts it).
void ui_qt_centreOnScreen(QWidget *window);

// Shows the box modally and returns when it was closed.
void ui_qt_messageBox(QMessageBox::Icon icon, const QString &caption, const QString &text,
                      const QString &okText = QStringLiteral("OK"));
