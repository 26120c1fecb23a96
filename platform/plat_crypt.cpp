/*
 * Implements a software cryptographic provider on OpenSSL: a provider context names a folder of
 * key containers under the user's directory, each container a folder holding PEM key and
 * certificate files. Providers come from three built-in entries plus registry entries;
 * acquireContext resolves one, checks or creates the container folder, and returns a
 * reference-counted Provider that every Key and Hash holds one reference to. Key and certificate
 * files are parsed once per file version into process-wide caches shared by all providers. A hash
 * is created, fed with hashData, then finalised by reading its value, setting it or signing it,
 * after which it takes no more data.
 */
#include "plat_crypt.h"

#include "plat_algs.h"
#include "plat_certstore.h"
#include "plat_certstore_internal.h"
#include "plat_filecache.h"
#include "plat_lasterror.h"
#include "plat_paths.h"
#include "plat_registry.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <memory>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat::crypt {

const char *const BASE_PROVIDER = "Microsoft Base Cryptographic Provider v1.0";
const char *const ENHANCED_PROVIDER = "Microsoft Enhanced Cryptographic Provider v1.0";
const char *const AES_PROVIDER = "Microsoft Enhanced RSA and AES Cryptographic Provider";

static const char *const kProvidersKey = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";
static const char *const kProviderTypesKey =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types";
// The one folder shared by all three built-in provider names, so a container made through one of
// them is seen through the others.
static const char *const kSharedFolder = "Microsoft Software Keys";
// Default user ID of the SM2 identity hash; its 16 characters give the bit length 128 that sm2Z
// hashes first.
static const char *const kSm2DefaultId = "1234567812345678";

// Created with one reference for whoever acquires it; Key and Hash each add one, so the last of
// them to go deletes it.
struct Provider {
    std::atomic<int> refs{1};
    std::string name;
    uint32_t type = 0;
    std::string storage;    // folder of the provider's containers
    std::string container;  // "" for a verify context
    // Container names listed by the last enumContainers call with first set, and the cursor into
    // them; shared by every caller of this provider.
    std::vector<std::string> enumSnapshot;
    size_t enumPos = 0;
};

// A container's private key as parsed from its file, with what every
// signature needs of it again. The key stays an EVP_PKEY, which wipes its
// secret parts when freed; no copy of the file's text is kept.
struct KeyFile {
    EVP_PKEY *pkey = nullptr;
    std::vector<uint8_t> z;  // SM2 keys: Z for the default user ID
    KeyFile() = default;
    KeyFile(const KeyFile &) = delete;
    KeyFile &operator=(const KeyFile &) = delete;
    ~KeyFile() { EVP_PKEY_free(pkey); }
};

// The certificate file beside a key, as DER.
struct CertFile {
    std::vector<uint8_t> der;
};

// The KeyFile is shared with the cache, so a key stays usable after the cache drops or replaces
// that file's entry.
struct Key {
    Provider *prov = nullptr;  // one reference
    uint32_t keySpec = 0;
    std::shared_ptr<const KeyFile> file;
};

struct Hash {
    Provider *prov = nullptr;  // one reference
    uint32_t algId = 0;
    EVP_MD_CTX *md = nullptr;
    // Final digest, filled by finish or setHashParam; once finished is set, hashData refuses more
    // input.
    std::vector<uint8_t> value;
    bool finished = false;
};

// ---- helpers -----------------------------------------------------------

static bool fail(uint32_t code) {
    setLastError(code);
    return false;
}

static uint32_t ioError(int err) {
    // A read-only file system counts as missing rights; every other failure is a write error.
    return (err == EACCES || err == EPERM || err == EROFS) ? PLAT_ERROR_ACCESS_DENIED : PLAT_E_WRITE;
}

static bool isStandard(const std::string &name) {
    return strcasecmp(name.c_str(), BASE_PROVIDER) == 0 ||
           strcasecmp(name.c_str(), ENHANCED_PROVIDER) == 0 ||
           strcasecmp(name.c_str(), AES_PROVIDER) == 0;
}

// Turns a provider or container name into one path component: control characters, DEL, '/', '%'
// and a leading '.' become %XX. Example: ".a/b" gives "%2Ea%2Fb". Escaping '%' itself keeps
// unescapeName an exact inverse.
static std::string escapeName(const std::string &name) {
    std::string out;
    for (size_t i = 0; i < name.size(); i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '%' || (i == 0 && c == '.')) {
            char buf[4];
            snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

static int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A '%' not followed by two hex digits is kept as a literal character.
static std::string unescapeName(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size() + 0 && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
            out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Empty when there is no user directory, which acquireContext reports as PLAT_E_WRITE.
static std::string storageFolder(const std::string &provider) {
    std::string base = plat::userDir();
    if (base.empty()) return "";
    return base + "/crypto/" + escapeName(isStandard(provider) ? kSharedFolder : provider);
}

// Tries the account name from the password database, then $USER, then "default".
std::string defaultContainerName() {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name && *res->pw_name)
        return res->pw_name;
    const char *u = getenv("USER");
    return (u && *u) ? u : "default";
}

static bool ciLess(const std::string &a, const std::string &b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// ---- providers ---------------------------------------------------------

struct ProvEntry {
    std::string name;
    uint32_t type = 0;
    bool typeOk = true;
};

// Rebuilt on every call, so index-based enumeration sees registry changes between calls. Registry
// keys named like a built-in provider are skipped, so the built-in type wins. An entry without a
// 4-byte DWORD "Type" is still listed, with typeOk false, so indices stay stable and enumProviders
// reports that index as a bad entry instead of skipping it. The stable sort orders names
// case-insensitively.
static std::vector<ProvEntry> providerTable() {
    std::vector<ProvEntry> list = {
        {BASE_PROVIDER, PROV_RSA_FULL, true},
        {ENHANCED_PROVIDER, PROV_RSA_FULL, true},
        {AES_PROVIDER, PROV_RSA_AES, true},
    };
    std::vector<std::string> keys;
    if (reg::listSubkeys(reg::LocalMachine, kProvidersKey, &keys) == reg::PLAT_REG_OK) {
        for (const auto &k : keys) {
            if (isStandard(k)) continue;
            reg::Value v;
            ProvEntry e{k, 0, false};
            if (reg::getValue(reg::LocalMachine, std::string(kProvidersKey) + "\\" + k, "Type", &v) ==
                    reg::PLAT_REG_OK &&
                v.type == reg::Dword && v.data.size() == 4) {
                e.type = v.asDword();
                e.typeOk = true;
            }
            list.push_back(e);
        }
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const ProvEntry &a, const ProvEntry &b) { return ciLess(a.name, b.name); });
    return list;
}

bool enumProviders(uint32_t index, std::string *name, uint32_t *type) {
    std::vector<ProvEntry> list = providerTable();
    if (index >= list.size()) return fail(PLAT_ERROR_NO_MORE_ITEMS);
    if (!list[index].typeOk) return fail(PLAT_NTE_PROV_TYPE_ENTRY_BAD);
    if (name) *name = list[index].name;
    if (type) *type = list[index].type;
    return true;
}

// Looks under a key such as "...\Provider Types\Type 001" for type 1 (three-digit zero-padded); a
// non-empty "Name" there overrides the built-in defaults for the full-RSA and RSA-AES types; any
// other type without a registry entry gives "".
static std::string defaultProviderFor(uint32_t type) {
    char key[160];
    snprintf(key, sizeof key, "%s\\Type %03u", kProviderTypesKey, type);
    reg::Value v;
    if (reg::getValue(reg::LocalMachine, key, "Name", &v) == reg::PLAT_REG_OK && !v.asText().empty())
        return v.asText();
    if (type == PROV_RSA_FULL) return BASE_PROVIDER;
    if (type == PROV_RSA_AES) return AES_PROVIDER;
    return "";
}

// Passes the error code through errno so the caller can classify it with ioError.
static bool removeTree(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) errno = ec.value();
    return !ec;
}

// Order of checks: flags, provider name, provider table entry and its type, then the container on
// disk. A verify context stops before any container is chosen or touched.
bool acquireContext(Provider **out, const char *container, const char *provider, uint32_t type,
                    uint32_t flags) {
    if (!out) return fail(PLAT_ERROR_INVALID_PARAMETER);
    *out = nullptr;
    const uint32_t known = VERIFY_CONTEXT | NEW_KEYSET | DELETE_KEYSET | SILENT;
    if ((flags & ~known) || ((flags & NEW_KEYSET) && (flags & DELETE_KEYSET)))
        return fail(PLAT_NTE_BAD_FLAGS);

    std::string provName = (provider && *provider) ? provider : defaultProviderFor(type);
    if (provName.empty()) return fail(PLAT_NTE_KEYSET_NOT_DEF);
    const ProvEntry *entry = nullptr;
    std::vector<ProvEntry> table = providerTable();
    for (const auto &e : table)
        if (strcasecmp(e.name.c_str(), provName.c_str()) == 0) entry = &e;
    if (!entry) return fail(PLAT_NTE_KEYSET_NOT_DEF);
    if (!entry->typeOk) return fail(PLAT_NTE_PROV_TYPE_ENTRY_BAD);
    if (entry->type != type) return fail(PLAT_NTE_PROV_TYPE_NO_MATCH);

    auto prov = std::make_unique<Provider>();
    prov->name = entry->name;
    prov->type = entry->type;
    prov->storage = storageFolder(entry->name);
    if (prov->storage.empty()) return fail(PLAT_E_WRITE);  // no user folder at all
    if ((flags & VERIFY_CONTEXT) == VERIFY_CONTEXT) {
        if (flags & (NEW_KEYSET | DELETE_KEYSET)) return fail(PLAT_NTE_BAD_FLAGS);
        *out = prov.release();
        return true;
    }
    prov->container = (container && *container) ? container : defaultContainerName();
    std::string dir = prov->storage + "/" + escapeName(prov->container);

    struct stat st;
    // errno is cleared first so that only a stat failure for lack of rights is told apart from a
    // missing folder.
    errno = 0;
    bool exists = stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!exists && errno == EACCES) return fail(PLAT_ERROR_ACCESS_DENIED);
    // Deleting succeeds with *out left null: the Provider built here is freed when prov goes out
    // of scope.
    if (flags & DELETE_KEYSET) {
        if (!exists) return fail(PLAT_NTE_BAD_KEYSET);
        if (!removeTree(dir)) return fail(ioError(errno));
        return true;
    }
    if (flags & NEW_KEYSET) {
        if (exists) return fail(PLAT_NTE_EXISTS);
        if (!plat::makeDirs(dir)) return fail(ioError(errno));
    } else {
        if (!exists) return fail(PLAT_NTE_BAD_KEYSET);
        // Opening an existing container needs read and search rights on its folder, checked here
        // instead of at the first key read.
        if (access(dir.c_str(), R_OK | X_OK) != 0) return fail(PLAT_ERROR_ACCESS_DENIED);
    }
    *out = prov.release();
    return true;
}

// Atomic counting lets keys and hashes on different threads share one provider.
Provider *addRef(Provider *prov) {
    if (prov) prov->refs.fetch_add(1);
    return prov;
}

void releaseContext(Provider *prov) {
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    if (prov && prov->refs.fetch_sub(1) == 1) delete prov;
}

std::string providerName(const Provider *prov) { return prov ? prov->name : ""; }
uint32_t providerType(const Provider *prov) { return prov ? prov->type : 0; }
std::string containerName(const Provider *prov) { return prov ? prov->container : ""; }

// With first set, takes a sorted snapshot of the subfolders of the storage folder (names
// unescaped) and returns the first; later calls step through that snapshot. A missing storage
// folder yields an empty list, so the first call fails with PLAT_ERROR_NO_MORE_ITEMS.
bool enumContainers(Provider *prov, bool first, std::string *name) {
    if (!prov) return fail(PLAT_ERROR_INVALID_PARAMETER);
    if (first) {
        prov->enumSnapshot.clear();
        prov->enumPos = 0;
        DIR *d = opendir(prov->storage.c_str());
        if (!d && errno != ENOENT) return fail(ioError(errno));
        if (d) {
            while (struct dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                struct stat st;
                if (stat((prov->storage + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                    prov->enumSnapshot.push_back(unescapeName(n));
            }
            closedir(d);
        }
        std::sort(prov->enumSnapshot.begin(), prov->enumSnapshot.end(), ciLess);
    }
    if (prov->enumPos >= prov->enumSnapshot.size()) return fail(PLAT_ERROR_NO_MORE_ITEMS);
    if (name) *name = prov->enumSnapshot[prov->enumPos];
    prov->enumPos++;
    return true;
}

// ---- keys --------------------------------------------------------------

static std::string keyFile(const Provider *prov, uint32_t keySpec, const char *ext) {
    // Example: container "alice", AT_SIGNATURE, ".key" gives "<storage>/alice/signature.key"; any
    // other key spec maps to "exchange".
    return prov->storage + "/" + escapeName(prov->container) + "/" +
           (keySpec == AT_SIGNATURE ? "signature" : "exchange") + ext;
}

// Reads the rest of the open file (`size` bytes expected) straight into
// *data: no staging buffer holds a copy of a private key's text that nobody
// would wipe.
static bool readOpenFile(int fd, off_t size, std::string *data) {
    // Reads at most `size` bytes, the size taken when the file was opened; a file that shrank
    // meanwhile stops at end of file and the string is cut to what was read.
    data->assign(static_cast<size_t>(size), '\0');
    size_t got = 0;
    while (got < data->size()) {
        ssize_t n = read(fd, data->data() + got, data->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    data->resize(got);  // shrinking keeps the same storage
    return true;
}

// Takes the first PEM certificate and re-encodes it as DER; empty on any failure.
static std::vector<uint8_t> pemCertToDer(const std::string &pem) {
    std::vector<uint8_t> der;
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    unsigned char *enc = nullptr;
    int n = x ? i2d_X509(x, &enc) : -1;
    if (n > 0) der.assign(enc, enc + n);
    OPENSSL_free(enc);
    X509_free(x);
    BIO_free(bio);
    return der;
}

static std::vector<uint8_t> sm2Z(const EVP_PKEY *pkey);
static bool isSm2Key(const EVP_PKEY *pkey);

// Key and certificate files parsed before. Parsing a private key goes
// through OpenSSL's decoders and a new key object sets up its blinding on
// first use; both cost many times a signature, so each file is parsed
// once while it stays the same (plat_filecache.h).
enum { KEY_FILES_KEPT = 64, FILE_MAX = 1 << 20 };

struct KeyFiles {
    FileCache<KeyFile> keys{KEY_FILES_KEPT};
    FileCache<CertFile> certs{KEY_FILES_KEPT};
    // OpenSSL cleans up at exit after everything registered before its own
    // initialisation: initialised first, it outlives the keys kept here.
    KeyFiles() { OPENSSL_init_crypto(0, nullptr); }
};

static KeyFiles &keyFiles() {
    static KeyFiles files;
    return files;
}

// Opens `path` for one of the lookups below. -1 with the last error set.
static int openSmallFile(const std::string &path, FileId *id, uint32_t missingError) {
    // Only EACCES is reported as a rights problem; every other open failure, a failed fileIdOf, or
    // an oversized file becomes missingError.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setLastError(errno == EACCES ? PLAT_ERROR_ACCESS_DENIED : missingError);
        return -1;
    }
    if (!fileIdOf(fd, id) || id->size >= FILE_MAX) {
        close(fd);
        setLastError(missingError);
        return -1;
    }
    return fd;
}

static std::shared_ptr<const KeyFile> parseKeyFile(int fd, const FileId &id) {
    std::string pem;
    EVP_PKEY *pkey = nullptr;
    if (readOpenFile(fd, id.size, &pem)) {
        BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
    }
    // Wipes the PEM text whether or not parsing succeeded; a failed key parse returns null and is
    // not cached, so it is parsed again next time.
    OPENSSL_cleanse(pem.data(), pem.size());  // also what a failed read left
    if (!pkey) return nullptr;
    auto file = std::make_shared<KeyFile>();
    file->pkey = pkey;
    // Z is computed once per file here so each SM3 hash with this key can start from it without
    // recomputing.
    if (isSm2Key(pkey)) file->z = sm2Z(pkey);
    return file;
}

// The private key in `path`. Null with PLAT_ERROR_ACCESS_DENIED,
// PLAT_NTE_NO_KEY (no such file) or PLAT_NTE_BAD_DATA (not a key).
static std::shared_ptr<const KeyFile> readKeyFile(const std::string &path) {
    FileId id;
    int fd = openSmallFile(path, &id, PLAT_NTE_NO_KEY);
    if (fd < 0) return nullptr;
    // The cache key is the path plus the id of this same open descriptor, so the parsed key always
    // matches the bytes read from fd.
    std::shared_ptr<const KeyFile> file = keyFiles().keys.find(path, id);
    if (!file) {
        file = parseKeyFile(fd, id);
        if (file) keyFiles().keys.put(path, id, file);
    }
    close(fd);
    // Only reached on a parse failure: openSmallFile has already set the last error for open
    // failures.
    if (!file) setLastError(PLAT_NTE_BAD_DATA);
    return file;
}

// The certificate in `path` as DER, or null when it cannot be read or holds
// no certificate.
static std::shared_ptr<const CertFile> readCertFile(const std::string &path) {
    FileId id;
    int fd = openSmallFile(path, &id, PLAT_NTE_NOT_FOUND);
    if (fd < 0) return nullptr;
    std::shared_ptr<const CertFile> file = keyFiles().certs.find(path, id);
    if (!file) {
        std::string pem;
        auto parsed = std::make_shared<CertFile>();
        if (readOpenFile(fd, id.size, &pem)) parsed->der = pemCertToDer(pem);
        // A file without a certificate is not cached and returns null with no last error set;
        // keyCertificate sets PLAT_NTE_NOT_FOUND.
        if (!parsed->der.empty()) keyFiles().certs.put(path, id, parsed);
        if (!parsed->der.empty()) file = parsed;
    }
    close(fd);
    return file;
}

bool getUserKey(Provider *prov, uint32_t keySpec, Key **out) {
    if (!prov || !out || (keySpec != AT_SIGNATURE && keySpec != AT_KEYEXCHANGE))
        return fail(PLAT_ERROR_INVALID_PARAMETER);
    *out = nullptr;
    // A verify context has no container, so it never has a user key.
    if (prov->container.empty()) return fail(PLAT_NTE_NO_KEY);
    std::shared_ptr<const KeyFile> file = readKeyFile(keyFile(prov, keySpec, ".key"));
    if (!file) return false;
    auto *key = new Key;
    key->prov = addRef(prov);
    key->keySpec = keySpec;
    key->file = std::move(file);
    *out = key;
    return true;
}

void destroyKey(Key *key) {
    if (!key) return;
    releaseContext(key->prov);
    delete key;
}

bool keyCertificate(const Key *key, std::vector<uint8_t> *der) {
    if (!key) return fail(PLAT_ERROR_INVALID_PARAMETER);
    // Read when asked for: signing needs only the key.
    std::shared_ptr<const CertFile> cert = readCertFile(keyFile(key->prov, key->keySpec, ".crt"));
    if (!cert) return fail(PLAT_NTE_NOT_FOUND);
    if (der) *der = cert->der;
    return true;
}

// Borrowed pointer, valid while the Key lives.
const EVP_PKEY *keyObject(const Key *key) { return key ? key->file->pkey : nullptr; }

// Writes `data` to `path` (mode 0600) through a temporary file.
static bool writePrivateFile(const std::string &path, const std::string &data) {
    // Writing a temporary file and renaming it over path means a reader sees either the old file
    // or the new one whole. Each failure removes the temporary file and restores errno for the
    // caller's ioError.
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        // A zero-byte write is treated as failure so the loop cannot spin without progress.
        if (n <= 0) {
            int e = errno;
            close(fd);
            unlink(tmp.c_str());
            errno = e;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return false;
    }
    return true;
}

static std::string bioText(BIO *bio) {
    char *p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    return (n > 0 && p) ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// Writes the key as unencrypted PEM, then the certificate as PEM. When a certificate step fails
// the key file has already been replaced.
bool storeKeyPair(Provider *prov, uint32_t keySpec, EVP_PKEY *key, const uint8_t *certDer,
                  size_t certLen) {
    if (!prov || !key || (keySpec != AT_SIGNATURE && keySpec != AT_KEYEXCHANGE))
        return fail(PLAT_ERROR_INVALID_PARAMETER);
    if (prov->container.empty()) return fail(PLAT_NTE_BAD_KEYSET);
    std::string dir = prov->storage + "/" + escapeName(prov->container);
    if (!plat::makeDirs(dir)) return fail(ioError(errno));

    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio || PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        BIO_free(bio);
        return fail(PLAT_NTE_BAD_DATA);
    }
    std::string pem = bioText(bio);
    BIO_free(bio);
    bool ok = writePrivateFile(keyFile(prov, keySpec, ".key"), pem);
    // errno is kept before OPENSSL_cleanse so the write failure is classified correctly.
    int err = errno;
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!ok) return fail(ioError(err));

    std::string certPath = keyFile(prov, keySpec, ".crt");
    // Without a certificate any older .crt is removed so it cannot be paired with the new key; the
    // unlink result is not checked.
    if (!certDer || certLen == 0) {
        unlink(certPath.c_str());
        return true;
    }
    const unsigned char *p = certDer;
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(certLen));
    // The DER must parse as one certificate before anything is written for it.
    if (!x) return fail(PLAT_E_ASN1_BAD);
    bio = BIO_new(BIO_s_mem());
    ok = bio && PEM_write_bio_X509(bio, x) == 1;
    std::string certPem = ok ? bioText(bio) : "";
    BIO_free(bio);
    X509_free(x);
    if (!ok) return fail(PLAT_NTE_FAIL);
    if (!writePrivateFile(certPath, certPem)) return fail(ioError(errno));
    return true;
}

// ---- hashes ------------------------------------------------------------

static const EVP_MD *mdFor(uint32_t algId) {
    switch (algId) {
    case ALG_MD5: return algs::digest(algs::MD5);
    case ALG_SHA1: return algs::digest(algs::SHA1);
    case ALG_SHA256: return algs::digest(algs::SHA256);
    case ALG_SHA384: return algs::digest(algs::SHA384);
    case ALG_SHA512: return algs::digest(algs::SHA512);
    case ALG_SM3: return algs::digest(algs::SM3);
    default: return nullptr;
    }
}

// MD5 and SHA-1 are offered everywhere; the AES provider adds SHA-256/384/512; the other two
// built-in providers offer nothing more; any registry-defined provider offers SHA-2 and SM3.
static bool providerOffers(const Provider *prov, uint32_t algId) {
    if (algId == ALG_MD5 || algId == ALG_SHA1) return true;
    bool sha2 = algId == ALG_SHA256 || algId == ALG_SHA384 || algId == ALG_SHA512;
    if (strcasecmp(prov->name.c_str(), AES_PROVIDER) == 0) return sha2;
    if (isStandard(prov->name)) return false;
    return sha2 || algId == ALG_SM3;
}

// An SM2 key is either an SM2-typed key or an EC key on the SM2 group.
static bool isSm2Key(const EVP_PKEY *pkey) {
    if (!pkey) return false;
    if (EVP_PKEY_is_a(pkey, "SM2")) return true;
    char group[64] = {0};
    size_t len = 0;
    return EVP_PKEY_is_a(pkey, "EC") &&
           EVP_PKEY_get_group_name(pkey, group, sizeof group, &len) == 1 &&
           strcmp(group, "SM2") == 0;
}

// Z of the SM2 identity hash for the default user ID (32 bytes), or empty.
static std::vector<uint8_t> sm2Z(const EVP_PKEY *pkey) {
    std::vector<uint8_t> z;
    BIGNUM *x = nullptr, *y = nullptr;
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
    EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_sm2);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool ok = p && a && b && gx && gy && group && md &&
              EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
              EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1 &&
              EC_GROUP_get_curve(group, p, a, b, nullptr) == 1 &&
              EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx, gy,
                                              nullptr) == 1;
    if (ok) {
        const size_t idLen = strlen(kSm2DefaultId);
        uint8_t entl[2] = {static_cast<uint8_t>((idLen * 8) >> 8), static_cast<uint8_t>(idLen * 8)};
        ok = EVP_DigestInit_ex(md, algs::digest(algs::SM3), nullptr) == 1 &&
             EVP_DigestUpdate(md, entl, 2) == 1 && EVP_DigestUpdate(md, kSm2DefaultId, idLen) == 1;
        const BIGNUM *parts[] = {a, b, gx, gy, x, y};
        for (const BIGNUM *bn : parts) {
            uint8_t buf[32];
            ok = ok && BN_bn2binpad(bn, buf, 32) == 32 && EVP_DigestUpdate(md, buf, 32) == 1;
        }
        unsigned int n = 0;
        uint8_t out[EVP_MAX_MD_SIZE];
        if (ok && EVP_DigestFinal_ex(md, out, &n) == 1) z.assign(out, out + n);
    }
    EVP_MD_CTX_free(md);
    EC_GROUP_free(group);
    BN_free(x);
    BN_free(y);
    BN_free(p);
    BN_free(a);
    BN_free(b);
    BN_free(gx);
    BN_free(gy);
    return z;
}

// The container's SM2 key (signature key first), or null.
static std::shared_ptr<const KeyFile> containerSm2Key(Provider *prov) {
    // Returns the first SM2 key found, the signature key before the exchange key; missing or
    // non-SM2 files are passed over.
    for (uint32_t keySpec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
        std::shared_ptr<const KeyFile> file = readKeyFile(keyFile(prov, keySpec, ".key"));
        if (file && isSm2Key(file->pkey)) return file;
    }
    return nullptr;
}

// An SM3 hash on a container that has an SM2 key starts with that key's Z, so the final value is
// the SM2 message digest SM3(Z || message); with no SM2 key it is plain SM3.
bool createHash(Provider *prov, uint32_t algId, Hash **out) {
    if (!prov || !out) return fail(PLAT_ERROR_INVALID_PARAMETER);
    *out = nullptr;
    const EVP_MD *md = mdFor(algId);
    if (!md || !providerOffers(prov, algId)) return fail(PLAT_NTE_BAD_ALGID);
    auto *h = new Hash;
    h->prov = addRef(prov);
    h->algId = algId;
    h->md = EVP_MD_CTX_new();
    if (!h->md || EVP_DigestInit_ex(h->md, md, nullptr) != 1) {
        destroyHash(h);
        return fail(PLAT_NTE_FAIL);
    }
    if (algId == ALG_SM3 && !prov->container.empty()) {
        // readKeyFile sets the last error when a key file is missing; restoring it keeps a
        // successful createHash from leaving that error behind.
        uint32_t saved = lastError();
        if (std::shared_ptr<const KeyFile> sm2 = containerSm2Key(prov)) {
            const std::vector<uint8_t> &z = sm2->z;
            if (z.empty() || EVP_DigestUpdate(h->md, z.data(), z.size()) != 1) {
                destroyHash(h);
                return fail(PLAT_NTE_FAIL);
            }
        }
        setLastError(saved);
    }
    *out = h;
    return true;
}

bool hashData(Hash *hash, const uint8_t *data, size_t len) {
    // Null data is allowed only with zero length, which adds nothing.
    if (!hash || (!data && len)) return fail(PLAT_ERROR_INVALID_PARAMETER);
    if (hash->finished) return fail(PLAT_NTE_BAD_HASH_STATE);
    if (len && EVP_DigestUpdate(hash->md, data, len) != 1) return fail(PLAT_NTE_FAIL);
    return true;
}

// Finalises once; later calls keep the stored value, which is also how a value from setHashParam
// survives.
static bool finish(Hash *hash) {
    if (hash->finished) return true;
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(hash->md, out, &n) != 1) return fail(PLAT_NTE_FAIL);
    hash->value.assign(out, out + n);
    hash->finished = true;
    return true;
}

// Length query convention: null out returns the needed size in *len; a short buffer fails with
// PLAT_ERROR_MORE_DATA and the needed size in *len.
static bool putParam(const uint8_t *src, uint32_t size, uint8_t *out, uint32_t *len) {
    if (!len) return fail(PLAT_ERROR_INVALID_PARAMETER);
    if (!out) {
        *len = size;
        return true;
    }
    if (*len < size) {
        *len = size;
        return fail(PLAT_ERROR_MORE_DATA);
    }
    memcpy(out, src, size);
    *len = size;
    return true;
}

bool getHashParam(Hash *hash, uint32_t param, uint8_t *out, uint32_t *len) {
    if (!hash) return fail(PLAT_ERROR_INVALID_PARAMETER);
    uint8_t word[4];
    switch (param) {
    case HP_ALGID:
    case HP_HASHSIZE: {
        uint32_t v = param == HP_ALGID ? hash->algId : static_cast<uint32_t>(EVP_MD_CTX_get_size(hash->md));
        // Little-endian word: a SHA-256 size of 32 gives {0x20, 0, 0, 0}.
        for (int i = 0; i < 4; i++) word[i] = static_cast<uint8_t>(v >> (8 * i));
        return putParam(word, 4, out, len);
    }
    case HP_HASHVAL:
        // A size query returns the digest size without finalising, so more data can still be
        // added.
        if (!out) {
            if (!len) return fail(PLAT_ERROR_INVALID_PARAMETER);
            *len = static_cast<uint32_t>(EVP_MD_CTX_get_size(hash->md));
            return true;
        }
        // Finalising happens before the buffer check, so a too-small buffer still ends the hash; a
        // retry returns the same value.
        if (!finish(hash)) return false;
        return putParam(hash->value.data(), static_cast<uint32_t>(hash->value.size()), out, len);
    default:
        return fail(PLAT_NTE_BAD_FLAGS);
    }
}

// Replaces the digest with a value computed elsewhere, which must have the digest's exact size (32
// for SHA-256), and marks the hash finished so it can be signed.
bool setHashParam(Hash *hash, uint32_t param, const uint8_t *data, uint32_t len) {
    if (!hash || !data) return fail(PLAT_ERROR_INVALID_PARAMETER);
    if (param != HP_HASHVAL) return fail(PLAT_NTE_BAD_FLAGS);
    if (len != static_cast<uint32_t>(EVP_MD_CTX_get_size(hash->md))) return fail(PLAT_NTE_BAD_LEN);
    hash->value.assign(data, data + len);
    hash->finished = true;
    return true;
}

void destroyHash(Hash *hash) {
    if (!hash) return;
    EVP_MD_CTX_free(hash->md);
    releaseContext(hash->prov);
    delete hash;
}

// DER ECDSA-Sig-Value -> r || s (each `half` bytes, big-endian).
static bool ecSigToRaw(const uint8_t *der, size_t len, size_t half, std::vector<uint8_t> *raw) {
    const unsigned char *p = der;
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    if (!sig) return false;
    raw->assign(2 * half, 0);
    bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw->data(), static_cast<int>(half)) ==
                  static_cast<int>(half) &&
              BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw->data() + half, static_cast<int>(half)) ==
                  static_cast<int>(half);
    ECDSA_SIG_free(sig);
    return ok;
}

// Signature in CryptoAPI byte order, or false with the last error set.
static bool makeSignature(Hash *hash, EVP_PKEY *pkey, std::vector<uint8_t> *sig) {
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    bool rsa = EVP_PKEY_is_a(pkey, "RSA");
    bool ec = EVP_PKEY_is_a(pkey, "EC") || EVP_PKEY_is_a(pkey, "SM2");
    bool ok = pctx && (rsa || ec) && EVP_PKEY_sign_init(pctx) == 1;
    if (ok && rsa)
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(pctx, mdFor(hash->algId)) == 1;
    size_t n = 0;
    ok = ok && EVP_PKEY_sign(pctx, nullptr, &n, hash->value.data(), hash->value.size()) == 1;
    std::vector<uint8_t> out(n);
    ok = ok && EVP_PKEY_sign(pctx, out.data(), &n, hash->value.data(), hash->value.size()) == 1;
    EVP_PKEY_CTX_free(pctx);
    if (!ok) return fail(rsa || ec ? PLAT_NTE_BAD_ALGID : PLAT_NTE_FAIL);
    out.resize(n);
    if (rsa) {
        // The whole RSA signature is reversed into little-endian order.
        sig->assign(out.rbegin(), out.rend());
        return true;
    }
    // Field size rounded up to bytes: a 256-bit curve gives half 32 and a 64-byte r || s.
    size_t half = static_cast<size_t>((EVP_PKEY_get_bits(pkey) + 7) / 8);
    std::vector<uint8_t> raw;
    if (!ecSigToRaw(out.data(), out.size(), half, &raw)) return fail(PLAT_NTE_FAIL);
    // r and s, each reversed in place.
    auto mid = std::make_reverse_iterator(raw.begin() + static_cast<long>(half));
    sig->assign(mid, raw.rend());
    sig->insert(sig->end(), raw.rbegin(), mid);
    return true;
}

// The key is looked up on every call, which the key-file cache keeps cheap. The hash is finalised
// before signing, so it takes no more data even if signing fails. A length query with null sig
// still computes the full signature to learn its size.
bool signHash(Hash *hash, uint32_t keySpec, uint8_t *sig, uint32_t *len) {
    if (!hash || !len) return fail(PLAT_ERROR_INVALID_PARAMETER);
    Key *key = nullptr;
    if (!getUserKey(hash->prov, keySpec, &key)) return false;
    bool ok = finish(hash);
    std::vector<uint8_t> out;
    ok = ok && makeSignature(hash, key->file->pkey, &out);
    destroyKey(key);
    if (!ok) return false;
    return putParam(out.data(), static_cast<uint32_t>(out.size()), sig, len);
}

// ---- certificate private keys -----------------------------------------

static void releaseCachedProvider(void *handle) { releaseContext(static_cast<Provider *>(handle)); }

// Reads the container, provider, type and key spec from the certificate's key-provider property,
// opens that container and loads its key. The key must equal the certificate's public key,
// otherwise PLAT_NTE_BAD_PUBLIC_KEY.
bool acquireCertificatePrivateKey(cert::Context *ctx, uint32_t flags, Provider **prov,
                                  uint32_t *keySpec, bool *callerFree) {
    if (!ctx || !prov) return fail(PLAT_ERROR_INVALID_PARAMETER);
    *prov = nullptr;
    std::vector<uint8_t> raw;
    cert::KeyProvInfo info;
    if (!cert::getProperty(ctx, cert::PROP_KEY_PROV_INFO, &raw) ||
        !cert::decodeKeyProvInfo(raw.data(), raw.size(), &info))
        return fail(PLAT_E_NO_KEY_PROPERTY);
    // With ACQUIRE_CACHE and a handle already cached on the context, that provider is returned
    // without a new reference and the caller must not release it.
    if ((flags & ACQUIRE_CACHE) && cert::cachedHandle(ctx)) {
        *prov = static_cast<Provider *>(cert::cachedHandle(ctx));
        if (keySpec) *keySpec = info.keySpec;
        if (callerFree) *callerFree = false;
        return true;
    }
    Provider *p = nullptr;
    if (!acquireContext(&p, info.container.c_str(), info.provider.c_str(), info.provType, 0))
        return false;
    Key *key = nullptr;
    if (!getUserKey(p, info.keySpec, &key)) {
        releaseContext(p);
        return false;
    }
    EVP_PKEY *certKey = X509_get0_pubkey(cert::x509(ctx));
    bool match = certKey && EVP_PKEY_eq(certKey, key->file->pkey) == 1;
    destroyKey(key);
    if (!match) {
        releaseContext(p);
        return fail(PLAT_NTE_BAD_PUBLIC_KEY);
    }
    // With ACQUIRE_CACHE the provider is registered with the context through cert::cacheHandle,
    // and callerFree tells the caller not to release it; without the flag the caller owns the
    // reference.
    if (flags & ACQUIRE_CACHE) cert::cacheHandle(ctx, p, releaseCachedProvider);
    *prov = p;
    if (keySpec) *keySpec = info.keySpec;
    if (callerFree) *callerFree = (flags & ACQUIRE_CACHE) == 0;
    return true;
}

}  // namespace plat::crypt
