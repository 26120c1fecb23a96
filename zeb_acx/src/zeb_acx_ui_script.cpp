/*
 * Answers the interface's questions from a text file instead of dialogs, and appends each question
 * and its outcome to a transcript. Each ask method records what would be shown and takes the next
 * answer through nextAnswer. It accepts that answer only when it has the question's form, then
 * records the answer or a cancel. used_ counts the answers consumed, and the file is reread from
 * its start at each question. zeb_acx_ui_headless chooses this interface or the cancelling one
 * once per process.
 */
#include "zeb_acx_ui_script.h"

#include "zeb_acx_log.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

// answers_ is declared before transcript_, so it is already filled when the transcript path is
// built from it; e.g. "run.ans" gives "run.ans.transcript".
zeb_acx_ui_script::zeb_acx_ui_script(std::string answersPath)
    : answers_(std::move(answersPath)), transcript_(answers_ + ZEB_ACX_UI_TRANSCRIPT_SUFFIX) {}

namespace {

// Wipes a string that held a PIN before its memory goes back.
void wipe(std::string &s) {
    // clear alone leaves the bytes in the old buffer; cleansing first overwrites them.
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

bool startsWith(const std::string &s, const char *word) {
    size_t n = strlen(word);
    // The word must be followed by a space or the end, so "selected" does not match "select",
    // while "select" and "select 2" do.
    return s.compare(0, n, word) == 0 && (s.size() == n || s[n] == ' ');
}

}  // namespace

std::string zeb_acx_ui_script::nextAnswer() {
    std::ifstream in(answers_, std::ios::binary);
    std::string line, answer;
    size_t seen = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') {
            wipe(line);
            continue;
        }
        // seen counts the answer lines read so far. With used_ 1 and the lines "# note", "select
        // 0", "pin 1234", the pin line (seen 1) is taken and used_ becomes 2. When too few lines
        // remain, used_ is unchanged, so an answer appended later is still found.
        if (seen++ == used_) {
            answer.swap(line);
            used_++;
            break;
        }
        wipe(line);  // an earlier answer may have been a PIN
    }
    wipe(line);
    return answer;
}

void zeb_acx_ui_script::record(const std::string &line) {
    FILE *f = fopen(transcript_.c_str(), "a");
    if (!f) {
        zeb_acx_log_error("cannot write the dialog transcript %s", transcript_.c_str());
        return;
    }
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

int zeb_acx_ui_script::askCertificate(const std::vector<std::string> &lines) {
    record("chooseCertificate " + std::to_string(lines.size()));
    for (const std::string &l : lines) record("  " + l);
    std::string a = nextAnswer();
    if (startsWith(a, "select")) {
        const char *digits = a.c_str() + 6;
        while (*digits == ' ') digits++;
        char *end = nullptr;
        long v = strtol(digits, &end, 10);
        // A bare "select" or "select 2x" fails the end checks; with three lines only 0 to 2 are
        // accepted.
        if (end != digits && *end == '\0' && v >= 0 && static_cast<size_t>(v) < lines.size()) {
            record("answer select " + std::to_string(v));
            return static_cast<int>(v);
        }
    }
    record("answer cancel");
    return ZEB_ACX_UI_CANCELLED;
}

int zeb_acx_ui_script::askPin(int remainingTries, char *pin) {
    record("enterPin " + std::to_string(remainingTries));
    std::string a = nextAnswer();
    int rc = ZEB_ACX_UI_CANCELLED;
    // Needs a space and at least one byte after "pin": "pin 1234" copies 4 bytes and returns 4,
    // while "pin" or "pin " cancels.
    if (startsWith(a, "pin") && a.size() > 4) {
        // As the dialog does: at most 63 bytes of what was typed.
        size_t n = a.size() - 4;
        if (n > ZEB_ACX_UI_PIN_SIZE - 1) n = ZEB_ACX_UI_PIN_SIZE - 1;
        memcpy(pin, a.data() + 4, n);
        pin[n] = '\0';
        rc = static_cast<int>(n);
    }
    wipe(a);
    record(rc > 0 ? "answer pin" : "answer cancel");
    return rc;
}

void zeb_acx_ui_script::tellLocked() {
    record("enterPin 0");
    record("locked");
}

int zeb_acx_ui_script::askFile(std::string &path, const std::string &site) {
    record(site.empty() ? std::string("chooseFile") : "chooseFile " + site);
    std::string a = nextAnswer();
    if (startsWith(a, "file") && a.size() > 5) {
        path = a.substr(5);
        record("answer file " + path);
        return 0;
    }
    record("answer cancel");
    return ZEB_ACX_UI_CANCELLED;
}

void zeb_acx_ui_script::tell(const char *text) { record(std::string("message ") + text); }

int zeb_acx_ui_script::askSiteConsent(const std::string &site, unsigned what, bool mayRemember) {
    record("askSite " + zeb_acx_ui_siteWhatText(what) + " " + site + (mayRemember ? "" : " (once only)"));
    static const struct {
        const char *answer;
        int value;
    } kAnswers[] = {{"site always", ZEB_ACX_UI_SITE_ALWAYS},
                    {"site once", ZEB_ACX_UI_SITE_ONCE},
                    {"site deny", ZEB_ACX_UI_SITE_DENY}};
    std::string a = nextAnswer();
    for (const auto &known : kAnswers) {
        if (a != known.answer) continue;
        record(std::string("answer ") + known.answer);
        return known.value;
    }
    record("answer cancel");
    return ZEB_ACX_UI_CANCELLED;
}

zeb_acx_ui &zeb_acx_ui_headless(void) {
    static zeb_acx_ui *chosen = [] {
        const char *script = getenv(ZEB_ACX_UI_SCRIPT_ENV);
        if (!script || !*script) return &zeb_acx_ui_none();
        static zeb_acx_ui_script scripted(script);
        zeb_acx_log_info("dialogs answered from %s", script);
        return static_cast<zeb_acx_ui *>(&scripted);
    }();
    return *chosen;
}
