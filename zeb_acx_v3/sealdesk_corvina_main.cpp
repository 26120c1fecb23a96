// sealdesk_corvina: the signing server. On a desktop it is a tray program
// (one per user session) that serves on a thread of its own and asks the
// user through Qt dialogs; without a display, or with --no-gui, it serves
// in the foreground and nobody is asked (questions are cancelled, messages
// go to stderr and the log).
#include "ConfigDlg.h"
#include "QtUi.h"
#include "corvina_state.h"
#include "corvina_tray.h"
#include "plat_instance.h"
#include "zeb_acx_log.h"
#include "zeb_acx_ui_script.h"
#include "zebctl_https.h"
#include "zebctl_server.h"
#include "zebctl_site.h"
#include "zebctl_trust.h"

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QSocketNotifier>
#include <QTranslator>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

static const char kProgram[] = "sealdesk_corvina";

static void usage(FILE *out) {
    fprintf(out,
            "usage: %s [--port N] [--http] [--no-gui] [--configure] [--trust-status] [--trust-repair]\n"
            "       [--origins] [--forget-origin ORIGIN] [--help] [--version]\n"
            "\n"
            "Local signing service: answers API calls POSTed by web pages over HTTPS\n"
            "(plain HTTP when no server credential can be used).\n"
            "On a desktop it runs as a tray program, once per user session, and asks\n"
            "for PINs and certificate choices in dialogs; without a display it serves\n"
            "in the foreground and such questions are cancelled.\n"
            "\n"
            "  --port N        listen on port N only (default: 8000, or 8001 when 8000 is taken)\n"
            "  --http          serve plain HTTP even when the server credential can be used\n"
            "  --no-gui        serve in the foreground without windows or tray icon, even on a desktop\n"
            "  --configure     open the configuration dialog (browser trust) and exit\n"
            "  --trust-status  show whether the machine and the browsers trust the server's root\n"
            "  --trust-repair  make them trust it; exit code 0 trusted, 1 not (yet), 2 error\n"
            "  --origins       list the web sites you always allow, and the administrator's lists\n"
            "  --forget-origin ORIGIN\n"
            "                  forget a site you always allowed (e.g. https://shop.example): it is\n"
            "                  asked again; exit code 0 forgotten, 1 not remembered, 2 error\n"
            "  --help          show this text and exit\n"
            "  --version       show the version and exit\n"
            "\n"
            "Listens on 127.0.0.1 unless HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN_II\\Server\n"
            "\"ListenAddress\" names another IPv4 address. SEALDESK_HOME, when set, holds\n"
            "the registry and all other state.\n"
            "\n"
            "A web site may use your certificates or read a file by its path only after you\n"
            "allowed it; HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN_II\\Sites \"AllowedOrigins\" and\n"
            "\"BlockedOrigins\" decide for every user.\n",
            kProgram);
}

// Decimal port 1-65535, nothing else; -1 otherwise.
static int parsePort(const char *s) {
    if (!s || !*s || strlen(s) > 5) return -1;
    int v = 0;
    for (const char *p = s; *p; p++) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + (*p - '0');
    }
    return v >= 1 && v <= 65535 ? v : -1;
}

struct Options {
    int port = 0;  // 0: 8000, then 8001
    bool forcePlain = false;  // --http
    bool noGui = false;
    bool configure = false;
};

// A desktop to show windows on: an X or Wayland display, or a Qt platform
// that draws without one (a framebuffer). Qt's offscreen and minimal
// platforms alone show nothing to anybody, so they do not make a desktop.
static bool haveDisplay() {
    for (const char *var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char *v = getenv(var);
        if (v && *v) return true;
    }
    const char *platform = getenv("QT_QPA_PLATFORM");
    if (!platform || !*platform) return false;
    std::string name(platform);
    name = name.substr(0, name.find(':'));
    return name != "offscreen" && name != "minimal";
}

// The server object both the tray and the headless path run.
static std::unique_ptr<TiiServer> makeServer(const Options &o) {
    std::string why;
    auto server = std::make_unique<TiiServer>(TiiChooseTransport(o.forcePlain, &why));
    if (!why.empty()) {
        zeb_acx_log_error("%s", why.c_str());
        fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    }
    server->setPort(o.port);
    return server;
}

// Which interface the session asks: the Qt dialogs when a GUI runs (qt is
// then not null), else the answers of the file SEALDESK_UI_SCRIPT names, else
// nobody.
static zeb_acx_ui &chooseUi(QtUi *qt) {
    if (qt) return *qt;
    return zeb_acx_ui_headless();
}

// ---- headless -------------------------------------------------------------------

// The running server, for the signal handler.
static std::atomic<TiiServer *> g_server{nullptr};

// Ctrl-C and SIGTERM end the server in order: it finishes the connection
// in hand, frees its buffers and the program exits with code 0.
static void onStopSignal(int) {
    if (TiiServer *server = g_server.load()) server->requestStop();
}

static void setStopHandlers(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a waiting poll returns at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

static int runHeadless(const Options &o) {
    std::unique_ptr<TiiServer> server = makeServer(o);
    static_assert(std::atomic<TiiServer *>::is_always_lock_free, "the handler reads it from a signal");
    g_server.store(server.get());
    setStopHandlers(onStopSignal);

    server->session().setUi(chooseUi(nullptr));
    server->start();
    TiiServerOutcome outcome = server->join();
    // From here on a signal has nobody to stop; a second Ctrl-C while the
    // server is being released must not cut that short.
    setStopHandlers(SIG_IGN);
    g_server.store(nullptr);
    if (outcome.end == TiiServerEnd::StartFailed) {
        zeb_acx_log_error("%s", outcome.message);
        fprintf(stderr, "%s\n", outcome.message);
    }
    corvina_releaseState(*server);
    // A start-up failure is reported, not a failing exit: 0 either way.
    return 0;
}

// ---- desktop --------------------------------------------------------------------

// A stop signal reaches the GUI thread through a socket pair: the handler
// writes a byte, the event loop reads it and runs the exit command.
static int g_signalFds[2] = {-1, -1};

static void onStopSignalToGui(int) {
    int savedErrno = errno;
    char one = 1;
    ssize_t n = write(g_signalFds[1], &one, 1);
    (void)n;  // a full pipe already has the loop woken
    errno = savedErrno;
}

static void setUpApplication(QApplication &app) {
    app.setApplicationName(QString::fromLatin1(kProgram));
    // A tray program has no main window: closing a dialog must not end it.
    app.setQuitOnLastWindowClosed(false);
    app.setWindowIcon(QIcon(QStringLiteral(CORVINA_ICON_USABLE)));
}

// Qt's own words (file dialog buttons and the like) in the user's language,
// when the translations are installed.
static void loadQtTranslation(QApplication &app, QTranslator &translator) {
    if (translator.load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        app.installTranslator(&translator);
}

static int runDesktop(int &argc, char **argv, const Options &o) {
    switch (plat::instanceLockAcquire(kProgram)) {
    case plat::INSTANCE_LOCK_EXISTS:
        // Another instance serves this session: end at once, silently.
        zeb_acx_log_error("ERROR_ALREADY_EXISTS,");
        zeb_acx_log_close();
        return 0;
    case plat::INSTANCE_LOCK_FAILED:
        zeb_acx_log_error("single-instance lock %s cannot be taken (%s): running without it",
                          plat::instanceLockPath(kProgram).c_str(), strerror(errno));
        break;
    case plat::INSTANCE_LOCK_HELD: break;
    }

    QApplication app(argc, argv);
    setUpApplication(app);
    QTranslator translator;
    loadQtTranslation(app, translator);

    // Destroyed in reverse order: the tray first (the server has been
    // joined by then), the server before the interface its session names.
    QtUi qtUi;
    std::unique_ptr<TiiServer> server = makeServer(o);
    server->session().setUi(chooseUi(&qtUi));
    CorvinaTray tray(*server, &qtUi, [&server] { corvina_releaseState(*server); });
    QObject::connect(&tray, &CorvinaTray::finished, &app, &QCoreApplication::quit, Qt::QueuedConnection);

    std::unique_ptr<QSocketNotifier> stopNotifier;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalFds) == 0) {
        stopNotifier = std::make_unique<QSocketNotifier>(g_signalFds[0], QSocketNotifier::Read);
        QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, &tray, [&tray] {
            char buf[16];
            while (read(g_signalFds[0], buf, sizeof buf) > 0) {
            }
            tray.exitProgram();
        });
        setStopHandlers(onStopSignalToGui);
    }

    tray.start();
    app.exec();
    setStopHandlers(SIG_IGN);
    return 0;
}

// --configure: the configuration dialog on its own, for desktops without
// a tray.
static int runConfigure(int &argc, char **argv) {
    if (!haveDisplay()) {
        fprintf(stderr, "%s: --configure needs a display; use --trust-status and --trust-repair instead\n",
                kProgram);
        return 2;
    }
    QApplication app(argc, argv);
    setUpApplication(app);
    QTranslator translator;
    loadQtTranslation(app, translator);
    CConfigDlg dlg;
    corvina_showTrustStatus(dlg);
    dlg.exec();
    return 0;
}

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            usage(stdout);
            return 0;
        }
        if (strcmp(arg, "--version") == 0) {
            printf("%s 4.0.0\n", kProgram);
            return 0;
        }
        if (strcmp(arg, "--trust-status") == 0) return TiiTrustStatusCommand(stdout);
        if (strcmp(arg, "--trust-repair") == 0) return TiiTrustRepairCommand(stdout);
        if (strcmp(arg, "--origins") == 0) return TiiSitesCommand(stdout);
        if (strcmp(arg, "--forget-origin") == 0) {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s: --forget-origin needs an origin (scheme://host[:port])\n", kProgram);
                return 2;
            }
            return TiiForgetSiteCommand(argv[i + 1], stdout, stderr);
        }
        if (strcmp(arg, "--http") == 0) {
            o.forcePlain = true;
            continue;
        }
        if (strcmp(arg, "--no-gui") == 0) {
            o.noGui = true;
            continue;
        }
        if (strcmp(arg, "--configure") == 0) {
            o.configure = true;
            continue;
        }
        const char *value = nullptr;
        if (strcmp(arg, "--port") == 0) {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s: --port needs a port number\n", kProgram);
                return 2;
            }
            value = argv[++i];
        } else if (strncmp(arg, "--port=", 7) == 0) {
            value = arg + 7;
        } else {
            fprintf(stderr, "%s: unknown option %s\n", kProgram, arg);
            usage(stderr);
            return 2;
        }
        o.port = parsePort(value);
        if (o.port < 0) {
            fprintf(stderr, "%s: invalid port \"%s\" (1-65535)\n", kProgram, value);
            return 2;
        }
    }
    if (o.configure) return runConfigure(argc, argv);

    zeb_acx_log_init(nullptr, -1);
    zeb_acx_log_info("InitInstance:%s,", kProgram);
    if (!o.noGui && haveDisplay()) return runDesktop(argc, argv, o);
    return runHeadless(o);
}
