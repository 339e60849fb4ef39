// timedata.h - the network-adjusted clock.
//
// Owns: nTimeOffset, the correction (in seconds) applied to the local clock:
// the median of the clock offsets reported by the first peers, each peer
// address counted once, at most 200 samples per process. GetAdjustedTime is
// the clock of every consensus time check, of block and transaction times
// and of the wallet.
//
// Rules (AddTimeData):
//  - The window of samples begins with one 0 and holds at most 200 values;
//    the offset is recomputed only when the window's count is odd and at
//    least 5 (the 4th, 6th, ... distinct peer).
//  - A median of 4200 seconds (70 minutes) or more in either direction is
//    not applied: the offset becomes 0. If, in addition, no sample is within
//    5 minutes of our clock (a zero sample does not count), the node warns
//    once per process that the local clock seems wrong: the text goes to
//    strMiscWarning, the log and uiInterface.ThreadSafeMessageBox.
//
// Locks: cs_nTimeOffset guards nTimeOffset and all AddTimeData state. It is a
// leaf lock, except that the clock warning raises ThreadSafeMessageBox while
// it is held: a message-box handler must not call AddTimeData, and must not
// take a lock that is ever held while GetTimeOffset or GetAdjustedTime is
// called.
#ifndef KOVRELD_TIMEDATA_H
#define KOVRELD_TIMEDATA_H

#include "sync.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <vector>

class CNetAddr;

// Median of the last nSize values given (integer mean of the two middle
// values when the count is even). Not thread-safe; its owner locks.
template <typename T>
class CMedianFilter
{
private:
    std::vector<T> vValues; // arrival order
    std::vector<T> vSorted; // the same values, ascending
    unsigned int nSize;

public:
    // The window starts holding the one value initial_value.
    CMedianFilter(unsigned int size, T initial_value) : nSize(size)
    {
        vValues.reserve(size);
        vValues.push_back(initial_value);
        vSorted = vValues;
    }

    void input(T value)
    {
        if (vValues.size() == nSize)
            vValues.erase(vValues.begin());
        vValues.push_back(value);

        vSorted = vValues;
        std::sort(vSorted.begin(), vSorted.end());
    }

    T median() const
    {
        const size_t size = vSorted.size();
        assert(size > 0);
        if (size & 1)
            return vSorted[size / 2];
        return (vSorted[size / 2 - 1] + vSorted[size / 2]) / 2;
    }

    int size() const { return static_cast<int>(vValues.size()); }

    std::vector<T> sorted() const { return vSorted; }
};

extern CCriticalSection cs_nTimeOffset;

// Adds the clock offset (peer time minus our time, seconds) reported by the
// peer at ip; see the rules above. Called by the version-message handler.
void AddTimeData(const CNetAddr& ip, int64_t nOffsetSample);
// The current correction in seconds.
int64_t GetTimeOffset();
// GetTime() + GetTimeOffset(), seconds since 1970-01-01 UTC.
int64_t GetAdjustedTime();

// Test seam: returns the offset and all AddTimeData state (known peers,
// window, the one-time warning flag) to their process-start values.
void ResetTimeData();

#endif // KOVRELD_TIMEDATA_H
