// Test helper standing in for a running browser: keeps an NSS database open
// (read-write, as Firefox opens its profile) while the trust repair works
// on it, and answers whether it sees a certificate trusted.
//
//   nss_hold <database folder> <certificate.der>
// Prints "ready" once the database is open; then for every line read from
// standard input prints "trusted", "untrusted" or "absent" for the
// certificate as this open handle sees it. Ends at the end of input.
#include <cert.h>
#include <certdb.h>
#include <nss.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: nss_hold <db folder> <cert.der>\n");
        return 2;
    }
    std::ifstream f(argv[2], std::ios::binary);
    std::vector<unsigned char> der((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string db = std::string("sql:") + argv[1];
    if (der.empty() || NSS_Initialize(db.c_str(), "", "", "secmod.db", 0) != SECSuccess) {
        printf("failed\n");
        return 3;
    }
    printf("ready\n");
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        SECItem item{siBuffer, der.data(), static_cast<unsigned>(der.size())};
        CERTCertificate *c = CERT_FindCertByDERCert(CERT_GetDefaultCertDB(), &item);
        const char *state = "absent";
        if (c) {
            CERTCertTrust t;
            bool trusted = CERT_GetCertTrust(c, &t) == SECSuccess && (t.sslFlags & CERTDB_TRUSTED_CA);
            state = trusted ? "trusted" : "untrusted";
            CERT_DestroyCertificate(c);
        }
        printf("%s\n", state);
        fflush(stdout);
    }
    NSS_Shutdown();
    return 0;
}
