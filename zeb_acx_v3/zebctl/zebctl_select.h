// Certificate selection: the API methods that choose the certificate of the
// next signature, and the steps the signing methods share with them
// (candidates, the choice among several, publishing signCert).
//
// A selection is a heap record of the engine (zeb_acx_certinfo_select) kept
// in the session with zeb_acx_certinfo_freeSelected as its release. The
// dispatcher decides how long it lasts (zebctl_dispatch.h): it ends the
// previous one before a selecting method, publishes signCert after it, and
// ends it after a failure and after every signing call.
#pragma once
#include "zeb_acx_certinfo.h"
#include "zebctl_session.h"

#include <string>
#include <vector>

struct tcore_list;

// Records the certificate choice is made among: room for as many as were
// found (at most ZEB_ACX_CERTINFO_MAX), zero-filled, released (certificate
// contexts and key objects) when they go away.
class TiiCandidates {
public:
    // Room for n records; n is taken as 0 to ZEB_ACX_CERTINFO_MAX.
    explicit TiiCandidates(int n);
    ~TiiCandidates() { zeb_acx_certinfo_clearArray(size(), recs_.data()); }
    TiiCandidates(const TiiCandidates &) = delete;
    TiiCandidates &operator=(const TiiCandidates &) = delete;
    int size() const { return static_cast<int>(recs_.size()); }
    zeb_acx_certinfo *data() { return recs_.data(); }
    zeb_acx_certinfo &operator[](int i) { return recs_[static_cast<size_t>(i)]; }

private:
    std::vector<zeb_acx_certinfo> recs_;
};

// Owns an engine certificate list.
struct TiiCertList {
    tcore_list *list = nullptr;
    TiiCertList() = default;
    ~TiiCertList();
    TiiCertList(const TiiCertList &) = delete;
    TiiCertList &operator=(const TiiCertList &) = delete;
};

// Fills a candidate from each of the first c.size() entries of the list;
// a longer list is cut (and the cut logged), so a user with very many
// certificates can still choose among the first ones. Returns the number
// filled (0 for an empty list).
int TiiFillCandidates(TiiCandidates &c, tcore_list *list);

// The dialog line of a candidate: "index:algorithm:subject CN:issuer CN"
// (the DNs when both CNs are empty), cut at 510 characters.
std::string TiiCertDialogLine(int index, const zeb_acx_certinfo &rec);

// Makes rec (moved out of its array) the session's selection.
void TiiSelectRecord(TiiSession &s, zeb_acx_certinfo *rec);

// Selects the only filled candidate among the first n, or asks the user
// through the session's interface (nothing is selected yet). Returns 0
// (selected); -1005 cancelled or nothing to choose.
int TiiChooseCandidate(TiiSession &s, TiiCandidates &c, int n);

// Fills candidates from the list and chooses among them as
// TiiChooseCandidate does. Returns 0 (selected); -1005; -3011 an empty list.
int TiiChooseAmong(TiiSession &s, tcore_list *list);

// Lets the user pick one of the first n candidates. Returns 0 (selected)
// or -1005.
int TiiSelectCertDialog(TiiSession &s, TiiCandidates &c, int n);

// signCert = the selected record's certificate in the URL-safe alphabet.
// Returns 0; -1001 nothing selected.
int TiiPublishSignCert(TiiSession &s);

// The selection functions, run with nothing selected. 0 with the selection
// made, or a negative code.
//   FromAll: every signing certificate (algType "RSA", "SM2", or empty for
//     any key), one found at once, several by the user's choice.
//   ByDn: key "DN" (the whole subject DN) or comma-separated attribute names
//     with their values (zeb_acx_findCertByRdn); the choice as above.
//   BySn: the first certificate whose serial number is hexSn.
//   ByProvider: certificates of the providers whose names match pattern.
//   ForDigest: the certificate a digest signature uses: by serial (hexSn)
//     when given, else the choice as above, among the providers matching
//     provName when they have any, else among all certificates.
int SelectCertFromAll(TiiSession &s, const char *algType);
int SelectCertByDn(TiiSession &s, const char *key, const char *value, const char *algType);
int SelectCertBySn(TiiSession &s, const char *hexSn, const char *algType);
int SelectCertByProvider(TiiSession &s, const char *pattern);
int SelectCertForDigest(TiiSession &s, const char *hexSn, const char *provName);

// 1 when name is an oidName Tii_SelectCertByDn takes: "DN", "CN", "OU",
// "O", "U" or "C", exactly as written; 0 otherwise (also for null).
int TiiIsDnOidName(const char *name);

// API methods (item signCert).
int Tii_SelectCertByDn(TiiSession &s, tcore_list *fields);           // oidName, oidval, algType
int Tii_SelectCertByRdn(TiiSession &s, tcore_list *fields);          // oidName, oidval, algType
int Tii_SelectCertBySn(TiiSession &s, tcore_list *fields);           // SN, algType
int Tii_SelectCertByCspProvider(TiiSession &s, tcore_list *fields);  // provName
