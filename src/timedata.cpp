// timedata.cpp - the network-adjusted clock; see timedata.h.

#include "timedata.h"

#include "netbase.h"
#include "ui_interface.h"
#include "util.h"

#include <set>
#include <string>

CCriticalSection cs_nTimeOffset;

namespace {

const unsigned int TIME_SAMPLES_MAX = 200;
// A median this far from our clock (either way) is not trusted.
const int64_t MAX_OFFSET_APPLIED = 70 * 60;
// A peer this close to our clock suggests our clock is fine after all.
const int64_t CLOSE_PEER_OFFSET = 5 * 60;

int64_t nTimeOffset GUARDED_BY(cs_nTimeOffset) = 0;

// The samples, reached through State(), which requires cs_nTimeOffset.
struct TimeDataState
{
    std::set<CNetAddr> setKnown;                 // peers whose sample was taken
    CMedianFilter<int64_t> vTimeOffsets{TIME_SAMPLES_MAX, 0};
    bool fDone = false;                          // the clock warning was given
};

TimeDataState& State() EXCLUSIVE_LOCKS_REQUIRED(cs_nTimeOffset)
{
    static TimeDataState state;
    return state;
}

// |n| < limit, written so that no value of n overflows (a peer chooses its
// sample, INT64_MIN included).
bool WithinMagnitude(int64_t n, int64_t limit)
{
    return n > -limit && n < limit;
}

} // namespace

int64_t GetTimeOffset()
{
    LOCK(cs_nTimeOffset);
    return nTimeOffset;
}

int64_t GetAdjustedTime()
{
    return GetTime() + GetTimeOffset();
}

void AddTimeData(const CNetAddr& ip, int64_t nOffsetSample)
{
    LOCK(cs_nTimeOffset);
    TimeDataState& st = State();

    // Each address counts once per process, and at most 200 ever count.
    if (st.setKnown.size() == TIME_SAMPLES_MAX)
        return;
    if (!st.setKnown.insert(ip).second)
        return;

    st.vTimeOffsets.input(nOffsetSample);
    LogPrintf("Added time data, samples %d, offset %+d (%+d minutes)\n",
              st.vTimeOffsets.size(), nOffsetSample, nOffsetSample / 60);

    // Only odd counts have a true middle value; wait for a few peers first.
    if (st.vTimeOffsets.size() < 5 || st.vTimeOffsets.size() % 2 != 1)
        return;

    const int64_t nMedian = st.vTimeOffsets.median();
    const std::vector<int64_t> vSorted = st.vTimeOffsets.sorted();
    if (WithinMagnitude(nMedian, MAX_OFFSET_APPLIED)) {
        nTimeOffset = nMedian;
    } else {
        nTimeOffset = 0;

        if (!st.fDone) {
            // A peer close to our own clock means the others are the odd ones
            // out; only when there is none is our clock suspect.
            bool fMatch = false;
            for (int64_t nOffset : vSorted)
                if (nOffset != 0 && WithinMagnitude(nOffset, CLOSE_PEER_OFFSET))
                    fMatch = true;

            if (!fMatch) {
                st.fDone = true;
                const std::string strMessage = _("Warning: Please check that your computer's date and time are correct! If your clock is wrong Kovrel will not work properly.");
                strMiscWarning = strMessage;
                LogPrintf("*** %s\n", strMessage);
                uiInterface.ThreadSafeMessageBox(strMessage, "", CClientUIInterface::MSG_WARNING);
            }
        }
    }
    if (fDebug) {
        std::string strSamples;
        for (int64_t n : vSorted)
            strSamples += strprintf("%+d  ", n);
        strSamples += "|  ";
        LogPrintf(strSamples);
    }
    LogPrintf("nTimeOffset = %+d  (%+d minutes)\n", nTimeOffset, nTimeOffset / 60);
}

void ResetTimeData()
{
    LOCK(cs_nTimeOffset);
    State() = TimeDataState();
    nTimeOffset = 0;
}
