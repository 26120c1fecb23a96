// Certificate records: what the API selects and signs with.
//
// A record (zeb_acx_certinfo) is filled from a discovery entry
// (zeb_acx_signcert.h). It holds its own references: a certificate context
// and one reference to the entry's key object, which its key store
// (zeb_acx_keystore.h) gives back. Moving a record (zeb_acx_certinfo_select)
// moves them; clearing releases them and zeroes the record. Records are
// plain memory: a zero-filled record is an empty one.
//
// The selected certificate is one heap record made by
// zeb_acx_certinfo_select. The request service keeps it in its session and
// hands it to the PIN and signing functions here and in zeb_acx_sign.h; it
// frees it with zeb_acx_certinfo_freeSelected.
//
// A candidate array has room for as many records as its discovery list has
// entries, at most ZEB_ACX_CERTINFO_MAX (zero-filled); nothing here writes
// past that.
//
// Server thread only, like discovery.
#pragma once
#include "twcyt_cert.h"
#include "zeb_acx_errors.h"
#include "zeb_acx_signcert.h"

struct tcore_list;
struct zeb_acx_keystore;
class zeb_acx_ui;

#define ZEB_ACX_CERTINFO_MAX 128      // records of one candidate array at the most
#define ZEB_ACX_CERTINFO_TEXT 512     // DN, CN and path fields
#define ZEB_ACX_CERTINFO_TIME 64      // validity fields
#define ZEB_ACX_CERTINFO_B64 4096     // base64 certificate field

// Every text field ends in a NUL inside its size.
struct zeb_acx_certinfo {
    const zeb_acx_keystore *store;          // where the key lives; null in an empty record
    char path[ZEB_ACX_CERTINFO_TEXT];       // driver path (empty for "CSP")
    char subjectDn[ZEB_ACX_CERTINFO_TEXT];  // UTF-8 X.500 text
    char subjectCn[ZEB_ACX_CERTINFO_TEXT];
    char issuerDn[ZEB_ACX_CERTINFO_TEXT];
    char issuerCn[ZEB_ACX_CERTINFO_TEXT];
    char notBefore[ZEB_ACX_CERTINFO_TIME];  // YYYYMMDDhhmmss, UTC
    char notAfter[ZEB_ACX_CERTINFO_TIME];
    char alg[ZEB_ACX_KIND_SIZE];            // "RSA" or "SM2"
    char cert[ZEB_ACX_CERTINFO_B64];        // base64 of the DER, no line breaks
    twcyt_certctx *certHandle;              // own reference
    void *keyObject;                        // the entry's key object (one reference, given back through store)
};

// Fills rec from entry (rec is cleared first). The fields that describe the
// certificate (DNs, CNs, validity, base64) stay empty when they cannot be
// read. Returns 0; -1001 null entry or rec; -3013 a token certificate that
// does not parse; -3021 an entry without a key store; -2034 the certificate's key is
// neither RSA nor SM2 or does not fit the entry's algorithm. On failure rec
// is left cleared.
int zeb_acx_certinfo_fill(const zeb_acx_signcert *entry, zeb_acx_certinfo *rec);

// Fills records[i] from entry i of the list (records has room for every
// entry); a failed fill leaves a zeroed record in its place. Returns the
// number of entries; 0 for a null list; -1001 null records; -1003 for a
// list of more than 128 entries (nothing written).
int zeb_acx_certinfo_fillArray(zeb_acx_certinfo *records, tcore_list *list);

// Releases the record's references and zeroes it. 0; -1001 for null.
int zeb_acx_certinfo_clear(zeb_acx_certinfo *rec);
// zeb_acx_certinfo_clear on the first count records. 0; -1001 null records
// or a negative count.
int zeb_acx_certinfo_clearArray(int count, zeb_acx_certinfo *records);

// A new heap record that takes over rec's content (rec is zeroed). Null
// for a null rec. Free it with zeb_acx_certinfo_freeSelected.
zeb_acx_certinfo *zeb_acx_certinfo_select(zeb_acx_certinfo *rec);
// Clears and frees a record made by zeb_acx_certinfo_select. Null ignored.
void zeb_acx_certinfo_freeSelected(zeb_acx_certinfo *selected);

// CN of an X.500 DN text: the value after the first "CN=" up to the next
// "," or "+" (a value in double quotes up to its closing quote, "" standing
// for one quote) into out (512 bytes, zeroed first). 0; -1001 null dn or
// out; -3032 no "CN=", an empty value, an unclosed quote, or a value of 512
// bytes or more.
int zeb_acx_dn_getCn(const char *dn, char *out);

// Records whose subject DN equals dn (the same attributes in any order);
// the DN of a certificate must have fewer than 256 bytes to match. Matches
// are moved into records[0..], at most as many as the list has entries and
// at most 128. Returns the number written; -3011 none; -1001 null or empty
// argument.
int zeb_acx_findCertByDn(zeb_acx_certinfo *records, tcore_list *list, const char *dn);

// Records whose subject has, for every position i, a value of attribute
// key i that contains value i (case-sensitive); keys and values are comma-
// separated lists (keys in the ANSI code page). DNs of 256 bytes or more
// never match. Matches go to records as zeb_acx_findCertByDn puts them.
// Returns the number written (at most 128); -3004 lists of
// different length; -3011 none; -1001 null or empty argument; the code of
// the code-page conversion.
int zeb_acx_findCertByRdn(const char *keys, tcore_list *list, const char *values, zeb_acx_certinfo *records);

// The first entry whose serial number, as upper-case hexadecimal from the
// most significant byte (a leading 00 byte included), equals hexSn without
// regard to letter case; it is filled into rec. Returns its index; -3011
// none or an empty list; -1001 null hexSn or rec.
int zeb_acx_findCertBySn(tcore_list *list, const char *hexSn, zeb_acx_certinfo *rec);

// Stores the PIN (null: empty) in the selected record's token key: at most
// 63 characters, the rest of the 64-byte field zeroed. Nothing for a key
// that needs no PIN. The PIN stays in the key object (which wipes it when freed) so a
// token can log in when it signs. Returns 0; -10002 without a selected
// record (logged).
int zeb_acx_certinfo_setPin(zeb_acx_certinfo *selected, const char *pin);

// Checks the stored PIN on an SKF token now; other kinds answer 0 (store
// keys need none, PKCS#11 tokens check it when they sign). retry (may be
// null) is set to -1 first; when the token refuses the PIN it receives the
// tries the token reports left: 0 means locked.
// Returns 0; -1040 the token refused the PIN or could not check it
// (logged with the token's code); -1001 without a selected record.
int zeb_acx_certinfo_verifyPin(zeb_acx_certinfo *selected, int *retry);

// Asks the user through ui for the PIN of the selected record's key, when
// its key store needs one, until the token accepts it: again after a wrong
// PIN with the tries the token reports left. The PIN is wiped from the
// question's buffer as soon as the key object holds it; the key object
// wipes its copy when it is freed. Returns 0 (at once for a key that needs
// no PIN); -1005 the user cancelled; -1040 the key is locked, or the token
// refused the PIN without saying how many tries are left or could not
// check it; -1001 without a selected record.
int zeb_acx_certinfo_askPin(zeb_acx_certinfo *selected, zeb_acx_ui &ui);
