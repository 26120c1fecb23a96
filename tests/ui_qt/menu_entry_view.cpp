// menu_entry_view: shows desktop entries as a menu shows them, each entry's
// Name with its Icon looked up by name in the hicolor theme (the folders of
// XDG_DATA_DIRS) at the sizes menus, panels and trays ask for, then saves a
// picture of the whole screen; scripts/screenshot-package.sh runs it on an
// unpacked package on a virtual display.
//   menu_entry_view OUT.png ENTRY.desktop...
// Exit codes: 0 picture saved, 1 an entry unreadable, its icon not found or
// the picture not saved, 2 usage.
#include <QApplication>
#include <QFile>
#include <QGridLayout>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

const int kSizes[] = {16, 22, 24, 32, 48, 64, 128};

// One row: the entry's file name, its Name, and the icon at every size.
// Returns false when the entry has no icon the theme can find.
bool addRow(QGridLayout *grid, int row, const QString &path) {
    QFile file(path);
    QString name, iconName;
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
            if (line.startsWith(QStringLiteral("Name="))) name = line.mid(5);
            if (line.startsWith(QStringLiteral("Icon="))) iconName = line.mid(5);
        }
    }
    if (name.isEmpty() || iconName.isEmpty() || !QIcon::hasThemeIcon(iconName)) {
        fprintf(stderr, "%s: no Name, or icon \"%s\" not in the theme\n", qPrintable(path), qPrintable(iconName));
        return false;
    }
    const QIcon icon = QIcon::fromTheme(iconName);
    grid->addWidget(new QLabel(path.section(QLatin1Char('/'), -1) + QStringLiteral("\n") + name + QStringLiteral("\nIcon=") + iconName), row, 0);
    int col = 1;
    for (int size : kSizes) {
        auto *label = new QLabel;
        label->setPixmap(icon.pixmap(size, size));
        label->setToolTip(QString::number(size));
        grid->addWidget(label, row, col++, Qt::AlignCenter);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s OUT.png ENTRY.desktop...\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    // The theme every desktop falls back to, where packages put their icons.
    QIcon::setThemeName(QStringLiteral("hicolor"));
    QWidget window;
    window.setStyleSheet(QStringLiteral("background: #f0f0f0"));
    auto *grid = new QGridLayout(&window);
    int col = 1;
    for (int size : kSizes) grid->addWidget(new QLabel(QStringLiteral("%1 px").arg(size)), 0, col++, Qt::AlignCenter);
    for (int i = 2; i < argc; i++)
        if (!addRow(grid, i - 1, QString::fromLocal8Bit(argv[i]))) return 1;
    window.move(0, 0);
    window.show();
    const QString out = QString::fromLocal8Bit(argv[1]);
    int rc = 1;
    // The whole screen once the window is drawn: what the display shows.
    QTimer::singleShot(800, &app, [&] {
        QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
        rc = shot.save(out, "PNG") ? 0 : 1;
        app.quit();
    });
    app.exec();
    return rc;
}
