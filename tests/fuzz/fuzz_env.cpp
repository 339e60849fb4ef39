// fuzz_env.cpp - linked into every fuzz target (not a target itself).
//
// Before any input runs, the process gets a temporary home directory
// (test_home.h), removed when it exits, and the debug log is switched off:
// a target whose code logs (a failed signature check, say) writes neither
// to the user's real data directory nor, during a long fuzzing run, to a
// log that grows without end.
#include "../test_home.h"

#include "util.h"

namespace {

struct CFuzzEnvironment {
    testutil::CTempHome home{"kovrel-fuzz"};
    CFuzzEnvironment()
    {
        fPrintToDebugLog = false;
        fPrintToConsole = false;
    }
};

// fPrintToDebugLog and fPrintToConsole are constant-initialised, so they are
// set before this dynamic initialiser runs in any order.
CFuzzEnvironment fuzzEnvironment;

} // namespace
