// A user interface that answers from a file: for end-to-end tests and
// unattended use, where nobody sits at the desktop.
//
// The answers file holds one answer a line, taken in order, one for each
// question asked:
//   select N     choose certificate line N (0-based)
//   pin TEXT     enter TEXT as the PIN (the rest of the line, at most 63
//                bytes reach the token, as from the PIN dialog)
//   site always  allow the web site asking, now and later
//   site once    allow it for this request
//   site deny    refuse it
//   cancel       decline the question
// Blank lines and lines starting with "#" are skipped. A question without
// an answer left, or whose answer does not fit it (a "pin" for a
// certificate choice), is cancelled. The file is read again at every
// question, so answers may be appended while the program runs.
//
// Every question is appended to the transcript, the answers file's name
// followed by ".transcript", with what the user would have been shown:
//   chooseCertificate <count>
//     <line>             one per certificate line, as offered
//   enterPin <remainingTries>
//   locked               the key is locked (remainingTries 0)
//   chooseFile [<site>]  the site that asks, when a web site does
//   message <text>
//   askSite <what> <site>  what: "certificates", "files" or both joined by
//                          "+"; " (once only)" follows when "always" is not
//                          offered
//   answer <what>        "select N", "pin", "file PATH", "site always",
//                        "site once", "site deny", "cancel"
// The PIN itself is never written: the transcript says that one was given.
#pragma once
#include "zeb_acx_ui.h"

#include <string>

#define ZEB_ACX_UI_SCRIPT_ENV "SEALDESK_UI_SCRIPT"
#define ZEB_ACX_UI_TRANSCRIPT_SUFFIX ".transcript"

class zeb_acx_ui_script final : public zeb_acx_ui {
public:
    explicit zeb_acx_ui_script(std::string answersPath);
    const std::string &transcriptPath() const { return transcript_; }

protected:
    int askCertificate(const std::vector<std::string> &lines) override;
    int askPin(int remainingTries, char *pin) override;
    void tellLocked() override;
    int askFile(std::string &path, const std::string &site) override;
    void tell(const char *text) override;
    int askSiteConsent(const std::string &site, unsigned what, bool mayRemember) override;

private:
    // The next answer's line (wiped by the caller when it holds a PIN), or
    // empty when none is left.
    std::string nextAnswer();
    void record(const std::string &line);

    std::string answers_;
    std::string transcript_;
    size_t used_ = 0;  // answers taken so far
};

// The interface of the program without a desktop: answers from the file
// named by SEALDESK_UI_SCRIPT when that is set and not empty, else the one
// that cancels every question (zeb_acx_ui_none). Decided at the first call;
// the instance lives as long as the process.
zeb_acx_ui &zeb_acx_ui_headless(void);
