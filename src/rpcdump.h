// rpcdump.h - the wallet dump file: its text forms of times and labels, and
// the reading of its key lines. The commands that move keys in and out of
// the wallet (dumpprivkey, importprivkey, dumpwallet, importwallet) are
// declared with the other handlers in rpcserver.h.
//
// The file is plain text, one record per line, each ended by a line feed:
// five header lines (comments and an empty line), then one key line per
// key, then an empty line and "# End of dump". A key line is
//   <secret> <time> label=<escaped label> # addr=<address>
//   <secret> <time> reserve=1 # addr=<address>     (a key-pool key)
//   <secret> <time> change=1 # addr=<address>      (any other key)
// with the secret in Base58Check secret form and the time in UTC as
// YYYY-MM-DDTHH:MM:SSZ. Labels are escaped so that they hold no space.
//
// Owns: the five time patterns the reader tries (built once, at program
// start). No locks, no other state: everything here is a pure function of
// its arguments, safe from any thread.
#ifndef KOVRELD_RPCDUMP_H
#define KOVRELD_RPCDUMP_H

#include "util.h"

#include <string>

// What DecodeDumpTime answers for a text no pattern reads: the time
// library's "not a date" marker in whole seconds, later than any real time.
static const int64 DUMP_TIME_UNREADABLE = 9223372036854LL;

// A byte of 32 or less, of 128 or more, or "%" becomes "%" and two
// lower-case hexadecimal digits; every other byte is copied.
std::string EncodeDumpString(const std::string& str);

// The reverse, lenient: "%" with at least two characters after it takes
// them as two digits (not validated: any character has a digit value);
// anything else, a "%" near the end included, is copied.
std::string DecodeDumpString(const std::string& str);

// Seconds since 1970 as YYYY-MM-DDTHH:MM:SSZ (UTC).
std::string EncodeDumpTime(int64 nTime);

// Seconds since 1970 (UTC) of the first of five patterns that reads the
// text: "%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%d %H:%M:%S", "%Y/%m/%d %H:%M:%S",
// "%d.%m.%Y %H:%M:%S", "%Y-%m-%d"; DUMP_TIME_UNREADABLE when none does.
int64 DecodeDumpTime(const std::string& str);

// One line of a dump file as importwallet reads it.
struct CDumpKeyLine {
    std::string strSecret; // the first field, not yet decoded
    int64 nTime = 0;       // the second field through DecodeDumpTime
    bool fLabel = true;    // false after "change=1" or "reserve=1"
    std::string strLabel;  // the unescaped value of the last "label=" field
};

// Splits a line at spaces (runs of spaces are one separator; a leading
// space gives an empty first field) and reads its fields up to the first
// one that begins with "#". False for a line to skip: empty, a comment
// ("#" first), or fewer than two fields.
bool ParseDumpLine(const std::string& strLine, CDumpKeyLine& line);

#endif // KOVRELD_RPCDUMP_H
