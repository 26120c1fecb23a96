// The user's locale as a Windows locale identifier (LCID), for code that
// picks its texts by language the way the Windows program did.
//
// The locale is the messages locale of the C library: the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty. Its POSIX name
// (language[_territory][.codeset][@modifier], or a BCP 47 tag with "-")
// maps to the LCID Windows gives the same locale: zh_CN 0x0804, zh_TW
// 0x0404, zh_HK 0x0C04, zh_SG 0x1004, zh_MO 0x1404, en_US 0x0409, de_DE
// 0x0407, ... An LCID is (sublanguage << 10) | primary language.
#pragma once
#include <cstdint>

namespace plat {

// No locale variable set, "C" and "POSIX": the C library speaks English then.
inline constexpr uint32_t LCID_EN_US = 0x0409;
// A language Windows has no identifier for here.
inline constexpr uint32_t LCID_UNSPECIFIED = 0x1000;

// Primary language and sublanguage of an LCID.
inline constexpr uint32_t lcidPrimary(uint32_t lcid) { return lcid & 0x3FF; }
inline constexpr uint32_t lcidSub(uint32_t lcid) { return (lcid >> 10) & 0x3F; }

// The LCID of a locale name. A known language with a territory this table
// does not know gets the language's default sublanguage (1); Chinese gets
// the neutral simplified identifier 0x0004 then, as on Windows ("zh"), and
// the script tags "Hant" / "Hans" give 0x7C04 / 0x0004. Null, empty, "C"
// and "POSIX" give LCID_EN_US; an unknown language LCID_UNSPECIFIED.
uint32_t lcidFromLocaleName(const char *name);

// The LCID of the current messages locale, read from the environment at
// every call.
uint32_t systemDefaultLcid();

}  // namespace plat
