// The user's NSS certificate databases: where Chromium (~/.pki/nssdb) and
// Firefox (cert9.db in each profile) keep the roots the user trusts on
// Linux.
//
// They are reached through the NSS command-line tools certutil and vfychain
// (Debian package libnss3-tools), run as child processes without a shell:
// no NSS state lives in this process (NSS allows one initialisation per
// process, and a library here must not take it from the program), and NSS
// opens "sql:" databases in shared mode, so a database a running browser
// holds open can be read and written beside it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Bounds of one tool run.
#define TII_RUN_TIMEOUT_MS  30000
#define TII_RUN_OUTPUT_MAX  (64 * 1024)

// Runs the program argv[0] (a name is looked up in PATH) with the
// arguments, without a shell. Standard input reads /dev/null and the
// program runs in a session of its own, so it can never stop to prompt on
// the terminal; standard output and error go together into `output` (may
// be null; at most TII_RUN_OUTPUT_MAX bytes are kept). A program still
// running after timeoutMs is killed, with its process group.
// Returns its exit status (0-255); -1 when it cannot be started (not found,
// not executable); -2 when it was killed (the time bound or a signal).
int TiiRunProgram(const std::vector<std::string> &argv, std::string *output, int timeoutMs);

// Nickname of a certificate (DER) added to a database: "sealdesk local
// root " and the first 8 hex digits of its SHA-1 thumbprint. A database
// refuses a nickname that another subject already uses, and each new
// server credential brings a new root: one name per certificate never
// collides and tells the roots apart in a listing.
std::string TiiNssNickname(const std::vector<uint8_t> &cert);

// The state of one database folder for a chain of certificates (DER).
enum TiiNssState {
    TII_NSS_TRUSTED = 0,   // every certificate is there, trusted to issue server certificates
    TII_NSS_MISSING = 1,   // no database, or a certificate is missing or not trusted
    TII_NSS_READONLY = 2,  // missing, and the folder or database cannot be written
};

// Checks the database in folder `dir` (its cert9.db): every certificate
// must verify as a trusted certificate authority for TLS servers, which is
// what a browser asks of it. `why` (may be null) gets a short reason when
// the result is not TII_NSS_TRUSTED.
int TiiNssDbCheck(const std::string &dir, const std::vector<std::vector<uint8_t>> &certs, std::string *why);

// Makes the database trust the chain: creates the folder (0700, with its
// parents) and an empty database without password when there is none, as
// Chromium does, then adds each certificate that does not verify yet with
// trust "C,," (a certificate authority for TLS servers). 0 when every
// certificate was added or already trusted; -1 with a reason in `why`
// (may be null) when the folder or database cannot be written or a tool
// failed.
int TiiNssDbInstall(const std::string &dir, const std::vector<std::vector<uint8_t>> &certs, std::string *why);
