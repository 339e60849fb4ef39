// version.h - the node's version numbers and the texts derived from them.
//
// Owns: compile-time constants only (plus the version-text helpers declared
// in util.h). No state, no locks.
//
// CLIENT_VERSION encodes major*1,000,000 + minor*10,000 + revision*100 + build
// and is the version the database layer writes its records with.
// PROTOCOL_VERSION is the version of network streams and of object hashing;
// changing either changes bytes on disk or on the wire.
#ifndef KOVRELD_VERSION_H
#define KOVRELD_VERSION_H

#include <string>

static const int CLIENT_VERSION_MAJOR = 1;
static const int CLIENT_VERSION_MINOR = 6;
static const int CLIENT_VERSION_REVISION = 1;
static const int CLIENT_VERSION_BUILD = 2;

static const int CLIENT_VERSION = 1000000 * CLIENT_VERSION_MAJOR
                                + 10000 * CLIENT_VERSION_MINOR
                                + 100 * CLIENT_VERSION_REVISION
                                + 1 * CLIENT_VERSION_BUILD;

static const int PROTOCOL_VERSION = 60012;

// Peers above this version answer a "ping" with a "pong"; older ones are
// given longer to stay silent.
static const int PONG_VERSION = 60000;
// Peers of versions from NOBLKS_VERSION_START up to, not including,
// NOBLKS_VERSION_END are not asked for the block download.
static const int NOBLKS_VERSION_START = 60002;
static const int NOBLKS_VERSION_END = 60006;

extern const std::string CLIENT_NAME;  // "Kovrel"
extern const std::string CLIENT_BUILD; // "1.6.1.1": its own constant, not derived from CLIENT_VERSION
extern const std::string CLIENT_DATE;  // build date and time

#endif // KOVRELD_VERSION_H
