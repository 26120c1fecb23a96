/*
 * Maps a POSIX locale name to a locale identifier. The language part picks a primary id from
 * kLanguages. A listed language_TERRITORY pair picks a full identifier from kLocales. Chinese
 * without a listed territory goes by its script. Any other language gets the default sublanguage
 * 1, shifted left by 10 and combined with the primary id. systemDefaultLcid passes in the first
 * non-empty value of LC_ALL, LC_MESSAGES and LANG.
 */
#include "plat_locale.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace plat {

namespace {

struct LanguageId {
    const char *code;  // ISO 639-1, lower case
    uint32_t primary;
};

// Primary language identifiers of the languages a desktop is likely to use.
const LanguageId kLanguages[] = {
    {"af", 0x36}, {"ar", 0x01}, {"be", 0x23}, {"bg", 0x02}, {"bn", 0x45}, {"ca", 0x03}, {"cs", 0x05},
    {"da", 0x06}, {"de", 0x07}, {"el", 0x08}, {"en", 0x09}, {"es", 0x0A}, {"et", 0x25}, {"eu", 0x2D},
    {"fa", 0x29}, {"fi", 0x0B}, {"fr", 0x0C}, {"gl", 0x56}, {"he", 0x0D}, {"hi", 0x39}, {"hr", 0x1A},
    {"hu", 0x0E}, {"hy", 0x2B}, {"id", 0x21}, {"is", 0x0F}, {"it", 0x10}, {"ja", 0x11}, {"ka", 0x37},
    {"kk", 0x3F}, {"ko", 0x12}, {"lt", 0x27}, {"lv", 0x26}, {"mk", 0x2F}, {"mn", 0x50}, {"ms", 0x3E},
    {"nb", 0x14}, {"nl", 0x13}, {"nn", 0x14}, {"no", 0x14}, {"pl", 0x15}, {"pt", 0x16}, {"ro", 0x18},
    {"ru", 0x19}, {"sk", 0x1B}, {"sl", 0x24}, {"sq", 0x1C}, {"sv", 0x1D}, {"sw", 0x41}, {"ta", 0x49},
    {"th", 0x1E}, {"tr", 0x1F}, {"uk", 0x22}, {"ur", 0x20}, {"uz", 0x43}, {"vi", 0x2A}, {"zh", 0x04},
};

struct LocaleId {
    const char *name;  // language_TERRITORY
    uint32_t lcid;
};

// Territories whose sublanguage is not the language's default one (and the
// default ones the Chinese languages have none of).
const LocaleId kLocales[] = {
    {"zh_TW", 0x0404}, {"zh_CN", 0x0804}, {"zh_HK", 0x0C04}, {"zh_SG", 0x1004}, {"zh_MO", 0x1404},
    {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"en_NZ", 0x1409}, {"en_IE", 0x1809},
    {"en_ZA", 0x1C09}, {"en_IN", 0x4009}, {"en_SG", 0x4809}, {"en_HK", 0x3C09}, {"en_PH", 0x3409},
    {"de_CH", 0x0807}, {"de_AT", 0x0C07}, {"de_LU", 0x1007}, {"de_LI", 0x1407},
    {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"fr_LU", 0x140C},
    {"es_ES", 0x0C0A}, {"es_MX", 0x080A}, {"es_AR", 0x2C0A}, {"es_CO", 0x240A}, {"es_CL", 0x340A},
    {"pt_PT", 0x0816}, {"it_CH", 0x0810}, {"nl_BE", 0x0813}, {"sv_FI", 0x081D}, {"nn_NO", 0x0814},
    {"ar_EG", 0x0C01}, {"ms_BN", 0x083E}, {"sr_RS", 0x241A}, {"uz_UZ", 0x0443},
};

// ASCII-only case folding, so the result does not depend on the current C locale.
std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

uint32_t lcidFromLocaleName(const char *name) {
    if (!name || !*name) return LCID_EN_US;
    std::string full(name);
    // The codeset and the modifier say nothing about the language.
    std::string base = full.substr(0, full.find_first_of(".@"));
    // Cutting at the first "." or "@" turns de_AT.UTF-8@euro into de_AT. A name that starts with
    // "." leaves base empty, which also yields LCID_EN_US.
    if (base == "C" || base == "POSIX" || base.empty()) return LCID_EN_US;

    // language, then territory and script parts in any order.
    std::string language;
    std::string territory;
    std::string script;
    size_t pos = 0;
    // The condition pos <= size lets a trailing separator yield one empty last part, which is
    // ignored. After the last part pos becomes size + 1 and the loop stops. Any four-letter part
    // is a script, and only the first other non-empty part becomes the territory: sr-Latn-RS gives
    // script latn and territory RS.
    for (int part = 0; pos <= base.size(); part++) {
        size_t end = base.find_first_of("_-", pos);
        if (end == std::string::npos) end = base.size();
        std::string p = base.substr(pos, end - pos);
        if (part == 0) {
            language = lower(p);
        } else if (p.size() == 4) {
            script = lower(p);
        } else if (!p.empty() && territory.empty()) {
            territory = upper(p);
        }
        pos = end + 1;
    }

    uint32_t primary = 0;
    for (const LanguageId &l : kLanguages)
        if (language == l.code) primary = l.primary;
    // An unknown language gives LCID_UNSPECIFIED. The English fallback is kept only for null,
    // empty, C and POSIX names.
    if (!primary) return LCID_UNSPECIFIED;

    if (!territory.empty()) {
        std::string key = language + "_" + territory;
        for (const LocaleId &l : kLocales)
            if (key == l.name) return l.lcid;
    }
    if (primary == 0x04) {
        // Chinese without a known territory: the script decides, else the
        // neutral (simplified) identifier.
        return script == "hant" ? 0x7C04 : 0x0004;
    }
    // fr_FR is not in kLocales, so it ends here as 0x0400 | 0x0C = 0x040C.
    return (1u << 10) | primary;
}

uint32_t systemDefaultLcid() {
    // LC_ALL overrides LC_MESSAGES, which overrides LANG. An empty value counts as unset.
    for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *v = getenv(var);
        if (v && *v) return lcidFromLocaleName(v);
    }
    return LCID_EN_US;
}

}  // namespace plat
