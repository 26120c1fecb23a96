// What of a request and of its answer may go into the log.
//
// The log is the user's file, but it must never become a copy of what
// pages send and receive (documents being signed, file contents,
// certificates, signatures, digests, file paths), and no byte a page chose
// may start a line of its own. So the request and the answer are logged as
// their shape: the head as it came (control characters escaped), and each
// field by its name and the length of its value. Only words that steer the
// call and carry nothing of the user's (the method's name, the result code)
// are shown, escaped. While no log is open the two texts are not worked
// out at all (empty): a 4 MiB request costs nothing extra.
#pragma once
#include <cstddef>
#include <string>

// A request as one log line: the head escaped (tcore_log_escape), then the
// body's name=value& pairs with every value but "method"'s replaced by its
// length ("data=(11 bytes)"); a body piece without "=" by its length alone.
std::string TiiLogRequest(const char *data, size_t len);

// An answer (HTTP head and the JSON-like body) as one log line: the head
// escaped, each "name":"value" item with its value replaced by its length
// ("signData":(344 bytes)), except the result codes and the version
// ("err", "errCode", "cspErrcode", "version"), which are kept escaped.
std::string TiiLogAnswer(const char *text);

// A request field's value for a log line: "(N bytes)"; "(none)" for null.
std::string TiiLogValueLength(const char *value);

// A short request word that steers a call (a method or algorithm name) for
// a log line: escaped, cut after 64 bytes ("..." then); "(none)" for null.
std::string TiiLogWord(const char *value);
