// URL-safe base64 of the request service: standard base64 with "-" for "+",
// "_" for "/" and "~" for "=". The functions return codes and keep no
// state; the API method that calls them passes a failure on as its result.
#pragma once

// Base64 of the bytes of text up to its NUL, in the URL-safe alphabet.
// Stores a new NUL-terminated string of ((length + 2) / 3) * 4 + 1 bytes
// through out (the caller frees it). Returns the text's length; -1001 for a
// null text or out; -1010 when encoding fails (*out null).
int TiiUrlB64Encode(const char *text, char **out);

// As TiiUrlB64Encode, over the bytes data[0..len) (NUL bytes included).
// -1001 for null data (with len > 0) or out, or a negative len.
int TiiUrlB64EncodeBytes(const unsigned char *data, int len, char **out);

// Converts text in place to the standard alphabet (TiiUrlToB64), then
// decodes it. Stores a new zero-filled buffer of (length / 4) * 3 + 1 bytes
// through out (the caller frees it; bytes after a decoded NUL are there but
// callers read it as a string). Returns the decoded byte count; -1001 for a
// null text or out; -1011 when the text is not base64 (*out null).
int TiiUrlB64Decode(char *text, char **out);

// In place: "-" -> "+", "_" -> "/", "~" -> "=". 0; -1001 for a null text.
int TiiUrlToB64(char *text);

// In place: "+" -> "-", "/" -> "_", "=" -> "~". 0; -1001 for a null text.
int TiiB64ToUrl(char *text);
