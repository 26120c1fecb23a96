// Certificate selection: the API methods that choose the certificate of the
// next signature, and the steps the signing methods share with them
// (candidates, the choice among several, publishing signCert).
//
// A selection is a heap record of the engine (zeb_acx_certinfo_select) kept
// in the session with zeb_acx_certinfo_freeSelected as its release; the
// next signing call uses it once.
#pragma once
#include "zeb_acx_certinfo.h"
#include "zebctl_session.h"

#include <string>
#include <vector>

struct tcore_list;

// A candidate array of ZEB_ACX_CERTINFO_MAX zero-filled records, released
// (certificate contexts and key objects) when it goes away.
class TiiCandidates {
public:
    TiiCandidates() : recs_(ZEB_ACX_CERTINFO_MAX) {}
    ~TiiCandidates() { zeb_acx_certinfo_clearArray(ZEB_ACX_CERTINFO_MAX, recs_.data()); }
    TiiCandidates(const TiiCandidates &) = delete;
    TiiCandidates &operator=(const TiiCandidates &) = delete;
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

// Copies the first ZEB_ACX_CERTINFO_MAX entries of the list into the
// candidates; a longer list is cut (and the cut logged), so a user with
// very many certificates can still choose among the first ones. Returns
// the number copied (0 for an empty list).
int TiiFillCandidates(TiiCandidates &c, tcore_list *list);

// The dialog line of a candidate: "index:algorithm:subject CN:issuer CN"
// (the DNs when both CNs are empty), cut at 510 characters.
std::string TiiCertDialogLine(int index, const zeb_acx_certinfo &rec);

// Makes rec (moved out of its array) the session's selection.
void TiiSelectRecord(TiiSession &s, zeb_acx_certinfo *rec);

// Ends any selection, then selects the only filled candidate among the
// first n, or asks the user through the session's interface. Returns 0
// (selected); -1005 cancelled or nothing to choose.
int TiiChooseCandidate(TiiSession &s, TiiCandidates &c, int n);

// Ends any selection and lets the user pick one of the first n candidates.
// Returns 0 (selected) or -1005.
int TiiSelectCertDialog(TiiSession &s, TiiCandidates &c, int n);

// signCert = the selected record's certificate in the URL-safe alphabet.
// Returns 0; -1001 nothing selected.
int TiiPublishSignCert(TiiSession &s);

// The selection functions. 0 with the selection made and signCert set, or
// a negative code with nothing selected.
int SelectCertFromAll(TiiSession &s, const char *algType);
int SelectCertByDn(TiiSession &s, const char *key, const char *value, const char *algType);
int SelectCertBySn(TiiSession &s, const char *hexSn, const char *algType);
int SelectCertByProvider(TiiSession &s, const char *pattern);

// API methods (item signCert).
int Tii_SelectCertByDn(TiiSession &s, tcore_list *fields);           // oidName, oidval, algType
int Tii_SelectCertByRdn(TiiSession &s, tcore_list *fields);          // oidName, oidval, algType
int Tii_SelectCertBySn(TiiSession &s, tcore_list *fields);           // SN, algType
int Tii_SelectCertByCspProvider(TiiSession &s, tcore_list *fields);  // provName
