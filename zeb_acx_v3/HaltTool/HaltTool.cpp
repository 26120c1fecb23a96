// HaltTool: stops the running signing server, from a small dialog or, with
// --stop, from the command line without a window.
#include "HaltToolDlg.h"
#include "halt_proc.h"
#include "halt_text.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char kVersion[] = "1.0";

// Exit statuses of --stop (and of a bad command line).
enum {
    EXIT_STOPPED = 0,
    EXIT_NONE_RUNNING = 1,
    EXIT_USAGE = 2,
    EXIT_NOT_STOPPED = 3,
};

static void usage(FILE *out) {
    fprintf(out,
            "usage: HaltTool [--stop] [--help] [--version]\n"
            "\n"
            "Stops the running signing server. Without options it shows a dialog\n"
            "(\"停止服务\" stops the server, \"取消\" closes the dialog).\n"
            "\n"
            "  --stop      stop the server without a window and print the outcome\n"
            "  --help      show this text and exit\n"
            "  --version   show the version and exit\n"
            "\n"
            "The server is the first of your processes (lowest process id, never\n"
            "HaltTool itself) whose executable file name matches \"%s\":\n"
            "letter case counts, \"?\" stands for any one byte, \"*\" for any run of\n"
            "bytes. It gets SIGTERM, and SIGKILL if it has not ended %d seconds later.\n"
            "Only that one process is stopped.\n"
            "\n"
            "Exit status of --stop: 0 the server was stopped; 1 none was running;\n"
            "3 it could not be stopped (permission denied, still running after\n"
            "SIGKILL) or the process list could not be read. Exit status 2: a bad\n"
            "command line, or no display for the dialog.\n"
            "\n"
            "Messages are in simplified Chinese, traditional Chinese or English, by\n"
            "the first of LC_ALL, LC_MESSAGES and LANG that is set.\n"
            "\n"
            "Test aid: %s, when set and not empty, replaces the\n"
            "pattern, so that a test stops only its own uniquely named copy of the\n"
            "server and never one that someone else is running.\n",
            HALT_PATTERN_DEFAULT, HALT_TERM_WAIT_MS / 1000, HALT_PATTERN_ENV);
}

// --stop: the outcome on stdout when the server was stopped, else on stderr.
static int stopFromCommandLine() {
    int lang = halt_text_langFromEnv();
    halt_proc found;
    int rc = halt_proc_stopFirst(halt_proc_pattern(), &found);
    std::string message = halt_text_outcome(lang, rc, &found);
    if (rc == HALT_OK) {
        printf("%s (%s, pid %d)\n", message.c_str(), found.name.c_str(), static_cast<int>(found.pid));
        return EXIT_STOPPED;
    }
    fprintf(stderr, "%s\n", message.c_str());
    return rc == HALT_ERR_NOT_FOUND ? EXIT_NONE_RUNNING : EXIT_NOT_STOPPED;
}

// Qt ends the process when it finds no display; say what to do instead.
static bool haveDisplay() {
    for (const char *var : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char *v = getenv(var);
        if (v && *v) return true;
    }
    return false;
}

// The application object: the dialog program's set-up and its one dialog.
class CHaltToolApp : public QApplication {
public:
    CHaltToolApp(int &argc, char **argv) : QApplication(argc, argv) {
        setApplicationName(QStringLiteral("HaltTool"));
        setApplicationVersion(QString::fromLatin1(kVersion));
        setWindowIcon(haltToolIcon());
    }

    // Shows the main dialog until it closes; the program ends with it.
    int InitInstance() {
        CHaltToolDlg dlg(halt_text_langFromEnv());
        dlg.show();
        exec();
        return 0;
    }
};

int main(int argc, char **argv) {
    bool stop = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            usage(stdout);
            return 0;
        }
        if (strcmp(arg, "--version") == 0) {
            printf("HaltTool %s\n", kVersion);
            return 0;
        }
        if (strcmp(arg, "--stop") == 0) {
            stop = true;
            continue;
        }
        fprintf(stderr, "HaltTool: unknown option %s\n", arg);
        usage(stderr);
        return EXIT_USAGE;
    }
    if (stop) return stopFromCommandLine();

    if (!haveDisplay()) {
        fprintf(stderr, "HaltTool: no display for the dialog; use HaltTool --stop\n");
        return EXIT_USAGE;
    }
    // The dialog never passes command-line arguments on to Qt: they were
    // all handled above.
    int qtArgc = 1;
    CHaltToolApp app(qtArgc, argv);
    return app.InitInstance();
}
