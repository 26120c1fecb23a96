#include "zebctl_trust.h"

#include "zebctl_nssdb.h"
#include "topl_servercred.h"

#include "tcore_base64.h"
#include "tcore_mem.h"

#include "plat_certstore.h"
#include "plat_lasterror.h"
#include "plat_paths.h"
#include "plat_registry.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kPrefLine[] = TII_FIREFOX_PREF_LINE;
static_assert(sizeof kPrefLine - 1 == 53, "Firefox compares the line exactly");

const char kMachineRootKey[] = "SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates";

// The credential's text files are a few kilobytes; anything much larger
// is not one of them.
constexpr size_t kMaxCredentialFile = 64 * 1024;
// Largest chain certificate taken from the chain text.
constexpr int kMaxCertDer = 4096;
// prefs.js is read in pieces of at most this many bytes, each compared
// with the preference line on its own.
constexpr int kPrefsLineMax = 1023;

// Chromium-family browsers whose profile folder under the configuration
// folder shows that they are used here; they all read the same database
// (chromiumDatabase).
const char *const kChromiumConfigDirs[] = {
    "chromium", "google-chrome", "google-chrome-beta", "google-chrome-unstable",
    "microsoft-edge", "BraveSoftware/Brave-Browser", "vivaldi",
};

using Der = std::vector<uint8_t>;

bool isDir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string credentialPath(const char *name) {
    std::string user = plat::userDir();
    if (user.empty()) return std::string();
    return user + "/" TOPL_SERVERCRED_FOLDER "/" + name;
}

// Opens a regular file without following it into a FIFO or device: a file
// name in a folder others may shape must not block or surprise the reader.
// -1 with errno set otherwise.
int openRegular(const std::string &path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// The whole of a small regular file; false when it is missing, unreadable
// or larger than `limit`.
bool readSmallFile(const std::string &path, size_t limit, std::string *out) {
    out->clear();
    if (path.empty()) return false;
    int fd = openRegular(path, O_RDONLY);
    if (fd < 0) return false;
    char buf[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        out->append(buf, static_cast<size_t>(n));
        if (out->size() > limit) {
            ok = false;
            break;
        }
    }
    close(fd);
    return ok;
}

bool isHexThumbprint(const std::string &s) {
    return s.size() == 40 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// The thumbprints of the chain identity; false when the file cannot be
// read or holds anything but 40-digit hex thumbprints joined by ":".
bool readIdentity(std::vector<std::string> *thumbprints) {
    thumbprints->clear();
    std::string text;
    if (!readSmallFile(credentialPath(TOPL_SERVERCRED_IDENTITY), kMaxCredentialFile, &text)) return false;
    while (!text.empty() && strchr(" \t\r\n", text.back())) text.pop_back();  // an editor's final line feed
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(':', start);
        if (end == std::string::npos) end = text.size();
        std::string t = text.substr(start, end - start);
        if (!isHexThumbprint(t)) return false;
        thumbprints->push_back(t);
        start = end + 1;
    }
    return !thumbprints->empty();
}

// Certificate `index` of the chain text, decoded. False when the element
// is missing or empty, is not base64, or decodes to nothing or more than
// kMaxCertDer bytes.
bool chainElement(const std::string &text, int index, Der *der) {
    char name[32];
    snprintf(name, sizeof name, "certChain%d", index);
    char *b64 = nullptr;
    int len = TiiXmlGetText(text.c_str(), name, &b64);
    bool ok = len > 0;
    if (ok) {
        der->assign(static_cast<size_t>(len) / 4 * 3 + 1, 0);
        int got = tcore_base64_decode(der->data(), b64, len, static_cast<int>(der->size()));
        ok = got > 0 && got <= kMaxCertDer;
        if (ok) der->resize(static_cast<size_t>(got));
    }
    free(b64);
    return ok;
}

// Every certificate of the root chain file; false when the file cannot be
// read or any part of it is unusable.
bool readChain(std::vector<Der> *certs) {
    certs->clear();
    std::string text;
    if (!readSmallFile(credentialPath(TOPL_SERVERCRED_CHAIN), kMaxCredentialFile, &text)) return false;
    int count = TiiXmlGetInt(text.c_str(), "certChainCount");
    if (count < 1) return false;
    for (int i = 0; i < count; i++) {
        Der der;
        if (!chainElement(text, i, &der)) return false;
        certs->push_back(std::move(der));
    }
    return true;
}

// ---- browsers ------------------------------------------------------------

std::string homeDir() {
    const char *h = getenv("HOME");
    return h && *h ? std::string(h) : std::string();
}

// Folders of the Flatpak packages, each the package's own home.
const char kFlatpakChromium[] = "/.var/app/org.chromium.Chromium";
const char kFlatpakFirefox[] = "/.var/app/org.mozilla.firefox";

std::vector<std::string> firefoxRoots(const std::string &home) {
    return {home + "/.mozilla/firefox", home + "/snap/firefox/common/.mozilla/firefox",
            home + kFlatpakFirefox + "/.mozilla/firefox"};
}

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share, as the XDG base directory rules say.
std::string dataHome(const std::string &home) {
    const char *xdg = getenv("XDG_DATA_HOME");
    return xdg && xdg[0] == '/' ? std::string(xdg) : home + "/.local/share";
}

// The database a Chromium reads: the legacy <home>/.pki/nssdb while that
// folder exists, even empty (Chromium then reads it alone), else the
// current <data>/pki/nssdb. Creating the legacy folder beside a current
// database would hide the user's own roots and client certificates from
// Chromium, so the repair only ever creates the current one.
std::string chromiumDatabase(const std::string &home, const std::string &data) {
    std::string legacy = home + "/.pki/nssdb";
    return isDir(legacy) ? legacy : data + "/pki/nssdb";
}

bool chromiumPresent(const std::string &home) {
    if (isDir(home + "/.pki/nssdb") || isDir(dataHome(home) + "/pki/nssdb")) return true;
    if (isDir(home + "/snap/chromium") || isDir(home + kFlatpakChromium)) return true;
    const char *xdg = getenv("XDG_CONFIG_HOME");
    std::string config = xdg && *xdg ? std::string(xdg) : home + "/.config";
    for (const char *d : kChromiumConfigDirs)
        if (isDir(config + "/" + d)) return true;
    return false;
}

// One NSS database folder and whose it is, for the report.
struct Database {
    std::string what;  // "Chromium", "snap Chromium", "Firefox profile", ...
    std::string dir;
};

// The NSS databases of Chromium-family browsers: the one of the user's
// home, created when missing, and those of the snap and Flatpak Chromium,
// each in the package's own home. A snap sets XDG_DATA_HOME to
// <its home>/.local/share; a Flatpak to <its folder>/data, and keeps
// ~/.pki in <its folder>/.pki.
std::vector<Database> chromiumDatabases(const std::string &home) {
    std::vector<Database> dbs{{"Chromium", chromiumDatabase(home, dataHome(home))}};
    std::string snap = home + "/snap/chromium/current";
    if (isDir(snap)) dbs.push_back({"snap Chromium", chromiumDatabase(snap, snap + "/.local/share")});
    std::string flatpak = home + kFlatpakChromium;
    if (isDir(flatpak)) dbs.push_back({"Flatpak Chromium", chromiumDatabase(flatpak, flatpak + "/data")});
    return dbs;
}

// Subfolders directly inside `root`, in case-insensitive name order (ties
// in byte order), "." and ".." left out. 0, or the errno of opening it.
int listFolders(const std::string &root, std::vector<std::string> *names) {
    names->clear();
    DIR *d = opendir(root.c_str());
    if (!d) return errno ? errno : EIO;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        if (isDir(root + "/" + n)) names->push_back(n);
    }
    closedir(d);
    std::sort(names->begin(), names->end(), [](const std::string &a, const std::string &b) {
        int c = strcasecmp(a.c_str(), b.c_str());
        return c != 0 ? c < 0 : a < b;
    });
    return 0;
}

struct FirefoxRoot {
    std::string path;
    int error = 0;                      // errno when it exists but cannot be read
    std::vector<std::string> profiles;  // full paths, in name order
};

// The Firefox folders that exist, with their profile folders.
std::vector<FirefoxRoot> findFirefox(const std::string &home) {
    std::vector<FirefoxRoot> found;
    for (const auto &path : firefoxRoots(home)) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            if (errno == EACCES) found.push_back({path, EACCES, {}});
            continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        FirefoxRoot r{path, 0, {}};
        std::vector<std::string> names;
        r.error = listFolders(path, &names);
        for (const auto &n : names) r.profiles.push_back(path + "/" + n);
        found.push_back(std::move(r));
    }
    return found;
}

bool fileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A profile folder whose certificate database is the user's: Firefox has
// run in it (prefs.js) or made its database (cert9.db). Other folders
// beside the profiles ("Crash Reports", "Pending Pings") are left alone.
bool hasProfileFiles(const std::string &profile) {
    return fileExists(profile + "/prefs.js") || fileExists(profile + "/cert9.db");
}

// The preference in one profile's prefs.js: 0 present, -4001 missing,
// -4002 it cannot be read, -4003 there is none.
int profileCheck(const std::string &profile) {
    std::string prefs = profile + "/prefs.js";
    struct stat st;
    if (stat(prefs.c_str(), &st) != 0) return errno == EACCES ? TII_BROWSERS_DENIED : TII_BROWSERS_NOT_FOUND;
    int fd = openRegular(prefs, O_RDONLY);
    if (fd < 0) return TII_BROWSERS_DENIED;
    FILE *f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return TII_BROWSERS_DENIED;
    }
    int result = TII_BROWSERS_MISSING;
    char line[kPrefsLineMax + 1];
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        // One line ending goes; a Windows-edited file's CR LF counts as one.
        if (n > 0 && line[n - 1] == '\n') {
            line[--n] = '\0';
            if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
        }
        if (strcmp(line, kPrefLine) == 0) {
            result = TII_BROWSERS_OK;
            break;
        }
    }
    fclose(f);
    return result;
}

// Firefox keeps a "lock" symbolic link to "<host>:+<pid>" in a profile it
// has open. True when that process is alive.
bool firefoxRunning(const std::string &profile) {
    char target[256];
    ssize_t n = readlink((profile + "/lock").c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const char *plus = strrchr(target, '+');
    if (!plus || !plus[1]) return false;
    char *end = nullptr;
    long pid = strtol(plus + 1, &end, 10);
    if (*end || pid <= 0 || pid > INT_MAX) return false;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Appends the preference line to one profile's prefs.js: -4003 appended or
// no prefs.js, -4002 it cannot be written.
int profileAppend(const std::string &profile, std::string *why) {
    std::string prefs = profile + "/prefs.js";
    if (!fileExists(prefs)) return TII_BROWSERS_NOT_FOUND;
    int fd = openRegular(prefs, O_WRONLY | O_APPEND);
    if (fd < 0) {
        *why = strerror(errno);
        return TII_BROWSERS_DENIED;
    }
    std::string text = std::string("\n") + kPrefLine + "\n";
    const char *p = text.data();
    size_t left = text.size();
    bool ok = true;
    while (left > 0) {
        ssize_t w = write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    if (!ok) *why = strerror(errno);
    if (close(fd) != 0 && ok) {
        ok = false;
        *why = strerror(errno);
    }
    return ok ? TII_BROWSERS_NOT_FOUND : TII_BROWSERS_DENIED;
}

void note(std::vector<std::string> *report, const std::string &line) {
    if (report) report->push_back(line);
}

// What both functions of row 2 look at.
struct Browsers {
    std::string home;
    std::vector<FirefoxRoot> firefox;
    bool chromium = false;
    std::vector<Database> databases;
};

// False (with the reason noted) when there is nothing to look at.
bool findBrowsers(Browsers *b, std::vector<std::string> *report) {
    b->home = homeDir();
    if (b->home.empty()) {
        note(report, "HOME is not set: no browser to look at");
        return false;
    }
    b->firefox = findFirefox(b->home);
    b->chromium = chromiumPresent(b->home);
    if (b->firefox.empty() && !b->chromium) {
        note(report,
             "neither Firefox (~/.mozilla/firefox) nor Chromium (~/.local/share/pki/nssdb, ~/.pki/nssdb, "
             "~/.config/chromium) found");
        return false;
    }
    // The shared database also serves a Chromium installed later, and the
    // other programs that read it; it is made when missing.
    b->databases = chromiumDatabases(b->home);
    for (const auto &r : b->firefox)
        for (const auto &p : r.profiles)
            if (hasProfileFiles(p)) b->databases.push_back({"Firefox profile", p});
    return true;
}

// Root owning a HOME that is someone else's (sudo without -H): files made
// there would belong to root and lock the user out of them.
bool homeOfAnotherUser(const std::string &home) {
    if (geteuid() != 0) return false;
    struct stat st;
    return stat(home.c_str(), &st) == 0 && st.st_uid != 0;
}

}  // namespace

// ---- tags ----------------------------------------------------------------

int TiiXmlGetText(const char *text, const char *name, char **out) {
    if (out) *out = nullptr;
    if (!text || !name || !out) return -1;
    std::string open = std::string("<") + name + ">";
    std::string close = std::string("</") + name + ">";
    const char *o = strstr(text, open.c_str());
    const char *c = strstr(text, close.c_str());
    if (!o || !c) return -1;
    const char *start = o + open.size();
    if (start >= c) return -1;  // the content must start before the closing tag: empty is none
    size_t len = static_cast<size_t>(c - start);
    if (len > INT_MAX) return -1;
    *out = tcore_memdup(start, len);
    return static_cast<int>(len);
}

int TiiXmlGetInt(const char *text, const char *name) {
    char *content = nullptr;
    if (TiiXmlGetText(text, name, &content) < 0) return -1;
    errno = 0;
    long long v = strtoll(content, nullptr, 10);  // atoi's reading, without its overflow
    free(content);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// ---- row 1 ---------------------------------------------------------------

int TiiRootChainCheck(void) {
    std::vector<std::string> thumbprints;
    if (!readIdentity(&thumbprints)) return TII_CHAIN_MISSING;
    std::string registry = plat::reg::rootDir(plat::reg::LocalMachine);
    for (const auto &t : thumbprints) {
        char key[sizeof kMachineRootKey + 48];
        snprintf(key, sizeof key, "%s\\%s", kMachineRootKey, t.c_str());
        errno = 0;
        if (plat::reg::keyExists(plat::reg::LocalMachine, key)) continue;
        bool denied = errno == EACCES || errno == EPERM ||
                      (isDir(registry) && access(registry.c_str(), R_OK | X_OK) != 0);
        return denied ? TII_CHAIN_DENIED : TII_CHAIN_MISSING;
    }
    return TII_CHAIN_OK;
}

int TiiRootChainInstall(void) {
    std::string text;
    if (!readSmallFile(credentialPath(TOPL_SERVERCRED_CHAIN), kMaxCredentialFile, &text)) return TII_CHAIN_MISSING;
    int count = TiiXmlGetInt(text.c_str(), "certChainCount");
    if (count < 1) return TII_CHAIN_MISSING;
    plat::cert::Store *store = plat::cert::openSystemStore(plat::cert::LocalMachine, "root", 0);
    if (!store) return TII_CHAIN_DENIED;
    int result = TII_CHAIN_OK;
    for (int i = 0; i < count; i++) {
        Der der;
        if (!chainElement(text, i, &der)) {
            result = TII_CHAIN_MISSING;
            break;
        }
        if (!plat::cert::addEncoded(store, der.data(), der.size(), plat::cert::ADD_USE_EXISTING, nullptr)) {
            result = plat::lastError() == plat::PLAT_ERROR_ACCESS_DENIED ? TII_CHAIN_DENIED : TII_CHAIN_MISSING;
            break;
        }
    }
    plat::cert::closeStore(store);
    return result;
}

// ---- row 2 ---------------------------------------------------------------

int TiiFileConfigCheckReport(std::vector<std::string> *report) {
    Browsers b;
    if (!findBrowsers(&b, report)) return TII_BROWSERS_NOT_FOUND;
    bool repairable = false;
    bool denied = false;

    // The preference: the first profile with a prefs.js speaks for all.
    bool decided = false;
    for (const auto &r : b.firefox) {
        if (r.error) {
            note(report, "Firefox folder " + r.path + ": cannot be read (" + strerror(r.error) + ")");
            denied = denied || r.error == EACCES || r.error == EPERM;
            continue;
        }
        for (const auto &p : r.profiles) {
            if (decided) break;
            int s = profileCheck(p);
            if (s == TII_BROWSERS_NOT_FOUND) continue;  // no prefs.js: not a profile in use
            decided = true;
            if (s == TII_BROWSERS_OK) {
                note(report, "Firefox profile " + p + ": preference present");
            } else if (s == TII_BROWSERS_DENIED) {
                note(report, "Firefox profile " + p + ": prefs.js cannot be read");
                denied = true;
            } else if (access((p + "/prefs.js").c_str(), W_OK) != 0) {
                note(report, "Firefox profile " + p + ": preference missing; prefs.js cannot be written");
                denied = true;
            } else {
                note(report, "Firefox profile " + p + ": preference missing");
                repairable = true;
            }
        }
    }

    std::vector<Der> chain;
    if (!readChain(&chain)) {
        note(report, "no usable root chain in " + credentialPath(TOPL_SERVERCRED_CHAIN) +
                         ": the certificate databases cannot be checked");
        return TII_BROWSERS_MISSING;
    }
    for (const auto &db : b.databases) {
        std::string why;
        int s = TiiNssDbCheck(db.dir, chain, &why);
        std::string name = db.what + " certificate database " + db.dir;
        if (s == TII_NSS_TRUSTED) {
            note(report, name + ": root trusted");
        } else {
            note(report, name + ": " + why);
            (s == TII_NSS_READONLY ? denied : repairable) = true;
        }
    }
    if (repairable) return TII_BROWSERS_MISSING;
    return denied ? TII_BROWSERS_DENIED : TII_BROWSERS_OK;
}

int TiiFileConfigRepairReport(std::vector<std::string> *report) {
    Browsers b;
    if (!findBrowsers(&b, report)) return TII_BROWSERS_NOT_FOUND;
    if (homeOfAnotherUser(b.home)) {
        note(report, "running as root for " + b.home +
                         ", which belongs to another user: nothing changed (run the repair as that user)");
        return TII_BROWSERS_DENIED;
    }
    int result = TII_BROWSERS_NOT_FOUND;

    for (const auto &r : b.firefox) {
        if (r.error) {
            note(report, "Firefox folder " + r.path + ": cannot be read (" + strerror(r.error) + ")");
            result = TII_BROWSERS_DENIED;
            continue;
        }
        for (const auto &p : r.profiles) {
            std::string why;
            int s = profileAppend(p, &why);
            if (s == TII_BROWSERS_DENIED) {
                note(report, "Firefox profile " + p + ": prefs.js cannot be written (" + why + ")");
                result = TII_BROWSERS_DENIED;
            } else if (fileExists(p + "/prefs.js")) {
                note(report, "Firefox profile " + p + ": preference line appended to prefs.js");
                if (firefoxRunning(p))
                    note(report, "Firefox profile " + p +
                                     ": Firefox is running with it and rewrites prefs.js when it quits; "
                                     "quit Firefox and repair again to keep the preference");
            }
        }
    }

    std::vector<Der> chain;
    if (!readChain(&chain)) {
        note(report, "no usable root chain in " + credentialPath(TOPL_SERVERCRED_CHAIN) +
                         ": nothing added to the certificate databases (start the server once to make it)");
        return result;
    }
    for (const auto &db : b.databases) {
        std::string why;
        std::string name = db.what + " certificate database " + db.dir;
        if (TiiNssDbCheck(db.dir, chain, nullptr) == TII_NSS_TRUSTED) {
            note(report, name + ": root already trusted");
        } else if (TiiNssDbInstall(db.dir, chain, &why) == 0) {
            note(report, name + ": root added, trusted for TLS servers");
        } else {
            note(report, name + ": " + why);
            result = TII_BROWSERS_DENIED;
        }
    }
    return result;
}

int TiiFileConfigCheck(void) { return TiiFileConfigCheckReport(nullptr); }

int TiiFileConfigRepair(void) { return TiiFileConfigRepairReport(nullptr); }

// ---- command line ----------------------------------------------------------

namespace {

const char *chainWords(int status) {
    switch (status) {
    case TII_CHAIN_OK: return "trusted (every certificate of the root chain is in the machine root store)";
    case TII_CHAIN_DENIED: return "unknown: access denied to the machine root store";
    default: return "NOT trusted: a certificate of the root chain is missing from the machine root store";
    }
}

const char *browserWords(int status) {
    switch (status) {
    case TII_BROWSERS_OK: return "trusted";
    case TII_BROWSERS_MISSING: return "NOT trusted: something is missing (see below)";
    case TII_BROWSERS_DENIED: return "NOT trusted, and a file cannot be read or written (permission denied)";
    default: return "no Firefox or Chromium found";
    }
}

int exitCode(int chain, int browsers) {
    if (chain == TII_CHAIN_DENIED) return TII_TRUST_EXIT_ERROR;
    if (chain != TII_CHAIN_OK) return TII_TRUST_EXIT_MISSING;
    if (browsers == TII_BROWSERS_OK || browsers == TII_BROWSERS_NOT_FOUND) return TII_TRUST_EXIT_TRUSTED;
    return TII_TRUST_EXIT_MISSING;
}

// False (with a message) when there is no credential whose root could be
// trusted: nothing can be checked or repaired then.
bool credentialPresent(FILE *out) {
    std::string chain = credentialPath(TOPL_SERVERCRED_CHAIN);
    std::string id = credentialPath(TOPL_SERVERCRED_IDENTITY);
    std::string text;
    std::vector<std::string> thumbprints;
    if (readSmallFile(chain, kMaxCredentialFile, &text) && readIdentity(&thumbprints)) return true;
    fprintf(out,
            "No server credential to trust: %s and %s are missing or unreadable.\n"
            "Start sealdesk_corvina once; it makes the credential.\n",
            chain.empty() ? "root-chain.txt" : chain.c_str(), id.empty() ? "root-chain.id" : id.c_str());
    return false;
}

void printStatus(FILE *out, int chain, int browsers, const std::vector<std::string> &report) {
    fprintf(out, "Root chain (machine root store, %s): %s\n",
            plat::reg::rootDir(plat::reg::LocalMachine).c_str(), chainWords(chain));
    fprintf(out, "Browsers (Firefox preference, NSS certificate databases): %s\n", browserWords(browsers));
    for (const auto &line : report) fprintf(out, "  %s\n", line.c_str());
}

}  // namespace

int TiiTrustStatusCommand(FILE *out) {
    if (!credentialPresent(out)) return TII_TRUST_EXIT_ERROR;
    int chain = TiiRootChainCheck();
    std::vector<std::string> report;
    int browsers = TiiFileConfigCheckReport(&report);
    printStatus(out, chain, browsers, report);
    int code = exitCode(chain, browsers);
    if (code == TII_TRUST_EXIT_MISSING) fprintf(out, "Run sealdesk_corvina --trust-repair to repair.\n");
    return code;
}

int TiiTrustRepairCommand(FILE *out) {
    if (!credentialPresent(out)) return TII_TRUST_EXIT_ERROR;
    int before = TiiRootChainCheck();
    if (before == TII_CHAIN_OK) {
        fprintf(out, "Root chain: already in the machine root store\n");
    } else {
        int rc = TiiRootChainInstall();
        if (rc == TII_CHAIN_OK)
            fprintf(out, "Root chain: added to the machine root store\n");
        else if (rc == TII_CHAIN_DENIED)
            fprintf(out, "Root chain: FORBIDDEN: no write access to the machine root store in %s "
                         "(an administrator can repair it)\n",
                    plat::reg::rootDir(plat::reg::LocalMachine).c_str());
        else
            fprintf(out, "Root chain: Certificate Format Error in %s\n",
                    credentialPath(TOPL_SERVERCRED_CHAIN).c_str());
    }
    std::vector<std::string> done;
    int repaired = TiiFileConfigRepairReport(&done);
    fprintf(out, "Browsers:%s\n", repaired == TII_BROWSERS_DENIED ? " FORBIDDEN for some files" : "");
    for (const auto &line : done) fprintf(out, "  %s\n", line.c_str());

    fprintf(out, "Now:\n");
    int chain = TiiRootChainCheck();
    std::vector<std::string> report;
    int browsers = TiiFileConfigCheckReport(&report);
    printStatus(out, chain, browsers, report);
    return exitCode(chain, browsers);
}
