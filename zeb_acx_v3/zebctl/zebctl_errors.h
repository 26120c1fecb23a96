// Result codes of the request service. API methods report them in the
// response item "err"; codes of the engine and the library pass through
// unchanged.
//
// The request service shares the bands -1xxx, -2xxx and -3xxx with the
// signing engine (docs/errors.md). Where both report the same failure the
// code is the engine's, named here by an alias, so the two cannot drift
// apart; the codes below the aliases are the request service's own.
#pragma once

#include "zeb_acx_errors.h"

#define TII_ERR_ARG               ZEB_ACX_ERR_ARG          // -1001 required field missing or empty, or a null argument
#define TII_ERR_SELECT_CANCELLED  ZEB_ACX_ERR_CANCELLED    // -1005 certificate-selection dialog cancelled
#define TII_ERR_URLB64_ENCODE     ZEB_ACX_ERR_B64_ENCODE   // -1010 (URL-safe) base64 encoding failed
#define TII_ERR_FILE_EMPTY        ZEB_ACX_ERR_FILE_READ    // -1013 file to be signed or hashed unreadable or empty
#define TII_ERR_KEY_ALG           ZEB_ACX_ERR_KEY_ALG      // -2034 selected certificate has another key algorithm
#define TII_ERR_VALIDITY          ZEB_ACX_ERR_TOKEN_CERT   // -3013 a certificate (the server's) cannot be read
#define TII_ERR_ALG               ZEB_ACX_ERR_DIGEST_NAME  // -2035 unknown digest name or numeric algorithm code

#define TII_ERR_TEXT_CONVERT      (-1008)  // UTF-8 / ANSI / UTF-16 conversion failed
#define TII_ERR_URLB64_DECODE     (-1011)  // URL-safe base64 decoding failed
#define TII_ERR_NOT_POST          (-1051)  // request does not begin with "POST"
#define TII_ERR_NO_HEADER_END     (-1052)  // request has no "\r\n\r\n" after its start
#define TII_ERR_NO_CREDENTIAL     (-1054)  // server credential cannot be loaded
#define TII_ERR_OID_NAME          (-1055)  // oidName not one of DN CN OU O U C
#define TII_ERR_FILE_CANCELLED    (-1056)  // open-file dialog cancelled
#define TII_ERR_NO_METHOD         (-2036)  // no "method" field, or no method of that name
#define TII_ERR_ALG_KEY_MISMATCH  (-3030)  // digest does not suit the certificate's key
#define TII_ERR_SITE_REFUSED      (-4010)  // the web site asking may not use the certificates or read
                                           // files (zebctl_site.h): denied, blocked or not asked
#define TII_ERR_HOST_REFUSED      (-4011)  // the request names the server by a name that is not its
                                           // own (Host, zebctl_host.h): nothing was run

static_assert(TII_ERR_ARG == -1001 && TII_ERR_SELECT_CANCELLED == -1005 && TII_ERR_URLB64_ENCODE == -1010 && TII_ERR_FILE_EMPTY == -1013 &&
                  TII_ERR_ALG == -2035,
              "pages rely on these values");
