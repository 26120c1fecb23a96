// Driver module loader: the one place where token drivers (SKF, PKCS#11)
// are loaded into the process, their functions resolved and unloaded again.
//
// Modules live in a table keyed by path (exact comparison): a path is loaded
// once, and every further load of it, by whichever adapter or record asks,
// shares that library and adds a reference. A library is unloaded when its
// last reference is released, or by tutil_module_unloadAll.
//
// A caller describes the functions it needs as a name table: one row per
// exported name, saying where in the caller's function block the address
// goes and whether the module is refused without it. Positions in the table
// are the caller's own numbering (a missing function is reported by its row).
//
// Libraries are opened with tcore_loadLibrary, so a path must be valid text
// here as everywhere else the system loads a library.
//
// Every failure leaves a message naming the module path (and, for a missing
// function, its name) for tutil_module_error. The loader itself does not log:
// each adapter logs in its own words.
//
// Not thread-safe: like the adapters built on it, it belongs to one thread
// (the request server's).
#pragma once

#include <cstddef>

#define TUTIL_MODULE_ERR_LOAD (-160101)  // the library cannot be loaded
#define TUTIL_MODULE_ERR_FUNC (-160102)  // a required function is not exported

// One row of a name table.
struct tutil_module_func {
    const char *name;  // exported symbol
    size_t offset;     // where its address goes in the caller's block (offsetof)
    int required;      // 1: the module is refused without it; 0: left null when missing
};

// Loads the library at `path`, or shares it when the path is loaded already,
// and resolves the `count` rows of `table` into `block` (`blockSize` octets,
// every row's pointer must fit). Returns the module id (1 or more; ids are
// never handed out twice), holding one reference the caller releases with
// tutil_module_release. On failure nothing is held and the block is zeroed:
// -10002 for a null or empty path, a null table or block with rows, a
// negative count or a row outside the block; -160101 when the library cannot
// be loaded (errno as the system loader left it); -160102 when a required
// function is missing (*missingRow, when given, receives the first missing
// row's index).
int tutil_module_load(const char *path, const tutil_module_func *table, int count, void *block,
                      size_t blockSize, int *missingRow);

// Drops one reference; the library is unloaded with the last. Unknown ids
// (also those of modules unloaded by tutil_module_unloadAll) are ignored.
void tutil_module_release(int module);

// The path the module was loaded from, or null for an unknown id. Valid
// until the module is unloaded.
const char *tutil_module_path(int module);

// The system's library handle of the module, or null for an unknown id.
void *tutil_module_handle(int module);

// Number of libraries in the table.
int tutil_module_count(void);

// References held on the library loaded from `path` (exact comparison);
// 0 when it is not loaded.
int tutil_module_references(const char *path);

// Registers a function that tutil_module_unloadAll calls before it unloads
// anything, so that a user of modules can shut its drivers down (C_Finalize)
// and forget the functions it resolved. Registering a function again does
// nothing; a null function is ignored.
void tutil_module_onUnloadAll(void (*fn)(void));

// Runs the registered functions (latest first), then unloads every library
// still loaded and empties the table. For the process's exit path; a later
// load starts afresh.
void tutil_module_unloadAll(void);

// The message of this thread's last failed tutil_module_load ("" after a
// success): it names the module path, and the missing function when one is.
const char *tutil_module_error(void);
