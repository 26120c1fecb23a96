// Token drivers registered in the registry (HKEY_LOCAL_MACHINE).
//
//   SOFTWARE\TARN_II\Cryptography\SKF\Provider\<name>      "SKFImagePath"
//   SOFTWARE\TARN_II\Cryptography\PKCS11\Provider\<name>   "P11ImagePath"
//   SOFTWARE\Microsoft\Cryptography\Defaults\Provider\HS   "SKFImagePath"
//
// Names and paths are ANSI text. Out buffers are caller-owned: a path out of
// ZEB_ACX_PROVIDER_SIZE bytes, a name or path list of ZEB_ACX_PROVIDER_MAX
// slots of ZEB_ACX_PROVIDER_SIZE bytes each; every text written ends in a
// NUL inside its slot. Registry values are untrusted: one that does not fit
// its slot is refused, never cut. Failures are logged through the engine log.
#pragma once
#include "zeb_acx_errors.h"

#define ZEB_ACX_PROVIDER_MAX  16    // provider names used per kind (the first in registry order)
#define ZEB_ACX_PROVIDER_SIZE 256   // one name or path slot (at most 255 characters)

typedef char zeb_acx_provider_slots[ZEB_ACX_PROVIDER_MAX][ZEB_ACX_PROVIDER_SIZE];

#define ZEB_ACX_SKF_PROVIDER_KEY "SOFTWARE\\TARN_II\\Cryptography\\SKF\\Provider"
#define ZEB_ACX_P11_PROVIDER_KEY "SOFTWARE\\TARN_II\\Cryptography\\PKCS11\\Provider"
#define ZEB_ACX_HS_PROVIDER_KEY  "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\HS"

// Subkey names of the SKF provider key, in registry order, at most 16; the
// slots are zeroed first. Returns the number of names; -1035 when the key
// cannot be listed (logged with the registry's code) or names is null.
int zeb_acx_getSkfProviderNamesByWow(zeb_acx_provider_slots names);

// "SKFImagePath" of provider `name` into out (zeroed first). Returns the
// path's length; -1001 null or empty name, null out; -1034 when the value
// cannot be read or the key path or value does not fit (logged).
int zeb_acx_getSkfProviderByWow(const char *name, char *out);

// The driver paths of every SKF provider in name order; a provider whose
// path is unreadable or empty takes no slot. Returns the number of paths;
// -1035 as zeb_acx_getSkfProviderNamesByWow.
int zeb_acx_getAllSkfProviders(zeb_acx_provider_slots paths);

// The same three for PKCS#11 ("P11ImagePath"): -1033 names unreadable,
// -1032 path unreadable, -1001.
int zeb_acx_getPkcs11ProviderNamesByWow(zeb_acx_provider_slots names);
int zeb_acx_getPkcs11ProviderByWow(const char *name, char *out);
int zeb_acx_getAllPkcs11Providers(zeb_acx_provider_slots paths);

// "SKFImagePath" of the HS provider key into out (zeroed first). Returns
// its length; -1036 when it cannot be read or out is null. Not logged here:
// discovery logs it.
int zeb_acx_getAll360SkfProvidersByWow(char *out);
// The same; on -1036 *cause (when given) receives the registry's code.
int zeb_acx_getHsProviderPath(char *out, int *cause);
