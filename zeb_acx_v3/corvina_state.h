// What the signing server holds for the whole process, and its release at
// the end.
#pragma once

class TiiServer;

// Frees what requests left behind, in the order its users need: the
// session's selected certificate and results (a token certificate's
// release reaches its driver), then the token drivers (SKF, PKCS#11), the
// SM2 curve, and last the log.
//
// Only after `server` has been joined: until then the serving thread may
// be in the middle of a request that uses every one of these.
void corvina_releaseState(TiiServer &server);
