// The desktop's texts in simplified Chinese, traditional Chinese and
// English, and the two rules that pick a language from the locale.
//
// The tray menu picks its language each time it opens; each dialog class
// picks its own each time a dialog initialises and remembers it for the
// next (a locale the rule does not decide keeps the remembered choice).
#pragma once
#include <QString>

#include <cstdint>

#define UI_QT_LANG_SIMPLIFIED 0
#define UI_QT_LANG_TRADITIONAL 1
#define UI_QT_LANG_ENGLISH 2

// The tray menu's rule: Chinese (primary language 4) with sublanguage 1
// (Taiwan) or 3 (Hong Kong) is traditional, any other Chinese simplified,
// every other language English.
int ui_qt_menuLang(uint32_t lcid);

// The dialogs' rule: Chinese sublanguage 2 (PRC) is simplified, 1 or 3
// traditional, any other Chinese (Singapore, Macao, neutral) keeps
// `previous`, every other language English.
int ui_qt_dialogLang(uint32_t lcid, int previous);

enum ui_qt_text_id {
    // tray menu, in menu order
    UI_TEXT_MENU_EXIT,
    UI_TEXT_MENU_CONFIGURE,
    UI_TEXT_MENU_REPAIR,
    UI_TEXT_MENU_SITES,
    // configuration dialog
    UI_TEXT_CFG_TITLE,
    UI_TEXT_CFG_OK,
    UI_TEXT_CFG_CANCEL,
    UI_TEXT_CFG_REPAIR,                // both repair buttons
    UI_TEXT_CFG_CHAIN_NEEDS_REPAIR,
    UI_TEXT_CFG_CHAIN_COMPLETE,
    UI_TEXT_CFG_CHAIN_REPAIRED,
    UI_TEXT_CFG_FIREFOX_NEEDS_REPAIR,
    UI_TEXT_CFG_FIREFOX_GOOD,
    UI_TEXT_CFG_FIREFOX_REPAIRED,
    UI_TEXT_CFG_FIREFOX_NOT_FOUND,
    UI_TEXT_CFG_DENIED,                // insufficient rights, under either row
    // certificate selection
    UI_TEXT_SEL_TITLE,
    UI_TEXT_SEL_PROMPT,
    UI_TEXT_SEL_OK,
    UI_TEXT_SEL_CANCEL,
    UI_TEXT_SEL_COL_NAME,
    UI_TEXT_SEL_COL_ISSUER,
    UI_TEXT_SEL_COL_ALG,
    // PIN entry
    UI_TEXT_PWD_TITLE,
    UI_TEXT_PWD_LABEL,
    UI_TEXT_PWD_OK,
    UI_TEXT_PWD_CANCEL,
    UI_TEXT_PWD_EMPTY,                 // empty-PIN message box: text
    UI_TEXT_PWD_EMPTY_CAPTION,         // and caption
    UI_TEXT_PWD_WRONG,                 // followed by " <tries left>"
    UI_TEXT_PWD_LOCKED,                // followed by "!"
    // a web site asks for permission
    UI_TEXT_SITE_TITLE,
    UI_TEXT_SITE_ASKS,                 // above the list of what it asks for
    UI_TEXT_SITE_CERTS,
    UI_TEXT_SITE_FILES,
    UI_TEXT_SITE_NO_ADDRESS,           // a page without an address of its own ("null")
    UI_TEXT_SITE_ALWAYS,
    UI_TEXT_SITE_ONCE,
    UI_TEXT_SITE_DENY,
    // the remembered sites
    UI_TEXT_SITES_TITLE,
    UI_TEXT_SITES_PROMPT,
    UI_TEXT_SITES_COL_SITE,
    UI_TEXT_SITES_COL_WHAT,
    UI_TEXT_SITES_WHAT_CERTS,          // in the second column
    UI_TEXT_SITES_WHAT_FILES,
    UI_TEXT_SITES_NONE,
    UI_TEXT_SITES_FORGET,
    UI_TEXT_SITES_CLOSE,
    UI_TEXT_COUNT
};

// Text `id` in language `lang` (UTF-8, static). An unknown language gives
// English, an unknown id "".
const char *ui_qt_text(int lang, int id);
QString ui_qt_qtext(int lang, int id);
