// file_faults.h - a file seam (fileio.h) for tests: real files underneath,
// with chosen operations made to fail and a simulated power loss.
//
// CFaultyFileIO installs itself while it lives and puts the previous seam
// back when it ends. Failures: Fail(op, nAfter, nErr) lets nAfter more calls
// of op succeed, then fails every later one with errno nErr (without doing
// the real work) until Heal(op).
//
// Power loss: for every file opened through it for writing, the seam keeps
// what the last successful Sync made durable (the file's content when first
// opened counts as durable). DropUnsynced() puts each such file back to
// exactly that: bytes written since, appended or overwritten, are gone; a
// file created and never synced disappears. Call it once the writers have
// closed their files (the "crashed" node is gone): a FILE still open would
// flush its buffer afterwards. Files opened only for reading are not
// tracked, but a Sync through such a handle makes a tracked file durable as
// it stands (fsync works on any handle). Durable(path) tells what a power
// loss would leave of a file now, and OnSync, when set, runs after every
// successful Sync (outside the seam's lock, in the syncing thread). The seam
// is thread-safe: the block database syncs block files from its own thread.
// Free of GoogleTest so that benchmarks can use it too.
#ifndef KOVRELD_TESTS_FILE_FAULTS_H
#define KOVRELD_TESTS_FILE_FAULTS_H

#include "fileio.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace testutil {

class CFaultyFileIO : public CFileIO
{
public:
    enum Op { OPEN, WRITE, FLUSH, SYNC, CLOSE, OP_COUNT };

    CFaultyFileIO() : pprev(SetFileIO(this)) {}
    ~CFaultyFileIO() override { SetFileIO(pprev); }
    CFaultyFileIO(const CFaultyFileIO&) = delete;
    CFaultyFileIO& operator=(const CFaultyFileIO&) = delete;

    void Fail(Op op, int nAfter = 0, int nErr = EIO)
    {
        std::lock_guard<std::recursive_mutex> lock(cs);
        vFault[op] = Fault{true, nAfter, nErr};
    }
    void Heal(Op op)
    {
        std::lock_guard<std::recursive_mutex> lock(cs);
        vFault[op] = Fault{};
    }
    // Calls of op so far, failed ones included.
    int Calls(Op op) const
    {
        std::lock_guard<std::recursive_mutex> lock(cs);
        return vCalls[op];
    }

    // What a power loss now would leave of the file at strPath.
    enum Durability { UNTRACKED, DURABLE_PREFIX, GONE };
    Durability Durable(const std::string& strPath, uint64_t& nSizeRet) const
    {
        std::lock_guard<std::recursive_mutex> lock(cs);
        nSizeRet = 0;
        auto it = mapFiles.find(strPath);
        if (it == mapFiles.end())
            return UNTRACKED;
        if (!it->second.fExisted && !it->second.fSynced)
            return GONE;
        // Overwrites of durable bytes are not modelled here: the block files
        // are only appended to.
        nSizeRet = it->second.nDurable;
        return DURABLE_PREFIX;
    }

    std::function<void()> OnSync;

    FILE* Open(const boost::filesystem::path& path, const char* pszMode) override
    {
        std::lock_guard<std::recursive_mutex> lock(cs);
        if (Failing(OPEN))
            return nullptr;
        const bool fWriting = strpbrk(pszMode, "aw+") != nullptr;
        const std::string strPath = path.string();
        if (fWriting && !mapFiles.count(strPath)) {
            FileState& state = mapFiles[strPath];
            boost::system::error_code ec;
            state.fExisted = boost::filesystem::exists(path, ec);
            state.nDurable = state.fExisted ? boost::filesystem::file_size(path, ec) : 0;
            // Opening with "w" truncates: the old content must come back.
            if (state.fExisted && strchr(pszMode, 'w'))
                state.vUndo.emplace_back(0, ReadRange(strPath, 0, state.nDurable));
        }
        FILE* file = CFileIO::Open(path, pszMode);
        if (file != nullptr)
            mapOpen[file] = OpenFile{strPath, strchr(pszMode, 'a') != nullptr, fWriting};
        return file;
    }

    bool Write(FILE* file, const void* pdata, size_t nSize) override
    {
        std::lock_guard<std::recursive_mutex> lock(cs);
        if (Failing(WRITE))
            return false;
        auto it = mapOpen.find(file);
        if (it != mapOpen.end() && it->second.fWriting && !it->second.fAppend) {
            // An overwrite of durable bytes: keep what they were.
            FileState& state = mapFiles[it->second.strPath];
            off_t nPos = ftello(file);
            if (nPos >= 0 && (uint64_t)nPos < state.nDurable) {
                uint64_t nEnd = std::min<uint64_t>(state.nDurable, (uint64_t)nPos + nSize);
                fflush(file); // bytes buffered before this write reach the file first
                state.vUndo.emplace_back((uint64_t)nPos, ReadRange(it->second.strPath, nPos, nEnd - nPos));
            }
        }
        return CFileIO::Write(file, pdata, nSize);
    }

    bool Flush(FILE* file) override
    {
        std::lock_guard<std::recursive_mutex> lock(cs);
        return !Failing(FLUSH) && CFileIO::Flush(file);
    }

    bool Sync(FILE* file) override
    {
        {
            std::lock_guard<std::recursive_mutex> lock(cs);
            if (Failing(SYNC) || !CFileIO::Sync(file))
                return false;
            auto it = mapOpen.find(file);
            struct stat st;
            if (it != mapOpen.end() && fstat(fileno(file), &st) == 0) {
                auto itFile = mapFiles.find(it->second.strPath);
                if (itFile != mapFiles.end()) {
                    FileState& state = itFile->second;
                    state.nDurable = (uint64_t)st.st_size;
                    state.fSynced = true;
                    state.vUndo.clear();
                }
            }
        }
        if (OnSync)
            OnSync();
        return true;
    }

    bool Close(FILE* file) override
    {
        std::lock_guard<std::recursive_mutex> lock(cs);
        mapOpen.erase(file);
        const bool fFail = Failing(CLOSE);
        const bool fClosed = CFileIO::Close(file); // the FILE is gone either way
        if (fFail)
            errno = vFault[CLOSE].nErr;
        return fClosed && !fFail;
    }

    // The power loss (see the top of this file); afterwards the files are
    // tracked afresh, their present content counting as durable.
    void DropUnsynced()
    {
        std::lock_guard<std::recursive_mutex> lock(cs);
        for (auto& item : mapFiles) {
            const std::string& strPath = item.first;
            FileState& state = item.second;
            if (!state.fExisted && !state.fSynced) {
                boost::system::error_code ec;
                boost::filesystem::remove(strPath, ec);
                continue;
            }
            for (auto it = state.vUndo.rbegin(); it != state.vUndo.rend(); ++it)
                WriteRange(strPath, it->first, it->second);
            if (truncate(strPath.c_str(), (off_t)state.nDurable) != 0)
                perror(("CFaultyFileIO: truncate " + strPath).c_str());
        }
        mapFiles.clear();
        mapOpen.clear();
    }

private:
    struct Fault {
        bool fArmed = false;
        int nAfter = 0;
        int nErr = EIO;
    };
    struct FileState {
        bool fExisted = false;
        bool fSynced = false;
        uint64_t nDurable = 0;
        std::vector<std::pair<uint64_t, std::string> > vUndo; // offset, bytes before the write
    };
    struct OpenFile {
        std::string strPath;
        bool fAppend = false;
        bool fWriting = false;
    };

    mutable std::recursive_mutex cs;  // guards everything below
    CFileIO* pprev;
    Fault vFault[OP_COUNT];
    int vCalls[OP_COUNT] = {};
    std::map<std::string, FileState> mapFiles;
    std::map<FILE*, OpenFile> mapOpen;

    bool Failing(Op op)
    {
        vCalls[op]++;
        Fault& fault = vFault[op];
        if (!fault.fArmed)
            return false;
        if (fault.nAfter > 0) {
            fault.nAfter--;
            return false;
        }
        errno = fault.nErr;
        return true;
    }

    static std::string ReadRange(const std::string& strPath, uint64_t nPos, uint64_t nSize)
    {
        std::string str(nSize, '\0');
        FILE* file = fopen(strPath.c_str(), "rb");
        if (file == nullptr)
            return std::string();
        size_t nRead = 0;
        if (fseeko(file, (off_t)nPos, SEEK_SET) == 0)
            nRead = fread(&str[0], 1, nSize, file);
        fclose(file);
        str.resize(nRead);
        return str;
    }

    static void WriteRange(const std::string& strPath, uint64_t nPos, const std::string& str)
    {
        FILE* file = fopen(strPath.c_str(), "r+b");
        if (file == nullptr)
            return;
        if (fseeko(file, (off_t)nPos, SEEK_SET) != 0 || fwrite(str.data(), 1, str.size(), file) != str.size())
            perror(("CFaultyFileIO: restore " + strPath).c_str());
        fclose(file);
    }
};

} // namespace testutil

#endif // KOVRELD_TESTS_FILE_FAULTS_H
