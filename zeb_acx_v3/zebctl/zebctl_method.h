// Small helpers every API method uses.
#pragma once

#include "tcore_list.h"
#include "zebctl_session.h"

#include "plat_lasterror.h"

// The request field's value, or null when it is missing or empty. The value
// belongs to the field list (callers may change it in place, never free it).
char *TiiMethodField(tcore_list *fields, const char *name);

// Leading decimal digits as atoi reads them (blanks, one sign), clamped to
// the int range instead of overflowing; 0 without digits. text not null.
int TiiLeadingInt(const char *text);

// Writes "------------<method> <word>-------------------\n" at information
// level: the start and end marker lines of a method.
void TiiMethodLogMark(const char *method, const char *word);

// Runs `call`, an engine call that reaches the cryptographic providers, and
// returns its result. When it fails (< 0) and a provider said why, the
// provider's code goes to the session's provider error at once: by the
// time a page asks for it (Tii_GetCspLastError) other requests, and the
// socket calls that carry them, have come and gone. The platform's last
// error is cleared first, so a failure of the engine's own (a file that
// cannot be read) does not pass off an older provider error as its cause.
template <typename Call>
int TiiProviderCall(TiiSession &s, Call call) {
    plat::setLastError(plat::PLAT_ERROR_SUCCESS);
    int rc = call();
    uint32_t providerError = plat::lastError();
    if (rc < 0 && providerError != plat::PLAT_ERROR_SUCCESS) s.cspError = static_cast<int>(providerError);
    return rc;
}
