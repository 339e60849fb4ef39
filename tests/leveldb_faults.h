// leveldb_faults.h - a LevelDB environment for tests that knows what a
// power loss would leave of the store's files.
//
// CPowerLossEnv passes everything to the default environment and follows
// every file the store writes: a file made by NewWritableFile holds nothing
// durable until its first Sync, after which everything appended before the
// Sync is durable; a file opened by NewAppendableFile keeps its old content
// as durable. Renames carry the state along (a rename counts as durable at
// once, as the library treats it); a removed file is forgotten. Files the
// environment never wrote to are durable as they stand.
//
// Durable(path) tells what a power loss now would leave of a file.
// OnDurableChange, when set, runs after every step that changes it: a
// successful Sync, rename or removal (outside the lock, in the thread that
// made the step: the store works from its background thread too).
// Thread-safe. Free of GoogleTest so that benchmarks can use it too.
//
// CReadFailingEnv makes the reads of the store's tables fail on demand.
#ifndef KOVRELD_TESTS_LEVELDB_FAULTS_H
#define KOVRELD_TESTS_LEVELDB_FAULTS_H

#include <leveldb/env.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace testutil {

class CPowerLossEnv : public leveldb::EnvWrapper
{
public:
    enum Durability { UNTRACKED, DURABLE_PREFIX, GONE };

    CPowerLossEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

    std::function<void()> OnDurableChange;

    // Syncs of the store's files so far.
    int Syncs() const
    {
        std::lock_guard<std::mutex> lock(cs);
        return nSyncs;
    }

    Durability Durable(const std::string& strPath, uint64_t& nSizeRet) const
    {
        std::lock_guard<std::mutex> lock(cs);
        nSizeRet = 0;
        auto it = mapFiles.find(strPath);
        if (it == mapFiles.end())
            return UNTRACKED;
        if (!it->second.fDurable)
            return GONE;
        nSizeRet = it->second.nDurable;
        return DURABLE_PREFIX;
    }

    leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override
    {
        leveldb::Status status = target()->NewWritableFile(f, r);
        if (status.ok()) {
            std::lock_guard<std::mutex> lock(cs);
            mapFiles[f] = FileState();
            *r = new CTrackedFile(*r, this, f);
        }
        return status;
    }

    leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override
    {
        uint64_t nSize = 0;
        if (!target()->GetFileSize(f, &nSize).ok())
            nSize = 0;
        leveldb::Status status = target()->NewAppendableFile(f, r);
        if (status.ok()) {
            std::lock_guard<std::mutex> lock(cs);
            FileState& state = mapFiles[f];
            state.fDurable = true;
            state.nDurable = state.nWritten = nSize;
            *r = new CTrackedFile(*r, this, f);
        }
        return status;
    }

    leveldb::Status RenameFile(const std::string& src, const std::string& target_) override
    {
        leveldb::Status status = target()->RenameFile(src, target_);
        if (status.ok()) {
            {
                std::lock_guard<std::mutex> lock(cs);
                auto it = mapFiles.find(src);
                if (it == mapFiles.end()) {
                    mapFiles.erase(target_);
                } else {
                    mapFiles[target_] = it->second;
                    mapFiles.erase(src);
                }
            }
            Changed();
        }
        return status;
    }

    leveldb::Status RemoveFile(const std::string& f) override
    {
        leveldb::Status status = target()->RemoveFile(f);
        if (status.ok()) {
            {
                std::lock_guard<std::mutex> lock(cs);
                mapFiles.erase(f);
            }
            Changed();
        }
        return status;
    }

private:
    struct FileState {
        bool fDurable = false;  // synced at least once (or existed before)
        uint64_t nWritten = 0;  // bytes appended through the file so far
        uint64_t nDurable = 0;  // of them, durable
    };

    mutable std::mutex cs;  // guards everything below
    std::map<std::string, FileState> mapFiles;
    int nSyncs = 0;

    void Appended(const std::string& strPath, size_t nBytes)
    {
        std::lock_guard<std::mutex> lock(cs);
        auto it = mapFiles.find(strPath);
        if (it != mapFiles.end())
            it->second.nWritten += nBytes;
    }

    void Synced(const std::string& strPath)
    {
        {
            std::lock_guard<std::mutex> lock(cs);
            nSyncs++;
            auto it = mapFiles.find(strPath);
            if (it != mapFiles.end()) {
                it->second.fDurable = true;
                it->second.nDurable = it->second.nWritten;
            }
        }
        Changed();
    }

    void Changed()
    {
        if (OnDurableChange)
            OnDurableChange();
    }

    class CTrackedFile : public leveldb::WritableFile
    {
    public:
        CTrackedFile(leveldb::WritableFile* fileIn, CPowerLossEnv* envIn, const std::string& strPathIn)
            : file(fileIn), env(envIn), strPath(strPathIn)
        {
        }
        ~CTrackedFile() override { delete file; }

        leveldb::Status Append(const leveldb::Slice& data) override
        {
            leveldb::Status status = file->Append(data);
            if (status.ok())
                env->Appended(strPath, data.size());
            return status;
        }
        leveldb::Status Close() override { return file->Close(); }
        leveldb::Status Flush() override { return file->Flush(); }
        leveldb::Status Sync() override
        {
            leveldb::Status status = file->Sync();
            if (status.ok())
                env->Synced(strPath);
            return status;
        }

    private:
        leveldb::WritableFile* file;
        CPowerLossEnv* env;
        std::string strPath;
    };
};

// Passes everything to the default environment, but while fFailReads is
// set every read of a table file fails with an I/O error (as a failing
// device or a lack of descriptors would make it): a lookup whose block is
// not in the store's cache then fails with a status other than "not
// found". Reads is the count of reads it failed. Thread-safe.
class CReadFailingEnv : public leveldb::EnvWrapper
{
public:
    CReadFailingEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

    std::atomic<bool> fFailReads{false};
    std::atomic<int> nFailedReads{0};

    leveldb::Status NewRandomAccessFile(const std::string& f, leveldb::RandomAccessFile** r) override
    {
        if (fFailReads) {
            nFailedReads++;
            return leveldb::Status::IOError(f, "injected read failure");
        }
        leveldb::Status status = target()->NewRandomAccessFile(f, r);
        if (status.ok())
            *r = new CFailingFile(*r, this, f);
        return status;
    }

private:
    class CFailingFile : public leveldb::RandomAccessFile
    {
    public:
        CFailingFile(leveldb::RandomAccessFile* fileIn, CReadFailingEnv* envIn, const std::string& strPathIn)
            : file(fileIn), env(envIn), strPath(strPathIn)
        {
        }
        ~CFailingFile() override { delete file; }
        leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char* scratch) const override
        {
            if (env->fFailReads) {
                env->nFailedReads++;
                *result = leveldb::Slice();
                return leveldb::Status::IOError(strPath, "injected read failure");
            }
            return file->Read(offset, n, result, scratch);
        }

    private:
        leveldb::RandomAccessFile* file;
        CReadFailingEnv* env;
        std::string strPath;
    };
};

} // namespace testutil

#endif // KOVRELD_TESTS_LEVELDB_FAULTS_H
