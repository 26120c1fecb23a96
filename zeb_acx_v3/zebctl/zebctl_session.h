// The API session: what API methods keep between requests (the selected
// certificate, the digest algorithm, the last error, the provider's error
// and the result fields) and the user interface they ask through.
//
// The server owns one session and hands it to the dispatcher with every
// request; tests make their own. It is used by one thread at a time: the
// serving thread while the server runs, its owner before the start and
// after the join. Nothing in it is locked.
//
// Who writes what: methods write the result fields, the digest algorithm,
// the provider's error and make the selection; only the dispatcher records
// the last error (from the method's result), which is why it cannot be set
// from outside, and only the dispatcher ends a selection (zebctl_dispatch.h)
// apart from the clearing of the results.
//
// Fixed result fields hold NUL-terminated text of at most size - 1
// characters; results that do not fit are refused by TiiSessionSetText,
// never written past the field. Heap texts (signData, p7oriData,
// p7B64oriData, cspList) are owned by the session, freed after every
// connection (releaseRequestResults), by the clearing of the results and
// with the session.
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>

struct zeb_acx_certinfo;  // certificate record of the signing engine (zeb_acx_certinfo.h)
class zeb_acx_ui;  // the user interface (zeb_acx_ui.h)
struct tcore_datanode;
struct tcore_list;

#define TII_ALG_SHA1 102  // default digest algorithm

#define TII_SIGNCERT_SIZE 4096
#define TII_HASHDATA_SIZE 1024
#define TII_CERTDN_SIZE 1024
#define TII_CERTRDN_SIZE 1024
#define TII_CERTSN_SIZE 256
#define TII_CERTDATA_SIZE 4096
#define TII_VALIDDATE_SIZE 512
#define TII_FILEPATH_SIZE 512
#define TII_NUMBER_SIZE 16  // a signed 32-bit decimal and its NUL

#define TII_VERSION "4.0.0"
#define TII_UUID "35EF7549-2477-46ec-9770-A50C9D94FC8C"

// The result items an answer may carry, each defined here once:
// X(ID, member) gives the dispatcher's item TII_ITEM_<ID> (zebctl_dispatch.h)
// and the session member below that holds its value; the answer names the
// item by the member's name. A heap text that is null is not written.
#define TII_RESULT_ITEMS(X)                                                                              \
    X(SIGNDATA, signData) X(SIGNCERT, signCert) X(HASHDATA, hashData) X(CERTDN, certDn) X(CERTSN, certSn) \
    X(CERTRDN, certRdn) X(CERTDATA, certData) X(P7ORIDATA, p7oriData) X(P7B64ORIDATA, p7B64oriData)       \
    X(ERRCODE, errCode) X(CSPERRCODE, cspErrcode) X(CSPLIST, cspList) X(VALIDFROM, validFrom)             \
    X(VALIDTO, validTo) X(UUID, UUID) X(VERSION, version) X(FILEPATH, filePath)

// Frees a selected certificate record: zeb_acx_certinfo_freeSelected for
// the engine's records (zebctl_select.h).
using TiiCertRelease = std::function<void(zeb_acx_certinfo *cert)>;

class TiiSession {
public:
    // The initial state: nothing selected, SHA-1, last error 0, no results,
    // provider error 0, the user interface that cancels every question.
    TiiSession();
    ~TiiSession();  // releases the selection and every heap text
    TiiSession(const TiiSession &) = delete;
    TiiSession &operator=(const TiiSession &) = delete;

    // Result code of the latest API call; 0 = success. Recorded by the
    // dispatcher alone.
    int lastError() const { return lastError_; }

    // The provider's own error code (the platform's last error) from the
    // latest provider call that failed, recorded at that moment; 0 until
    // one fails. Tii_GetCspLastError answers it.
    int cspError = 0;

    int hashAlg = TII_ALG_SHA1;  // engine digest id: 101 MD5, 102 SHA-1, 103 SHA-256,
                                 // 104 SHA-512, 105 SHA-384, 110 SM3

    char *signData = nullptr;  // heap text or null
    int signDataLen = 0;
    char signCert[TII_SIGNCERT_SIZE] = {};  // URL-safe base64 of the latest certificate
    int signCertLen = 0;
    char hashData[TII_HASHDATA_SIZE] = {};
    char certDn[TII_CERTDN_SIZE] = {};
    char certSn[TII_CERTSN_SIZE] = {};
    char certRdn[TII_CERTRDN_SIZE] = {};
    char certData[TII_CERTDATA_SIZE] = {};
    char *p7oriData = nullptr;     // heap text or null
    char *p7B64oriData = nullptr;  // heap text or null
    char *cspList = nullptr;       // heap text or null
    char validFrom[TII_VALIDDATE_SIZE] = {};
    char validTo[TII_VALIDDATE_SIZE] = {};
    char filePath[TII_FILEPATH_SIZE] = {};

    // Values of the items errCode and cspErrcode of the call being answered.
    char errCode[TII_NUMBER_SIZE] = {};
    char cspErrcode[TII_NUMBER_SIZE] = {};

    // The fixed items.
    const char *const UUID = TII_UUID;
    const char *const version = TII_VERSION;

    // The certificate the next signing call uses, or null.
    zeb_acx_certinfo *selectedCert() const { return selected_; }
    // Makes cert the selection (after releasing the previous one);
    // `release` frees it when the selection ends. A null cert only ends the
    // current selection.
    void select(zeb_acx_certinfo *cert, TiiCertRelease release);
    // Frees the selection through its release function; nothing selected
    // afterwards.
    void releaseSelection();

    // Releases the selection and every result (heap texts freed, fixed
    // fields zeroed) except filePath. The digest algorithm, the last error
    // and the provider's error stay as they are.
    void clearResults();
    // Frees the heap texts signData (length 0), p7oriData, p7B64oriData and
    // cspList. Run after every connection.
    void releaseRequestResults();

    // The user interface methods ask through; it must outlive the session
    // (or be replaced first). Set by whoever runs the program.
    zeb_acx_ui &ui() const { return *ui_; }
    void setUi(zeb_acx_ui &ui) { ui_ = &ui; }

    // The web site the request being answered comes from: the raw value of
    // its Origin header (untrusted bytes, possibly malformed), set by the
    // connection before the request is dispatched and cleared after it.
    // Without one (hasOrigin() false) the request comes from a program on
    // this machine, not from a web page.
    bool hasOrigin() const { return hasOrigin_; }
    const std::string &origin() const { return origin_; }
    void setOrigin(std::string origin) {
        origin_ = std::move(origin);
        hasOrigin_ = true;
    }
    void clearOrigin() {
        origin_.clear();
        hasOrigin_ = false;
    }

    // Sites the user denied while this process runs: site (as
    // zebctl_site.h normalises it) -> ZEB_ACX_UI_SITE_* bits denied.
    std::map<std::string, unsigned> deniedSites;

private:
    friend int CreateResponse(TiiSession &s, tcore_datanode *jsondata, tcore_list *fields);

    int lastError_ = 0;
    std::string origin_;
    bool hasOrigin_ = false;
    zeb_acx_certinfo *selected_ = nullptr;
    TiiCertRelease release_;
    zeb_acx_ui *ui_;
};

// Copies `text` into a fixed result field of `size` bytes.
// Returns the text's length; -10003 (field emptied) when the text needs
// more than size - 1 characters; -1001 for a null field or text.
int TiiSessionSetText(char *field, size_t size, const char *text);
