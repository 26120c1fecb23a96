// Helpers of the desktop tests: one QApplication (offscreen), the locale
// of a case, waiting while the event loop runs, message boxes read and
// closed as they open, and a plain HTTP client for the server.
#pragma once
#include "sealdesk_test.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <chrono>
#include <ostream>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Readable texts in failure messages.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace ui_qt_test {

// The application of the test process (made once, never destroyed).
inline void ensureApplication() {
    if (QApplication::instance()) return;
    static int argc = 1;
    static char arg0[] = "test_ui_qt";
    static char *argv[] = {arg0, nullptr};
    auto *app = new QApplication(argc, argv);
    app->setQuitOnLastWindowClosed(false);
}

// The messages locale becomes exactly `name`.
inline void setLocale(const char *name) {
    setenv("LC_ALL", name, 1);
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
}

// Runs the event loop until pred() holds; false after `ms` without.
template <typename Pred>
bool waitFor(Pred pred, int ms = 10000) {
    return QTest::qWaitFor(pred, ms);
}

// The first visible window of class T, or null.
template <typename T>
T *visibleWindow() {
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *t = qobject_cast<T *>(w); t && t->isVisible()) return t;
    }
    return nullptr;
}

// How many windows of class T are visible.
template <typename T>
int visibleCount() {
    int n = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<T *>(w) && w->isVisible()) n++;
    return n;
}

// Acts on the first visible window of class T from the event loop, as a
// user's input arrives: also inside the modal loop of a dialog that code
// under test runs with exec(), where the test's own code is not running.
// Acts once; ran() tells whether it did.
template <typename T>
class WhenShown {
public:
    template <typename Act>
    explicit WhenShown(Act act) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this, act] {
            if (ran_) return;
            if (T *w = visibleWindow<T>()) {
                ran_ = true;
                timer_.stop();
                act(w);
            }
        });
        timer_.start();
    }
    bool ran() const { return ran_; }

private:
    QTimer timer_;
    bool ran_ = false;
};

// What a message box showed.
struct BoxSeen {
    QString caption;
    QString text;
    QMessageBox::Icon icon;
    std::vector<QString> buttons;
};

// While it lives, every message box that opens is read and closed with its
// first button. It polls from a timer, so it also runs inside the event
// loop of a box's exec() that the code under test started.
class BoxCloser {
public:
    BoxCloser() {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }
    const std::vector<BoxSeen> &seen() const { return seen_; }
    bool waitForBoxes(size_t n, int ms = 10000) {
        return waitFor([&] { return seen_.size() >= n; }, ms);
    }

private:
    void poll() {
        QMessageBox *box = visibleWindow<QMessageBox>();
        if (!box) return;
        BoxSeen s{box->windowTitle(), box->text(), box->icon(), {}};
        for (QAbstractButton *b : box->buttons()) s.buttons.push_back(b->text());
        seen_.push_back(s);
        if (!box->buttons().isEmpty()) box->buttons().first()->click();
    }
    QTimer timer_;
    std::vector<BoxSeen> seen_;
};

// Base of the dialog tests: a fresh home, the application, a locale.
class DialogTest : public sealdesk_test::HomeTest {
protected:
    explicit DialogTest(bool otherAccounts = false) : HomeTest(otherAccounts) {}
    static void SetUpTestSuite() { ensureApplication(); }
    void SetUp() override {
        HomeTest::SetUp();
        setLocale("en_US.UTF-8");
    }
    void TearDown() override {
        // No window of one case may reach into the next.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->isVisible()) w->close();
        HomeTest::TearDown();
    }
};

// POSTs `body` to 127.0.0.1:port as a plain HTTP request (with the header
// lines `headers`, each ending in CRLF) and returns the response body (""
// when there is none within `ms`).
inline std::string httpPost(int port, const std::string &body, int ms = 30000, const std::string &headers = "") {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return std::string();
    }
    std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    if (send(s, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        close(s);
        return std::string();
    }
    std::string resp;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) break;
        char buf[4096];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        resp.append(buf, static_cast<size_t>(n));
    }
    close(s);
    size_t at = resp.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : resp.substr(at + 4);
}

// True when something accepts connections on 127.0.0.1:port.
inline bool listening(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

}  // namespace ui_qt_test
