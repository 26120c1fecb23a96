// sealdesk_corvina: the signing server. Until the desktop shell exists it
// runs the server in the foreground, without a user interface: HTTPS with
// the user's server credential, or plain HTTP (TiiChooseTransport).
#include "zeb_acx_log.h"
#include "zeb_acx_ui_script.h"
#include "zebctl_https.h"
#include "zebctl_server.h"
#include "zebctl_trust.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static const char kProgram[] = "sealdesk_corvina";

static void usage(FILE *out) {
    fprintf(out,
            "usage: %s [--port N] [--http] [--help] [--version]\n"
            "\n"
            "Local signing service: answers API calls POSTed by web pages over HTTPS\n"
            "(plain HTTP when no server credential can be used).\n"
            "\n"
            "  --port N    listen on port N only (default: 8000, or 8001 when 8000 is taken)\n"
            "  --http      serve plain HTTP even when the server credential can be used\n"
            "  --trust-status  show whether the machine and the browsers trust the server's root\n"
            "  --trust-repair  make them trust it; exit code 0 trusted, 1 not (yet), 2 error\n"
            "  --help      show this text and exit\n"
            "  --version   show the version and exit\n"
            "\n"
            "Listens on 127.0.0.1 unless HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN_II\\Server\n"
            "\"ListenAddress\" names another IPv4 address. SEALDESK_HOME, when set, holds\n"
            "the registry and all other state; the server credential is in <user>/tls/,\n"
            "whose root-ca.pem browsers must trust (--trust-repair).\n",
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

int main(int argc, char **argv) {
    int port = 0;
    bool forcePlain = false;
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
        if (strcmp(arg, "--http") == 0) {
            forcePlain = true;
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
        port = parsePort(value);
        if (port < 0) {
            fprintf(stderr, "%s: invalid port \"%s\" (1-65535)\n", kProgram, value);
            return 2;
        }
    }

    static_assert(std::atomic<TiiServer *>::is_always_lock_free, "the handler reads it from a signal");
    zeb_acx_log_init(nullptr, -1);
    zeb_acx_log_info("InitInstance:%s,", kProgram);

    std::string why;
    TiiServer server(TiiChooseTransport(forcePlain, &why));
    if (!why.empty()) fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    server.setPort(port);
    g_server.store(&server);
    setStopHandlers(onStopSignal);

    // Nobody sits at a headless server: questions to the user are cancelled,
    // or answered from the file SEALDESK_UI_SCRIPT names.
    server.session().setUi(zeb_acx_ui_headless());
    server.start();
    TiiServerOutcome outcome = server.join();
    // From here on a signal has nobody to stop; a second Ctrl-C while the
    // server is being released must not cut that short.
    setStopHandlers(SIG_IGN);
    g_server.store(nullptr);
    if (outcome.end == TiiServerEnd::StartFailed) fprintf(stderr, "%s\n", outcome.message);
    // A start-up failure is reported, not a failing exit: 0 either way.
    return 0;
}
