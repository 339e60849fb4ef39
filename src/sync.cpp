// sync.cpp - see sync.h for the contract: the lock-order lookup and, with
// KOVRELD_DEBUG_LOCKORDER, each thread's held locks.
#include "sync.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The last identifier of a lock's name as written at its LOCK:
// "pnode->cs_vSend" -> "cs_vSend", "mempool.cs" -> "cs".
void LastIdentifier(const char* pszName, const char*& pBegin, size_t& nLen)
{
    auto fIdent = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    const char* pEnd = pszName + strlen(pszName);
    while (pEnd > pszName && !fIdent(pEnd[-1]))
        pEnd--;
    const char* p = pEnd;
    while (p > pszName && fIdent(p[-1]))
        p--;
    pBegin = p;
    nLen = (size_t)(pEnd - p);
}

} // namespace

int LockOrderLevel(const char* pszName)
{
    const char* pBegin;
    size_t nLen;
    LastIdentifier(pszName, pBegin, nLen);
    for (const CLockOrderRow& row : LOCK_ORDER)
        if (strlen(row.pszName) == nLen && memcmp(row.pszName, pBegin, nLen) == 0)
            return row.nLevel;
    return -1;
}

#ifdef KOVRELD_DEBUG_LOCKORDER

namespace {

// One lock the thread holds: where it first took it, and how often it holds
// it (re-entries of a recursive lock count, they do not add rows).
struct CHeldLock {
    void* cs;
    const char* pszName;
    const char* pszFile;
    int nLine;
    int nLevel;
    int nCount;
};

// Distinct locks one thread may hold at once; more is a fault of its own.
const int MAX_HELD = 32;

// Plain arrays: trivially destructible, so a lock taken while the thread
// ends still finds its bookkeeping.
thread_local CHeldLock vHeld[MAX_HELD];
thread_local int nHeld = 0;

[[noreturn]] void LockFault(const char* pszText)
{
    fprintf(stderr, "%s\n", pszText);
    fflush(stderr);
    abort();
}

int FindHeld(void* cs)
{
    for (int i = nHeld - 1; i >= 0; i--)
        if (vHeld[i].cs == cs)
            return i;
    return -1;
}

} // namespace

void EnterCritical(const char* pszName, const char* pszFile, int nLine, void* cs, bool fTry)
{
    const int i = FindHeld(cs);
    if (i >= 0) {
        vHeld[i].nCount++;
        return;
    }
    const int nLevel = LockOrderLevel(pszName);
    if (!fTry && nLevel >= 0) {
        for (int j = 0; j < nHeld; j++) {
            const CHeldLock& held = vHeld[j];
            if (held.nLevel >= nLevel) {
                char buf[1024];
                snprintf(buf, sizeof(buf),
                         "Lock order violation: %s (%s:%d) is waited for while %s (%s:%d) is held; "
                         "the order is LOCK_ORDER in src/sync.h",
                         pszName, pszFile, nLine, held.pszName, held.pszFile, held.nLine);
                LockFault(buf);
            }
        }
    }
    if (nHeld == MAX_HELD)
        LockFault("Lock order checker: a thread holds too many locks at once");
    vHeld[nHeld++] = CHeldLock{cs, pszName, pszFile, nLine, nLevel, 1};
}

void LeaveCritical(void* cs)
{
    const int i = FindHeld(cs);
    if (i < 0)
        LockFault("Lock order checker: a lock is released that this thread does not hold");
    if (--vHeld[i].nCount > 0)
        return;
    for (int j = i + 1; j < nHeld; j++)
        vHeld[j - 1] = vHeld[j];
    nHeld--;
}

void AssertLockHeldChecked(const char* pszName, const char* pszFile, int nLine, void* cs)
{
    if (FindHeld(cs) >= 0)
        return;
    char buf[512];
    snprintf(buf, sizeof(buf), "Assertion failed: lock %s not held in %s:%d", pszName, pszFile, nLine);
    LockFault(buf);
}

void AssertLockNotHeldChecked(const char* pszName, const char* pszFile, int nLine, void* cs)
{
    if (FindHeld(cs) < 0)
        return;
    char buf[512];
    snprintf(buf, sizeof(buf), "Assertion failed: lock %s held in %s:%d", pszName, pszFile, nLine);
    LockFault(buf);
}

#endif // KOVRELD_DEBUG_LOCKORDER
