// The API session: what API methods keep between requests (the selected
// certificate, the digest algorithm, the last error, the provider's error
// and the result fields) and the user interface they ask through.
//
// The server keeps one session per web site and one for programs of this
// machine (TiiSessions, below) and hands the request's own to the
// dispatcher; tests make their own. A session is used by one thread at a
// time: the serving thread while the server runs, its owner before the
// start and after the join. Nothing in it is locked.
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
#include <list>
#include <map>
#include <memory>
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
    // zebctl_site.h normalises it) -> ZEB_ACX_UI_SITE_* bits denied. The
    // session's own map, or the one it shares (shareProcessState).
    std::map<std::string, unsigned> &deniedSites() { return *denied_; }

    // Makes this session use `owner`'s user interface and denied sites:
    // what belongs to the process, not to one site (TiiSessions). `owner`
    // must outlive this session.
    void shareProcessState(TiiSession &owner) {
        ui_ = owner.ui_;
        denied_ = owner.denied_;
    }

private:
    friend int CreateResponse(TiiSession &s, tcore_datanode *jsondata, tcore_list *fields);

    int lastError_ = 0;
    std::string origin_;
    bool hasOrigin_ = false;
    zeb_acx_certinfo *selected_ = nullptr;
    TiiCertRelease release_;
    zeb_acx_ui *ui_;
    std::map<std::string, unsigned> ownDenied_;
    std::map<std::string, unsigned> *denied_ = &ownDenied_;
};

// Longest the table of site sessions grows (TiiSessions).
#define TII_SITE_SESSIONS 64

// The API sessions of a server: one for each web site (by its normalised
// origin, zebctl_site.h) and one shared by the requests without an Origin
// (programs of this machine). What one site selects, the digest it set, its
// last error and its results are its own: no other site sees or changes
// them.
//
// The local session is the table's owner's handle on what the process
// shares: its user interface and denied sites are used by every site
// session (shareProcessState when a session is picked). At most
// `capacity` site sessions are kept; making one more drops the one used
// the longest ago (its selection released, its results freed). An Origin
// that is not a well-formed origin (only a program can send one; browsers
// write the header themselves) is one site, "malformed", apart from the
// local session and every real site: its key cannot grow with the bytes
// sent, and such a program could equally have sent no Origin.
//
// Used by one thread at a time, like the sessions themselves.
class TiiSessions {
public:
    explicit TiiSessions(size_t capacity = TII_SITE_SESSIONS);
    ~TiiSessions();
    TiiSessions(const TiiSessions &) = delete;
    TiiSessions &operator=(const TiiSessions &) = delete;

    // The session of requests without an Origin.
    TiiSession &local() { return local_; }

    // The session of a request: the local one when hasOrigin is false, else
    // the origin's site session, made when it has none (and marked as the
    // one used last). The reference holds until the next pick.
    TiiSession &pick(bool hasOrigin, const std::string &origin);

    // Site sessions held now (the local session not counted).
    size_t siteCount() const;
    // Whether the table holds a session for the site of `origin`.
    bool holds(const std::string &origin) const;

    // Releases every session's selection and results (the local one's
    // included) and drops the site sessions: before the modules whose
    // records they hold are unloaded.
    void releaseAll();

private:
    using Site = std::pair<std::string, std::unique_ptr<TiiSession>>;  // key, session
    TiiSession local_;
    size_t capacity_;
    std::list<Site> sites_;  // the one used last first
};

// Copies `text` into a fixed result field of `size` bytes.
// Returns the text's length; -10003 (field emptied) when the text needs
// more than size - 1 characters; -1001 for a null field or text.
int TiiSessionSetText(char *field, size_t size, const char *text);
