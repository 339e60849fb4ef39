// log_capture.h - the log as tests see it: silenced, every debug category
// on, or collected as text.
//
// The classes change the process-wide logging switches (fPrintToConsole,
// fPrintToDebugLog, fDebug, -debug) for their lifetime and restore them when
// they end, so they must not overlap on different threads. Free of
// GoogleTest so that benchmarks can use them too.
#ifndef KOVRELD_TESTS_LOG_CAPTURE_H
#define KOVRELD_TESTS_LOG_CAPTURE_H

#include "test_state.h"
#include "util.h"

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace testutil {

// Silences the log: neither the console nor the debug log file is written.
class CQuietLog
{
public:
    CQuietLog() : fSavedConsole(fPrintToConsole), fSavedDebugLog(fPrintToDebugLog)
    {
        fPrintToConsole = false;
        fPrintToDebugLog = false;
    }
    ~CQuietLog()
    {
        fPrintToConsole = fSavedConsole;
        fPrintToDebugLog = fSavedDebugLog;
    }
    CQuietLog(const CQuietLog&) = delete;
    CQuietLog& operator=(const CQuietLog&) = delete;

private:
    bool fSavedConsole;
    bool fSavedDebugLog;
};

// Turns every debug category on while it lives, written nowhere unless a
// test captures it (fPrintToConsole and fPrintToDebugLog off). It holds a
// state guard (test_state.h): when it ends, all the process-wide state is
// put back as it was when it was made, the options and log switches with
// the rest, so a fixture may hold it instead of a guard of its own. Each
// thread reads -debug once, at its first categorised message: make this
// before the thread logs anything of a category.
class CDebugCategories
{
public:
    CDebugCategories()
    {
        fDebug = true;
        mapMultiArgs["-debug"] = {""};
        fPrintToConsole = false;
        fPrintToDebugLog = false;
    }
    CDebugCategories(const CDebugCategories&) = delete;
    CDebugCategories& operator=(const CDebugCategories&) = delete;

private:
    CStateGuard state;
};

// Collects what the log writes while it lives: the log goes to standard
// output, whose descriptor is redirected into a temporary file.
class CLogCapture
{
public:
    CLogCapture() : fSavedConsole(fPrintToConsole), fSavedDebugLog(fPrintToDebugLog)
    {
        fflush(stdout);
        file = tmpfile();
        nSavedFd = dup(fileno(stdout));
        if (file == nullptr || nSavedFd < 0 || dup2(fileno(file), fileno(stdout)) < 0)
            throw std::runtime_error("CLogCapture: cannot redirect standard output");
        fPrintToConsole = true;
        fPrintToDebugLog = false;
    }
    ~CLogCapture() { Finish(); }
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    // Ends the capture (once) and returns the text.
    std::string Finish()
    {
        if (file != nullptr) {
            fflush(stdout);
            dup2(nSavedFd, fileno(stdout));
            close(nSavedFd);
            rewind(file);
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), file)) > 0)
                text.append(buf, n);
            fclose(file);
            file = nullptr;
            fPrintToConsole = fSavedConsole;
            fPrintToDebugLog = fSavedDebugLog;
        }
        return text;
    }

private:
    bool fSavedConsole;
    bool fSavedDebugLog;
    FILE* file = nullptr;
    int nSavedFd = -1;
    std::string text;
};

} // namespace testutil

#endif // KOVRELD_TESTS_LOG_CAPTURE_H
