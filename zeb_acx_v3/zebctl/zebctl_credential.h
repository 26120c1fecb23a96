// The server credential as the request service sees it: the question that
// chooses HTTPS or plain HTTP, and the validity texts that
// Tii_GetServerValidDate answers. The credential itself (making, storing,
// loading) is topl's: topl_servercred.h and topl_p12.h.
#pragma once
#include <ctime>

class TiiSession;
struct tcore_list;

// Size of the destinations of TiiFormatTime and TiiServerValidDate (the
// API's result fields validFrom and validTo have this size).
#define TII_TIME_TEXT_SIZE 512

// 1 when the stored server credential loads (MAC checked), yields a
// certificate matching its key, and now lies within that certificate's
// validity; else 0. Runs the process-wide crypto start-up first.
int TiiServerCertCheck(void);

// Writes "%d-%d-%d %d:%d:%d" (year, month 1-12, day, hour, minute, second,
// no leading zeros, e.g. "2016-5-3 8:0:0") into dest, which is zeroed first
// and holds TII_TIME_TEXT_SIZE bytes. 0; -1001 for a null argument.
int TiiFormatTime(const struct tm *t, char *dest);

// The validity of the stored server credential's certificate as local-time
// texts of TiiFormatTime, into validFrom and validTo (TII_TIME_TEXT_SIZE
// bytes each, zeroed first). 0; -1001 null destination; -1054 the
// credential cannot be loaded; -3013 the validity cannot be read (also when
// no certificate of the credential matches its key).
int TiiServerValidDate(char *validFrom, char *validTo);

// API method Tii_GetServerValidDate (no fields): the session's validFrom
// and validTo become TiiServerValidDate's texts. Returns its result.
int Tii_GetServerValidDate(TiiSession &s, tcore_list *fields);
