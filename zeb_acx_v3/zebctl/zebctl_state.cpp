/*
 * Keeps one process-wide request state, g_tiiState, and the routines that empty it in layers.
 * TiiReleaseRequestResults frees the heap buffers of one request. TiiClearResults also hands the
 * selected certificate to g_tiiCertFree when that hook is set, then zeroes the certificate and
 * hash fields. TiiStateReset adds the file path, error texts, last error and hash algorithm.
 * TiiStateSetText copies a string into a fixed field.
 */
#include "zebctl_state.h"

#include "tcore_errors.h"
#include "zebctl_errors.h"

#include <cstdlib>
#include <cstring>

// Constant-initialised: usable before any constructor of the program runs.
TiiApiState g_tiiState = {0, nullptr, TII_ALG_SHA1, nullptr, 0, {}, 0, {}, {}, {}, {}, {},
                          nullptr, nullptr, nullptr, {}, {}, {}, {}, {}};

TiiCertFreeFn g_tiiCertFree = nullptr;

int TiiStateSetText(char *field, size_t size, const char *text) {
    if (!field || !text || size == 0) return TII_ERR_ARG;
    size_t n = strlen(text);
    // The terminating NUL needs room, so a field of size 8 takes at most 7 characters; a longer
    // text leaves the field empty rather than cut short.
    if (n >= size) {
        memset(field, 0, size);
        return TCORE_ERR_BUFFER_SMALL;
    }
    memset(field, 0, size);
    memcpy(field, text, n);
    return static_cast<int>(n);
}

// Nulling the pointer after freeing it makes a second release free nothing.
static void freeText(char **p) {
    free(*p);
    *p = nullptr;
}

void TiiReleaseRequestResults(void) {
    freeText(&g_tiiState.signData);
    g_tiiState.signDataLen = 0;
    freeText(&g_tiiState.p7oriData);
    freeText(&g_tiiState.p7B64oriData);
    freeText(&g_tiiState.cspList);
}

void TiiClearResults(void) {
    TiiApiState &s = g_tiiState;
    if (s.selectedCert && g_tiiCertFree) g_tiiCertFree(s.selectedCert);
    s.selectedCert = nullptr;
    TiiReleaseRequestResults();
    memset(s.signCert, 0, sizeof s.signCert);
    s.signCertLen = 0;
    memset(s.certDn, 0, sizeof s.certDn);
    memset(s.certSn, 0, sizeof s.certSn);
    memset(s.certRdn, 0, sizeof s.certRdn);
    memset(s.hashData, 0, sizeof s.hashData);
    memset(s.certData, 0, sizeof s.certData);
    memset(s.validFrom, 0, sizeof s.validFrom);
    memset(s.validTo, 0, sizeof s.validTo);
}

void TiiStateReset(void) {
    TiiClearResults();
    memset(g_tiiState.filePath, 0, sizeof g_tiiState.filePath);
    memset(g_tiiState.errCode, 0, sizeof g_tiiState.errCode);
    memset(g_tiiState.cspErrcode, 0, sizeof g_tiiState.cspErrcode);
    g_tiiState.lastError = 0;
    g_tiiState.hashAlg = TII_ALG_SHA1;
}
