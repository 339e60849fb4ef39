// wallet_damage.h - random damage to a database file's pages, and what the
// library's own aggressive salvage still reads of a damaged file (an oracle
// that shares nothing with the wallet's salvage code).
//
// A file is its bytes (std::string) with pages of nPageSize bytes; page 0 is
// the meta page. The page header as the library writes it (little endian):
// page number at 8, previous and next page at 12 and 16, item count at 20,
// start of the items at 22, level at 24, type at 25; item offsets from 26.
// The meta page: page size at 20, flags at 26 (metaflags), last page at 32.
//
// Damage is drawn from a seed alone (std::mt19937), so that a case is
// replayed from its seed and the file it was drawn for. The pages it
// destroys (zeroed, random bytes, typed as a page of another kind of
// database, or cut off) are listed when they were pages of the file's tree
// (internal pages, leaves, overflow pages): losing one loses records, which
// a salvage must report. Free of GoogleTest.
#ifndef KOVRELD_TESTS_WALLET_DAMAGE_H
#define KOVRELD_TESTS_WALLET_DAMAGE_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <db_cxx.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace walletdamage {

// Page types of the library's format.
const unsigned char P_INVALID = 0, P_HASH_UNSORTED = 2, P_IBTREE = 3, P_LBTREE = 5, P_OVERFLOW = 7,
                    P_HASHMETA = 8, P_QAMMETA = 10, P_QAMDATA = 11, P_HASH = 13, P_HEAPMETA = 14, P_HEAP = 15,
                    P_IHEAP = 16;
const unsigned char B_KEYDATA = 1;

inline uint32_t Get32(const std::string& s, size_t nPos)
{
    uint32_t n = 0;
    for (int i = 3; i >= 0; i--)
        n = (n << 8) | static_cast<unsigned char>(s[nPos + i]);
    return n;
}
inline uint16_t Get16(const std::string& s, size_t nPos)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(s[nPos]) | (static_cast<unsigned char>(s[nPos + 1]) << 8));
}
inline void Put32(std::string& s, size_t nPos, uint32_t n)
{
    for (int i = 0; i < 4; i++)
        s[nPos + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
}

// A tree page: an internal page, a leaf or an overflow page.
inline bool IsTreePage(unsigned char nType)
{
    return nType == P_IBTREE || nType == P_LBTREE || nType == P_OVERFLOW;
}

// What one draw did to a file.
struct CDamage {
    std::string strWhat;              // the steps, for the failure message
    std::set<uint32_t> setDestroyed;  // tree pages of the sound file destroyed or cut off
    std::set<uint32_t> setRelinked;   // tree pages whose links point at themselves, page 0 or past the end
    bool fMetaLost = false;           // page 0 zeroed or overwritten
    bool fCut = false;
};

// Damages strFile (whole pages of nPageSize bytes) as drawn from nSeed: page
// 0 lost, with a cut or not, or 1-5 pages each zeroed, overwritten with
// random bytes, typed as a heap, hash or queue page, or linked to itself, to
// page 0 or past the end, now and then with a cut too.
inline CDamage DamageFile(std::string& strFile, uint32_t nPageSize, uint32_t nSeed)
{
    std::mt19937 rng(nSeed);
    CDamage d;
    const std::string strSound = strFile;
    const uint32_t nPages = static_cast<uint32_t>(strFile.size() / nPageSize);
    auto Type = [&](uint32_t nPage) { return static_cast<unsigned char>(strSound[size_t(nPage) * nPageSize + 25]); };
    auto Note = [&](const std::string& s) { d.strWhat += (d.strWhat.empty() ? "" : ", ") + s; };
    auto Destroyed = [&](uint32_t nPage) {
        if (IsTreePage(Type(nPage)))
            d.setDestroyed.insert(nPage);
    };
    const int nShape = static_cast<int>(rng() % 8);
    if (nShape == 0 || nShape == 1) {
        // The meta page zeroed (or overwritten), with a cut after it now and then.
        const bool fZero = rng() % 3 != 0;
        for (uint32_t i = 0; i < nPageSize; i++)
            strFile[i] = fZero ? 0 : static_cast<char>(rng());
        d.fMetaLost = true;
        Note(fZero ? "page 0 zeroed" : "page 0 random");
    } else if (nShape == 2) {
        // The meta page naming a last page past the file's end.
        const uint32_t nLast = rng() % 2 ? 0xFFFFFFFFu : nPages + 1 + rng() % 64;
        Put32(strFile, 32, nLast);
        Note("page 0 names last page " + std::to_string(nLast));
    }
    if (nShape != 0) {
        const int nCount = 1 + static_cast<int>(rng() % 5);
        for (int n = 0; n < nCount && nPages > 2; n++) {
            const uint32_t nPage = 1 + rng() % (nPages - 1);
            const size_t nStart = size_t(nPage) * nPageSize;
            const std::string strPage = "page " + std::to_string(nPage) + " (type " + std::to_string(Type(nPage)) + ")";
            switch (rng() % 6) {
            case 0:
                std::fill(strFile.begin() + nStart, strFile.begin() + nStart + nPageSize, '\0');
                Destroyed(nPage);
                Note(strPage + " zeroed");
                break;
            case 1: {
                for (uint32_t i = 0; i < nPageSize; i++)
                    strFile[nStart + i] = static_cast<char>(rng());
                // Half of them keep their number, so that only their content is wrong.
                if (rng() % 2)
                    Put32(strFile, nStart + 8, nPage);
                Destroyed(nPage);
                Note(strPage + " random");
                break;
            }
            case 2: {
                const unsigned char TYPES[] = {P_HEAPMETA, P_HEAP, P_IHEAP, P_HASH_UNSORTED, P_HASH, P_HASHMETA,
                                               P_QAMMETA, P_QAMDATA};
                const unsigned char nType = TYPES[rng() % sizeof(TYPES)];
                strFile[nStart + 25] = static_cast<char>(nType);
                // Now and then random counts and offsets with the type.
                if (rng() % 2) {
                    for (size_t i = 20; i < 25; i++)
                        strFile[nStart + i] = static_cast<char>(rng());
                }
                Destroyed(nPage);
                Note(strPage + " typed " + std::to_string(nType));
                break;
            }
            default: {
                // A link: to the page itself, to page 0 or past the end.
                const int nTo = static_cast<int>(rng() % 3);
                const uint32_t nTarget =
                    nTo == 0 ? nPage : nTo == 1 ? 0 : (rng() % 2 ? nPages + rng() % 16 : 0xFFFFFFF0u);
                std::string strLink;
                if (Type(nPage) == P_IBTREE && Get16(strSound, nStart + 20) > 0) {
                    // A child of an internal page (the page number 4 bytes into the item).
                    const uint16_t nItems = Get16(strSound, nStart + 20);
                    const uint16_t nItem = static_cast<uint16_t>(rng() % nItems);
                    const uint16_t nOffset = Get16(strSound, nStart + 26 + 2 * nItem);
                    if (uint32_t(nOffset) + 8 <= nPageSize) {
                        Put32(strFile, nStart + nOffset + 4, nTarget);
                        strLink = "child " + std::to_string(nItem);
                    }
                }
                if (strLink.empty()) {
                    const size_t nField = rng() % 2 ? 16 : 12;
                    Put32(strFile, nStart + nField, nTarget);
                    strLink = nField == 16 ? "next" : "prev";
                }
                if (IsTreePage(Type(nPage)))
                    d.setRelinked.insert(nPage);
                Note(strPage + " " + strLink + " -> " + std::to_string(nTarget));
                break;
            }
            }
        }
    }
    if (nPages > 3 && (nShape == 1 || rng() % 6 == 0)) {
        // A cut at or inside a page.
        const uint32_t nCut = 2 + rng() % (nPages - 2);
        const size_t nInside = rng() % 2 ? 0 : 1 + rng() % (nPageSize - 1);
        strFile.resize(size_t(nCut) * nPageSize + nInside);
        for (uint32_t nPage = nCut; nPage < nPages; nPage++)
            Destroyed(nPage);
        d.fCut = true;
        Note("cut at page " + std::to_string(nCut) + " + " + std::to_string(nInside) + " bytes");
    }
    return d;
}

// Runs fn in a child process; its wait status, or -1 when it had not ended
// after nMillis (it is killed then).
inline int RunChildWithin(int64_t nMillis, const std::function<int()>& fn)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > nMillis) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
    return status;
}

// The items (bytes) of a salvage dump as the library prints it without
// DB_PRINTABLE: a line of hex digits after a space per item, between
// "HEADER=END" and "DATA=END"; a line cut short (the salvage was stopped)
// is left out.
inline std::vector<std::string> DumpItems(const std::string& strDump)
{
    std::vector<std::string> vItems;
    size_t nPos = 0;
    while (nPos < strDump.size()) {
        const size_t nEnd = strDump.find('\n', nPos);
        if (nEnd == std::string::npos)
            break;
        const std::string strLine = strDump.substr(nPos, nEnd - nPos);
        nPos = nEnd + 1;
        if (strLine.empty() || strLine[0] != ' ' || strLine.size() % 2 != 1)
            continue;
        std::string strItem;
        bool fHex = true;
        for (size_t i = 1; fHex && i + 1 < strLine.size() + 1; i += 2) {
            unsigned int n = 0;
            fHex = sscanf(strLine.c_str() + i, "%2x", &n) == 1 && isxdigit(strLine[i]) && isxdigit(strLine[i + 1]);
            strItem.push_back(static_cast<char>(n));
        }
        if (fHex)
            vItems.push_back(strItem);
    }
    return vItems;
}

// The library's aggressive salvage of the file at strPath, run by itself (no
// environment) in a child process given nMillis: the text it printed until
// it ended or was stopped (a salvage that hangs or aborts still printed
// what it read; the output is unbuffered). fEnded: it ended by itself.
inline std::string AggressiveDump(const std::string& strPath, const std::string& strOut, int64_t nMillis, bool& fEnded)
{
    const int status = RunChildWithin(nMillis, [&] {
        // The library's complaints about the file are no news here.
        const int fdNull = open("/dev/null", O_WRONLY);
        if (fdNull >= 0)
            dup2(fdNull, STDERR_FILENO);
        std::ofstream out;
        out.rdbuf()->pubsetbuf(nullptr, 0);
        out.open(strOut, std::ios::binary | std::ios::trunc);
        Db db(nullptr, DB_CXX_NO_EXCEPTIONS);
        db.verify(strPath.c_str(), nullptr, &out, DB_SALVAGE | DB_AGGRESSIVE);
        out.flush();
        return 0;
    });
    fEnded = status != -1 && WIFEXITED(status);
    std::ifstream in(strOut, std::ios::binary);
    std::string strDump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(strOut.c_str());
    return strDump;
}

} // namespace walletdamage

#endif // KOVRELD_TESTS_WALLET_DAMAGE_H
