// Tii_GetFilePath: the user picks a local file, and the page gets its path
// to hand to the file methods (hashing and signing a file by path).
//
// No fields. A web site needs the user's permission for files first (the
// dispatcher asks, zebctl_site.h): the path it learns tells what is on the
// disk. The question goes to the session's user interface (chooseFile:
// existing files only), whose dialog names the site that asks. The path is UTF-8 text as the system
// names the file: a backslash is an ordinary character of a Linux file
// name, not a separator, so it is kept. It travels as plain text in the
// item "filePath", escaped for JSON (TiiJsonEscape), since a file name may
// hold quotes, backslashes and even control characters.
//
// 0 (filePath holds the path); -1056 when the user cancelled or nobody can
// be asked (filePath unchanged); -10003 when the path needs more than the
// field's 511 bytes (filePath emptied: a cut path would name another file).
#pragma once
#include <string>

class TiiSession;
struct tcore_list;

int Tii_GetFilePath(TiiSession &s, tcore_list *fields);

