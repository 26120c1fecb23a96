// The user interface as the signing engine and the API methods see it: the
// questions they may put to the user while a request is served.
//
// The engine owns this interface; whoever runs the program provides an
// implementation (the desktop's dialogs, a script for tests, or none) and
// hands it to the request service, which passes it down. Nothing here knows
// how the questions are shown.
//
// Callers use the public functions. They check what an implementation
// answers, so a caller can rely on the contracts below whatever stands
// behind them; implementations override the protected ask... and tell
// functions.
//
// Threads: the questions are asked on the thread that serves the request
// and block until the user has answered. An implementation whose windows
// live on another thread (the desktop's GUI thread) hands the question over
// and waits for the answer.
//
// Results: an index, a length or 0 on success; ZEB_ACX_UI_CANCELLED when the
// user declined (Cancel, Esc, the close box) or nobody can be asked.
#pragma once
#include "zeb_acx_errors.h"

#include <string>
#include <vector>

// The user declined, or there is no user to ask. The value the request
// service answers for a cancelled certificate choice, so that path passes it
// up unchanged; other callers answer their own code (a cancelled file
// choice is -1056 to pages).
#define ZEB_ACX_UI_CANCELLED ZEB_ACX_ERR_CANCELLED

// Size of the PIN buffer: a PIN is 1 to 63 bytes of text and its NUL.
#define ZEB_ACX_UI_PIN_SIZE 64

// enterPin's count for the first question (no PIN was tried yet).
#define ZEB_ACX_UI_FIRST_TRY (-1)

// What a web site asks to do (askSite's `what`, bits that may combine).
#define ZEB_ACX_UI_SITE_CERTS 1u  // use the user's certificates: choose one, sign with it
#define ZEB_ACX_UI_SITE_FILES 2u  // read a file it names by its path on this computer

// ZEB_ACX_UI_SITE_* bits in words: "certificates", "files",
// "certificates+files"; "" for none. For transcripts, logs and listings.
std::string zeb_acx_ui_siteWhatText(unsigned what);

// askSite's answers.
#define ZEB_ACX_UI_SITE_DENY 0    // refused (the caller keeps refusing while it runs)
#define ZEB_ACX_UI_SITE_ONCE 1    // allowed for this request only
#define ZEB_ACX_UI_SITE_ALWAYS 2  // allowed now and from now on

class zeb_acx_ui {
public:
    virtual ~zeb_acx_ui() = default;

    // Offers one line per certificate, in order (for example
    // "0:RSA:Alice:Test CA"). Returns the chosen line's index (0 to
    // lines.size() - 1); ZEB_ACX_UI_CANCELLED when the user declined or the
    // list is empty.
    int chooseCertificate(const std::vector<std::string> &lines);

    // Asks for the PIN of a key on a token. remainingTries:
    //   ZEB_ACX_UI_FIRST_TRY (-1)  first question;
    //   n > 0                      the last PIN was wrong, n tries are left;
    //   0                          the key is locked: the user is told so and
    //                              no PIN is taken (always cancelled).
    // The PIN goes to the caller's buffer as NUL-terminated text. The caller
    // owns the buffer and wipes it (OPENSSL_cleanse) as soon as the PIN has
    // been used; on cancel it is all zeros already. Returns the PIN's
    // length (1 to 63); ZEB_ACX_UI_CANCELLED.
    int enterPin(int remainingTries, char (&pin)[ZEB_ACX_UI_PIN_SIZE]);

    // Lets the user pick an existing file. The chosen path (UTF-8, "/"
    // separated) replaces path. `site` names who asks (the web site's
    // origin as the user should read it, escaped by the caller; empty for a
    // program of this machine): the dialog shows it. Returns 0;
    // ZEB_ACX_UI_CANCELLED (path is left empty).
    int chooseFile(std::string &path, const std::string &site = std::string());

    // Tells the user about an error (one short text). Nothing is returned:
    // the caller goes on either way. A null text is ignored.
    void showMessage(const char *text);

    // Asks whether the web site `site` (its origin as the user should read
    // it: printable text, escaped by the caller) may do `what`
    // (ZEB_ACX_UI_SITE_* bits, at least one). `mayRemember` false offers no
    // "always" (a page without an address of its own, whose "origin" stands
    // for many pages). Returns ZEB_ACX_UI_SITE_ALWAYS (only when mayRemember),
    // ZEB_ACX_UI_SITE_ONCE or ZEB_ACX_UI_SITE_DENY; ZEB_ACX_UI_CANCELLED when
    // the user closed the question without answering or nobody can be asked.
    // An "always" that was not offered counts as ZEB_ACX_UI_SITE_ONCE.
    int askSite(const std::string &site, unsigned what, bool mayRemember);

protected:
    // What implementations provide. The public functions above check the
    // answers: an index outside the list, a PIN that is empty, too long or
    // not terminated, or an empty path count as cancelled.
    virtual int askCertificate(const std::vector<std::string> &lines) = 0;
    // pin is zeroed before the call; write at most ZEB_ACX_UI_PIN_SIZE - 1
    // bytes and the NUL. Return the length or ZEB_ACX_UI_CANCELLED. Not
    // called for a locked key (tellLocked is).
    virtual int askPin(int remainingTries, char *pin) = 0;
    // Tells the user the key is locked (the count reached 0).
    virtual void tellLocked() = 0;
    virtual int askFile(std::string &path, const std::string &site) = 0;
    virtual void tell(const char *text) = 0;
    // Returns one of askSite's answers or ZEB_ACX_UI_CANCELLED; anything
    // else counts as cancelled.
    virtual int askSiteConsent(const std::string &site, unsigned what, bool mayRemember) = 0;
};

// The interface for a program without a user at hand (a headless server):
// every question is cancelled, and what would have been shown goes to the
// log and to stderr. Stateless; the one instance lives as long as the
// process.
zeb_acx_ui &zeb_acx_ui_none(void);
