// The API dispatcher: the method table and CreateResponse.
//
// A request names its API method in the field "method"; the name is matched
// against the table below in its order, without regard to ASCII letter
// case, and the first match runs. Field names themselves are case-sensitive.
//
// An API method gets the session and the request field list, leaves its
// results in the session (zebctl_session.h) and returns its result (0 or
// more on success, a negative code on failure). It never records the last
// error itself: the dispatcher records the method's result as the last
// error, except in rows flagged TII_ROW_KEEPS_LAST_ERROR, whose method
// reports on earlier calls and must leave their last error standing. When
// the result is 0 or more, the dispatcher appends the row's items, taking
// each value from the session; an item whose value is absent (a null heap
// text) is not written.
//
// A request from a web site (it has an Origin header) to a row flagged
// TII_ROW_USES_KEYS or TII_ROW_READS_FILES runs only when the site may do
// that (TiiSiteConsent); a refused one answers -4010 (also the last error)
// and runs nothing.
//
// The dispatcher owns the selected certificate's lifetime (the session
// holds it): a row flagged TII_ROW_SELECTS chooses the certificate, so the
// previous selection ends before its method runs; a row flagged
// TII_ROW_SIGNS uses the selection once. After a selecting or signing
// method succeeds the dispatcher publishes signCert from the selection
// (its failure is the call's result); after a failure of either, and after
// every signing call, the selection ends. Methods never end it themselves.
#pragma once

#include "zebctl_session.h"

struct tcore_datanode;
struct tcore_list;

typedef int (*TiiMethodFn)(TiiSession &s, tcore_list *fields);

// Result items a method may append (zebctl_session.h defines them).
#define TII_ITEM_ENUMERATOR(id, member) TII_ITEM_##id,
enum TiiItem { TII_ITEM_NONE = 0, TII_RESULT_ITEMS(TII_ITEM_ENUMERATOR) };
#undef TII_ITEM_ENUMERATOR

// Row flags.
enum {
    // The method's result is not recorded as the last error: the method
    // answers about earlier calls, whose last error stays for the next
    // Tii_GetLastError.
    TII_ROW_KEEPS_LAST_ERROR = 1,
    // The method uses a private key (chooses a signing certificate or
    // signs): a web site needs the user's permission (zebctl_site.h).
    TII_ROW_USES_KEYS = 2,
    // The method reads a file the request names by its path, or learns a
    // file's path (the open-file dialog): a web site needs the user's
    // permission.
    TII_ROW_READS_FILES = 4,
    // The method chooses the certificate: the previous selection ends
    // before it runs; signCert follows its choice.
    TII_ROW_SELECTS = 8,
    // The method signs with the selection, which ends after it.
    TII_ROW_SIGNS = 16,
};

struct TiiMethodRow {
    const char *name;       // as pages spell it, e.g. "Tii_GetVersion"
    TiiMethodFn run;
    TiiItem items[2];       // appended in this order when run returns >= 0
    unsigned flags = 0;     // TII_ROW_* (0: the result becomes the last error)
};

#define TII_METHOD_COUNT 40
extern const TiiMethodRow g_tiiMethods[TII_METHOD_COUNT];

// The row whose name equals `method` without regard to ASCII case (the
// first in table order), or null for a null or unknown name.
const TiiMethodRow *TiiFindMethod(const char *method);

// Runs the method named by the field "method" with the session and appends
// its items to `jsondata`. Every request starts with an empty OpenSSL error
// queue, so nothing an earlier request left there can change this answer.
// Returns the last error after the method has run; -2036 (also the last
// error) when the field is missing or names no method.
int CreateResponse(TiiSession &s, tcore_datanode *jsondata, tcore_list *fields);

// The methods of the dispatcher itself and of the log switch.
int Tii_Init(TiiSession &s, tcore_list *fields);             // clear the results, digest SHA-1
int Tii_Clean(TiiSession &s, tcore_list *fields);            // clear the results
int Tii_SetAlgType(TiiSession &s, tcore_list *fields);       // "algType": 0 SHA1 1 SHA256 2 MD5 3 SHA384 4 SHA512 5 SM3
int Tii_GetLastError(TiiSession &s, tcore_list *fields);     // errCode = last error; returns 0, which clears it
int Tii_GetCspLastError(TiiSession &s, tcore_list *fields);  // cspErrcode = the session's provider error
int Tii_GetUUID(TiiSession &s, tcore_list *fields);
int Tii_GetVersion(TiiSession &s, tcore_list *fields);
int Tii_SetLog(TiiSession &s, tcore_list *fields);           // "filePath" (URL-safe base64, UTF-8), "fileSize" (MB)
int Tii_UnSetLog(TiiSession &s, tcore_list *fields);

// Largest log size Tii_SetLog accepts, in megabytes (the size in bytes must
// fit a signed 32-bit value); larger requests are capped to it.
#define TII_SETLOG_MAX_MB 2047
