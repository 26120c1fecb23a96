// The browsers' trust in the local server: checks and repairs.
//
// Pages reach the server over HTTPS only when the browser trusts the root
// certificate of the server credential (<user>/tls/, topl_servercred.h).
// Two things are checked and repaired, the two rows of the configuration
// dialog:
//
// Row 1, the machine: the root chain in the machine "root" certificate
// store (plat_certstore.h), where every program that reads the system
// store finds it. Writing it needs write rights to the machine folder.
//
// Row 2, the user's browsers:
//  - Firefox: each profile folder directly inside ~/.mozilla/firefox/ (and
//    those of the snap and Flatpak packages,
//    ~/snap/firefox/common/.mozilla/firefox/ and
//    ~/.var/app/org.mozilla.firefox/.mozilla/firefox/) gets the preference
//    line TII_FIREFOX_PREF_LINE in its prefs.js;
//  - every NSS certificate database of the user gets the root chain, trusted
//    to issue server certificates (zebctl_nssdb.h): the one Chromium and
//    Chrome read, which is ~/.pki/nssdb while that folder exists and
//    $XDG_DATA_HOME/pki/nssdb (~/.local/share/pki/nssdb) otherwise, created
//    there when missing (never the legacy one beside it: Chromium would
//    switch to it and lose the user's own certificates); the same choice
//    inside the snap Chromium's home and the Flatpak Chromium's folder; and
//    cert9.db in each Firefox profile (a folder holding prefs.js or
//    cert9.db). On Linux this is what makes either browser trust the
//    server: Firefox's preference does not bring in system roots there.
//
// Nothing is locked and nothing is logged: the server thread (at the start
// of the TLS service) and the desktop may run these at the same time; the
// worst outcome is the preference line appended twice, which is harmless.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

// Results of TiiRootChainCheck / TiiRootChainInstall.
#define TII_CHAIN_OK      0  // every chain certificate is in the machine root store
#define TII_CHAIN_MISSING 1  // one is missing (check), or the chain cannot be read or added (install)
#define TII_CHAIN_DENIED  2  // access denied to the machine root store

// Results of TiiFileConfigCheck / TiiFileConfigRepair.
#define TII_BROWSERS_OK         0        // everything in place (also: no Firefox profile has a prefs.js)
#define TII_BROWSERS_MISSING    (-4001)  // something is missing and can be repaired
#define TII_BROWSERS_DENIED     (-4002)  // a prefs.js or database cannot be read or written
#define TII_BROWSERS_NOT_FOUND  (-4003)  // no HOME, or neither Firefox nor Chromium found;
                                         // also the repair's result when nothing failed

// The preference that makes Firefox use the system's roots, exactly as
// written into prefs.js.
#define TII_FIREFOX_PREF_LINE "user_pref(\"security.enterprise_roots.enabled\", true);"

// The content of the first element <name>...</name> of text (the first
// opening and the first closing tag, anywhere in the text). Stores a new
// NUL-terminated copy through `out` (the caller frees it) and returns its
// length; -1 when an argument is null, a tag is missing or the content
// would not start before the closing tag (an empty element, or the closing
// tag first); *out is then null.
int TiiXmlGetText(const char *text, const char *name, char **out);

// The content of the first element <name> read as a decimal integer, as
// atoi reads it (leading blanks, a sign, digits up to the first other
// character; nothing readable gives 0), limited to the int range; -1 when
// TiiXmlGetText finds no content.
int TiiXmlGetInt(const char *text, const char *name);

// Row 1. Looks for every thumbprint of the chain identity (root-chain.id)
// under the machine key
//   SOFTWARE\Microsoft\SystemCertificates\ROOT\Certificates\<thumbprint>
// TII_CHAIN_OK when all are there; TII_CHAIN_DENIED when a key cannot be
// opened for lack of rights; TII_CHAIN_MISSING when one is missing, or the
// identity cannot be read or is not a list of 40-digit hex thumbprints.
int TiiRootChainCheck(void);

// Row 1. Adds every certificate of the root chain (root-chain.txt) to the
// machine "root" store; one already there counts as added.
// TII_CHAIN_OK; TII_CHAIN_MISSING when the chain text cannot be read, its
// count is below 1, an element is missing, empty, not base64 or larger than
// 4096 bytes, or the store refuses a certificate; TII_CHAIN_DENIED when
// the store cannot be opened or access is denied while adding.
int TiiRootChainInstall(void);

// Row 2. TII_BROWSERS_NOT_FOUND without HOME or when there is neither a
// Firefox folder nor Chromium (its database in either place, a
// Chromium-family folder in ~/.config, or the snap or Flatpak Chromium).
// Otherwise it looks at
//  - the preference in the first Firefox profile (in case-insensitive name
//    order) that has a prefs.js: profiles without one are passed over;
//  - the root chain in every NSS database of the user.
// TII_BROWSERS_MISSING when something is missing that can be repaired;
// else TII_BROWSERS_DENIED when something is missing that cannot be
// written, or the first prefs.js or a Firefox folder cannot be read;
// else TII_BROWSERS_OK.
int TiiFileConfigCheck(void);

// Row 2. Appends a line feed, TII_FIREFOX_PREF_LINE and a line feed to the
// prefs.js of every Firefox profile that has one (whether or not the line
// is there already), and adds the root chain to every NSS database of the
// user, creating Chromium's current database when there is none. Goes on
// past a failure.
// TII_BROWSERS_DENIED when a prefs.js or database could not be written,
// else TII_BROWSERS_NOT_FOUND (nothing failed, or nothing was found). Run
// as root for a HOME that belongs to someone else, it changes nothing
// (the files would no longer be the user's) and gives TII_BROWSERS_DENIED.
int TiiFileConfigRepair(void);

// The same two, each also appending one line per thing examined or done
// (a profile, a database) to *report (may be null), for people to read.
int TiiFileConfigCheckReport(std::vector<std::string> *report);
int TiiFileConfigRepairReport(std::vector<std::string> *report);

// Exit codes of the two commands below.
#define TII_TRUST_EXIT_TRUSTED   0  // both rows in place (row 2 also when no browser is found)
#define TII_TRUST_EXIT_MISSING   1  // something is not trusted (still, after a repair)
#define TII_TRUST_EXIT_ERROR     2  // no server credential to trust, or the machine store is unreadable

// "--trust-status": prints both statuses in words to `out`; returns the
// exit code.
int TiiTrustStatusCommand(FILE *out);
// "--trust-repair": runs both repairs, prints what was done and the
// statuses afterwards; returns the exit code for the statuses afterwards.
int TiiTrustRepairCommand(FILE *out);
