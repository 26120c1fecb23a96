// Executable-name matching for the stop tool: a byte-wise glob where "?"
// stands for any one byte and "*" for any run of bytes (none included).
// Letter case counts: "Sealdesk_corvina" is not "sealdesk*".
#pragma once

// Returns 1 when `name` matches `pattern` as a whole, 0 when it does not or
// when either is null. Both are NUL-terminated byte strings; no character
// set is assumed, so a multi-byte UTF-8 character is several "?".
int halt_match(const char *name, const char *pattern);
