/*
 * Creates, stores and checks a per-user TLS credential for a local server. Two fresh P-256 keys
 * yield a self-signed root and a server certificate that the root signs, and the root key is
 * released afterwards. makeInMemory builds everything into a Made: the PKCS#12 of server key and
 * certificate, the root PEM, the chain text and the identity. topl_servercred_make then writes
 * these through writeFileReplacing. topl_servercred_usable reloads the PKCS#12 through topl_p12,
 * then checks validity, issuance by root-ca.pem, and that the chain and identity files equal what
 * that root produces now. topl_servercred_ensure runs usable and calls make only when it fails.
 */
#include "topl_servercred.h"

#include "plat_paths.h"
#include "tcore_base64.h"
#include "tcore_log.h"
#include "topl_alg.h"
#include "topl_errors.h"
#include "topl_p12.h"
#include "topl_sm2.h"
#include "topl_x509.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Deleters that let unique_ptr release each OpenSSL object with its own free call when a scope is
// left early.
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct NameFree {
    void operator()(X509_NAME *n) const { X509_NAME_free(n); }
};
struct P12Free {
    void operator()(PKCS12 *p) const { PKCS12_free(p); }
};
struct KeystoreFree {
    void operator()(topl_keystore *k) const { topl_keystore_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;
using P12Ptr = std::unique_ptr<PKCS12, P12Free>;
using KeystorePtr = std::unique_ptr<topl_keystore, KeystoreFree>;

// Labels embedded in the credential: the PKCS#12 friendly name, the O of both subjects, and the CN
// of the root and of the server.
const char kFriendlyName[] = "sealdesk server";
const char kOrganisation[] = "sealdesk local";
const char kRootName[] = "sealdesk local root CA";
const char kServerName[] = "localhost";

// Both certificates start an hour back, so a clock set back a little (a
// time sync right after the credential was made) does not leave them not
// yet valid; the validity periods are counted from there.
constexpr time_t kBackdateSeconds = 3600;

// Larger root-chain files are not ours.
constexpr size_t kMaxTextFile = 64 * 1024;

// One X509v3 extension in OpenSSL's configuration-string form, turned into a real extension by
// X509V3_EXT_conf_nid in buildCert.
struct Extension {
    int nid;
    const char *value;
};

// Name constraints: the root can only vouch for the loopback names, so a
// trusted root cannot be turned against any other site, whoever holds it.
const Extension kRootExtensions[] = {
    {NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
    {NID_key_usage, "critical,keyCertSign,cRLSign"},
    {NID_name_constraints,
     "critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255,"
     "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    {NID_subject_key_identifier, "hash"},
    {NID_authority_key_identifier, "keyid:always"},
};

// The leaf is not a CA and its key may only sign. It is limited to TLS server use and names only
// loopback identities, all of which fall inside the root's permitted names.
const Extension kServerExtensions[] = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "critical,digitalSignature"},
    {NID_ext_key_usage, "serverAuth"},
    {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
    {NID_subject_key_identifier, "hash"},
    {NID_authority_key_identifier, "keyid:always"},
};

// Subject with O = kOrganisation and CN = commonName as UTF-8 entries. Returns null on any
// failure, so buildCert stops.
NamePtr makeName(const char *commonName) {
    NamePtr name(X509_NAME_new());
    if (!name) return nullptr;
    auto add = [&](const char *field, const char *value) {
        return X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char *>(value), -1, -1, 0) == 1;
    };
    if (!add("O", kOrganisation) || !add("CN", commonName)) return nullptr;
    return name;
}

// A random positive 128-bit serial number.
bool setRandomSerial(X509 *x) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    // Clearing the top bit keeps the DER INTEGER positive without a padding byte; for example 0xC5
    // becomes 0x45.
    bytes[0] &= 0x7F;
    bytes[0] |= 0x40;  // keeps the full length, never zero
    BIGNUM *bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
    BN_free(bn);
    return ok;
}

// A certificate for `key` named `subject`, issued by `issuer` (null: by
// itself) and signed with `signer`, valid for `days` from `start`.
X509Ptr buildCert(EVP_PKEY *key, const char *commonName, X509 *issuer, EVP_PKEY *signer, time_t start, int days,
                  const Extension *exts, size_t nexts) {
    X509Ptr x(X509_new());
    NamePtr subject = makeName(commonName);
    if (!x || !subject) return nullptr;
    // With no issuer, the issuer name is the subject's own name, making a self-signed certificate.
    X509_NAME *issuerName = issuer ? X509_get_subject_name(issuer) : subject.get();
    // Version value 2 means X.509 v3, which extensions require. notBefore is start and notAfter is
    // start plus days. The public key is set before the extension context is used, because the
    // "hash" subject key identifier is computed from it.
    bool ok = X509_set_version(x.get(), 2) == 1 && setRandomSerial(x.get()) &&
              X509_set_subject_name(x.get(), subject.get()) == 1 &&
              X509_set_issuer_name(x.get(), issuerName) == 1 && X509_set_pubkey(x.get(), key) == 1 &&
              ASN1_TIME_adj(X509_getm_notBefore(x.get()), start, 0, 0) != nullptr &&
              ASN1_TIME_adj(X509_getm_notAfter(x.get()), start, days, 0) != nullptr;
    if (!ok) return nullptr;
    X509V3_CTX ctx;
    // The context names the issuer certificate, used by keyid:always, and the subject. For the
    // root both are x, so its authority key identifier equals its own subject key identifier.
    X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
    for (size_t i = 0; i < nexts; ++i) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, exts[i].nid, exts[i].value);
        if (!ext) return nullptr;
        int added = X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
        if (added != 1) return nullptr;
    }
    // Signing comes last, with SHA-256, because adding any extension afterwards would invalidate
    // the signature.
    if (X509_sign(x.get(), signer, EVP_sha256()) <= 0) return nullptr;
    return x;
}

// DER encoding, or "" when i2d_X509 fails; OPENSSL_free accepts the null left by a failure.
std::string derOf(X509 *x) {
    unsigned char *der = nullptr;
    int n = i2d_X509(x, &der);
    std::string out;
    if (n > 0) out.assign(reinterpret_cast<char *>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

// PEM text through a memory BIO, or "" on any failure.
std::string pemOf(X509 *x) {
    BIO *b = BIO_new(BIO_s_mem());
    if (!b) return {};
    std::string out;
    if (PEM_write_bio_X509(b, x) == 1) {
        char *data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        if (n > 0) out.assign(data, static_cast<size_t>(n));
    }
    BIO_free(b);
    return out;
}

// Writes `data` to dir/name through a temporary file renamed over the old
// one, so a reader sees either the old or the new file. False (errno set)
// when anything fails; no temporary is left behind.
bool writeFileReplacing(const std::string &dir, const char *name, const void *data, size_t len) {
    // The temporary file is hidden in the same folder, so rename stays on one file system. mkstemp
    // rewrites the XXXXXX in place, hence the writable copy in a vector.
    std::string tmpl = dir + "/." + name + ".XXXXXX";
    std::vector<char> path(tmpl.begin(), tmpl.end());
    path.push_back('\0');
    int fd = mkstemp(path.data());  // 0600
    if (fd < 0) return false;
    const auto *p = static_cast<const unsigned char *>(data);
    size_t done = 0;
    bool ok = fchmod(fd, 0600) == 0;
    // Retries after EINTR and continues after short writes; a zero-byte write counts as failure so
    // the loop cannot spin.
    while (ok && done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // fsync before rename, so the name never points at content that is not yet on disk.
    ok = ok && fsync(fd) == 0;
    // The first cause is saved so that close or unlink cannot overwrite the errno the caller
    // reports.
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(path.data(), (dir + "/" + name).c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(path.data());
        errno = err;
    }
    return ok;
}

// A small text file, or "" when it is missing, unreadable or too large.
std::string readText(const std::string &path) {
    // Reads in 4 KiB chunks and gives up once the text exceeds kMaxTextFile. A 65536-byte file is
    // kept whole, while 65537 bytes give "". An empty file also gives "".
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
        if (out.size() > kMaxTextFile) {
            out.clear();
            break;
        }
    }
    fclose(f);
    return out;
}

// First PEM certificate in the file, or null. Parse errors are popped, so a missing or damaged
// root simply reads as not usable.
X509Ptr readPemCert(const std::string &path) {
    std::string text = readText(path);
    if (text.empty()) return nullptr;
    BIO *b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!b) return nullptr;
    ERR_set_mark();
    X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    ERR_pop_to_mark();
    BIO_free(b);
    return X509Ptr(x);
}

// The files of a new credential, made in memory.
struct Made {
    // The PKCS#12 bytes hold the server's private key, so the destructor wipes them before the
    // vector frees them; this happens on every return from topl_servercred_make.
    std::string rootPem, chainText, identity;
    std::vector<unsigned char> p12;
    ~Made() {
        if (!p12.empty()) OPENSSL_cleanse(p12.data(), p12.size());
    }
};

int makeInMemory(Made *out) {
    // Both certificates start at this backdated moment.
    time_t start = time(nullptr) - kBackdateSeconds;
    PkeyPtr serverKey(EVP_EC_gen("P-256"));
    if (!serverKey) {
        topl_opensslError();
        return TOPL_ERR_CRED_KEYGEN;
    }
    X509Ptr root, server;
    {
        // The root's key lives only in this block: it signs the root and the
        // server certificate, then EVP_PKEY_free clears and frees it.
        PkeyPtr rootKey(EVP_EC_gen("P-256"));
        if (!rootKey) {
            topl_opensslError();
            return TOPL_ERR_CRED_KEYGEN;
        }
        // The root is issued by itself and signed with its own key; the server certificate is
        // built only if the root succeeded.
        root = buildCert(rootKey.get(), kRootName, nullptr, rootKey.get(), start, TOPL_SERVERCRED_ROOT_DAYS,
                         kRootExtensions, std::size(kRootExtensions));
        if (root)
            server = buildCert(serverKey.get(), kServerName, root.get(), rootKey.get(), start,
                               TOPL_SERVERCRED_SERVER_DAYS, kServerExtensions, std::size(kServerExtensions));
    }
    if (!root || !server) {
        topl_opensslError();
        return TOPL_ERR_CRED_CERT;
    }

    // OpenSSL 3's defaults: AES-256-CBC with PBKDF2 for the key and the
    // certificate safe, an HMAC-SHA-256 MAC.
    P12Ptr p12(PKCS12_create(TOPL_P12_PASSWORD, kFriendlyName, serverKey.get(), server.get(), nullptr, 0, 0, 0,
                             0, 0));
    unsigned char *der = nullptr;
    int n = p12 ? i2d_PKCS12(p12.get(), &der) : -1;
    if (n <= 0) {
        topl_opensslError();
        return TOPL_ERR_CRED_P12;
    }
    // The DER is copied into Made, then the OpenSSL buffer is cleared and freed, leaving only the
    // copy that ~Made wipes.
    out->p12.assign(der, der + n);
    OPENSSL_clear_free(der, static_cast<size_t>(n));

    // The chain is just the root, giving the count of 1 the root-chain files hold.
    X509 *chain[] = {root.get()};
    out->rootPem = pemOf(root.get());
    out->chainText = topl_servercred_chainText(chain, 1);
    out->identity = topl_servercred_identity(chain, 1);
    if (out->rootPem.empty() || out->chainText.empty() || out->identity.empty()) return TOPL_ERR_CRED_CERT;
    return 0;
}

}  // namespace

std::string topl_servercred_dir(void) {
    std::string user = plat::userDir();
    if (user.empty()) return {};
    return user + "/" + TOPL_SERVERCRED_FOLDER;
}

std::string topl_servercred_path(const char *name) {
    std::string dir = topl_servercred_dir();
    // A null name also gives "".
    if (dir.empty() || !name) return {};
    return dir + "/" + name;
}

std::string topl_servercred_p12Path(void) { return topl_servercred_path(TOPL_SERVERCRED_P12); }

// For one certificate the result is
// "<certChainCount>1</certChainCount><certChain0>…</certChain0>". The base64 buffer holds 4
// characters per 3 bytes rounded up, plus a terminator; 500 DER bytes need (502/3)*4+1 = 669. A
// null certificate or a failed encoding returns "".
std::string topl_servercred_chainText(X509 *const *certs, int count) {
    if (!certs || count <= 0) return {};
    std::string text = "<certChainCount>" + std::to_string(count) + "</certChainCount>";
    for (int i = 0; i < count; ++i) {
        std::string der = certs[i] ? derOf(certs[i]) : std::string();
        if (der.empty()) return {};
        std::vector<char> b64((der.size() + 2) / 3 * 4 + 1);
        int n = tcore_base64_encode(b64.data(), der.data(), static_cast<int>(der.size()),
                                    static_cast<int>(b64.size()));
        if (n <= 0) return {};
        std::string tag = "certChain" + std::to_string(i);
        text += "<" + tag + ">" + std::string(b64.data(), static_cast<size_t>(n)) + "</" + tag + ">";
    }
    return text;
}

// SHA-1 over each certificate's DER must be 20 bytes, giving 40 hex digits. Two certificates yield
// 81 characters including the ":".
std::string topl_servercred_identity(X509 *const *certs, int count) {
    if (!certs || count <= 0) return {};
    std::string text;
    for (int i = 0; i < count; ++i) {
        unsigned char sha1[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (!certs[i] || X509_digest(certs[i], EVP_sha1(), sha1, &n) != 1 || n != 20) return {};
        if (i > 0) text += ":";
        char hex[3];
        for (unsigned int j = 0; j < n; ++j) {
            snprintf(hex, sizeof hex, "%02x", sha1[j]);
            text += hex;
        }
    }
    return text;
}

int topl_servercred_make(void) {
    std::string dir = topl_servercred_dir();
    if (dir.empty() || !plat::makeDirs(dir)) {
        TCORE_LOG("server credential: folder \"%s\" cannot be made (%s)", dir.c_str(), strerror(errno));
        return TOPL_ERR_CRED_NO_FOLDER;
    }
    Made made;
    int rc = makeInMemory(&made);
    if (rc != 0) {
        // The failure is reported here by its code, so the queued OpenSSL errors are dropped
        // rather than left for a later caller.
        ERR_clear_error();
        TCORE_LOG("server credential cannot be made: %d", rc);
        return rc;
    }
    // The PKCS#12 goes last: until it is replaced the old credential stays
    // in force, and a new root beside an old, unusable credential is
    // replaced again at the next start.
    struct File {
        const char *name;
        const void *data;
        size_t len;
    } files[] = {
        {TOPL_SERVERCRED_ROOT_PEM, made.rootPem.data(), made.rootPem.size()},
        {TOPL_SERVERCRED_CHAIN, made.chainText.data(), made.chainText.size()},
        {TOPL_SERVERCRED_IDENTITY, made.identity.data(), made.identity.size()},
        {TOPL_SERVERCRED_P12, made.p12.data(), made.p12.size()},
    };
    for (const File &f : files) {
        // The loop stops at the first file that fails; files written before it stay replaced.
        if (!writeFileReplacing(dir, f.name, f.data, f.len)) {
            TCORE_LOG("server credential: \"%s/%s\" cannot be written (%s)", dir.c_str(), f.name, strerror(errno));
            return TOPL_ERR_CRED_WRITE;
        }
    }
    return 0;
}

int topl_servercred_usable(void) {
    // Every check's OpenSSL errors are popped at the end; any failure just yields 0.
    ERR_set_mark();
    P12Ptr p12(topl_p12_load());
    KeystorePtr cred(p12 ? topl_p12_toCredential(p12.get()) : nullptr);
    // The PKCS#12 is released once converted; cred keeps its own key and certificate.
    p12.reset();
    bool ok = cred && cred->pKey && cred->pCert && topl_x509cert_checkValidity(cred->pCert, 0) == 1;
    X509Ptr root = ok ? readPemCert(topl_servercred_path(TOPL_SERVERCRED_ROOT_PEM)) : nullptr;
    if (ok) {
        EVP_PKEY *rootKey = root ? X509_get0_pubkey(root.get()) : nullptr;
        // The root must match as issuer (X509_check_issued) and its public key must verify the
        // server certificate's signature.
        ok = rootKey && X509_check_issued(root.get(), cred->pCert) == X509_V_OK &&
             X509_verify(cred->pCert, rootKey) == 1;
    }
    if (ok) {
        X509 *chain[] = {root.get()};
        // Compared byte for byte with text rebuilt from the root, so any change to either file,
        // even an added newline, makes the credential unusable.
        ok = readText(topl_servercred_path(TOPL_SERVERCRED_CHAIN)) == topl_servercred_chainText(chain, 1) &&
             readText(topl_servercred_path(TOPL_SERVERCRED_IDENTITY)) == topl_servercred_identity(chain, 1);
    }
    ERR_pop_to_mark();
    return ok ? 1 : 0;
}

int topl_servercred_ensure(void) {
    // The SM2 curve is built first, so an SM2 credential can load in topl_servercred_usable.
    topl_sm2_init();
    if (topl_servercred_usable()) return 0;
    int rc = topl_servercred_make();
    if (rc != 0) return rc;
    TCORE_LOG("new server credential in %s: browsers trust it only after the root certificate %s is trusted again "
              "(repair the browsers' trust in the configuration dialog, or trust it by hand)",
              topl_servercred_dir().c_str(), TOPL_SERVERCRED_ROOT_PEM);
    return 1;
}
