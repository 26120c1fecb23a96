/*
 * Loads the stored PKCS#12 server credential through topl on every call and answers two questions
 * about its certificate: whether it is valid now (TiiServerCertCheck), and the bounds of its
 * validity as text (TiiServerValidDate, which Tii_GetServerValidDate writes into the session's
 * result fields). Both run the crypto start-up before loading, and each frees the key-store record
 * before it returns.
 */
#include "zebctl_credential.h"

#include "topl_p12.h"
#include "topl_x509.h"
#include "zebctl_errors.h"
#include "zebctl_server.h"
#include "zebctl_session.h"

#include <cstdio>
#include <cstring>

namespace {

// The stored credential as a key-store record, or null.
topl_keystore *loadCredential() {
    PKCS12 *p12 = topl_p12_load();
    if (!p12) return nullptr;
    topl_keystore *cred = topl_p12_toCredential(p12);
    // The container is freed whatever the conversion yields; only the key-store record goes back,
    // and callers free it with topl_keystore_free.
    PKCS12_free(p12);
    return cred;
}

}  // namespace

int TiiServerCertCheck(void) {
    TiiCryptoStartup();
    topl_keystore *cred = loadCredential();
    if (!cred) return 0;
    // A record without a certificate counts as invalid, and only a check result of exactly 1
    // becomes 1.
    int valid = cred->pCert ? topl_x509cert_checkValidity(cred->pCert, 0) : 0;
    topl_keystore_free(cred);
    return valid == 1 ? 1 : 0;
}

int TiiFormatTime(const struct tm *t, char *dest) {
    if (!t || !dest) return TII_ERR_ARG;
    memset(dest, 0, TII_TIME_TEXT_SIZE);
    snprintf(dest, TII_TIME_TEXT_SIZE, "%d-%d-%d %d:%d:%d", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday,
             t->tm_hour, t->tm_min, t->tm_sec);
    return 0;
}

int TiiServerValidDate(char *validFrom, char *validTo) {
    if (!validFrom || !validTo) return TII_ERR_ARG;
    // Both texts are emptied before any later failure, so every error after the null check leaves
    // them empty rather than holding earlier texts.
    memset(validFrom, 0, TII_TIME_TEXT_SIZE);
    memset(validTo, 0, TII_TIME_TEXT_SIZE);
    TiiCryptoStartup();
    topl_keystore *cred = loadCredential();
    if (!cred) return TII_ERR_NO_CREDENTIAL;
    struct tm from {}, to {};
    int rc = topl_x509cert_getValidity(cred->pCert, &from, &to);
    // Freed before rc is checked, so both outcomes release it.
    topl_keystore_free(cred);
    if (rc != 0) return TII_ERR_VALIDITY;
    TiiFormatTime(&from, validFrom);
    TiiFormatTime(&to, validTo);
    return 0;
}

static_assert(TII_VALIDDATE_SIZE == TII_TIME_TEXT_SIZE, "the result fields take the validity texts whole");

int Tii_GetServerValidDate(TiiSession &s, tcore_list *) { return TiiServerValidDate(s.validFrom, s.validTo); }
