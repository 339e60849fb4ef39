// fileio.h - the seam between the node and the files it must keep on disk:
// opening, writing, flushing, committing (fsync) and closing go through one
// replaceable CFileIO, so that tests can make any of them fail, or simulate
// a power loss by dropping what was written but never committed.
//
// Owns: the process-wide current CFileIO (a CFileIO with the real stdio and
// POSIX calls unless a test installed another) and nothing else; the FILEs
// belong to their callers.
//
// Users: the block files (every open, for reading too, and every write,
// flush and commit), FileCommit and the reading of the configuration file in
// util.h. A writer may keep one FILE
// open across many writes; it must then close it through FileIO().Close (or
// CFileIOPtr), so that a replacement sees the whole life of the file.
//
// Contract of each operation (the real one and every replacement):
//  - Open is fopen: a null FILE and errno on failure.
//  - Write hands all nSize bytes to the FILE or returns false (errno set).
//    It may only buffer them: an I/O error or a full disk can first show at
//    Flush.
//  - Flush hands buffered bytes to the operating system (fflush, and the
//    FILE's error flag is checked). Flushed bytes survive a crash of the
//    process but not a power loss.
//  - Sync makes everything handed to the operating system for this file
//    durable (fsync). Call it after Flush; FileCommit does both. A false
//    result means the bytes may be lost on a power failure: the caller
//    treats it exactly like a failed write.
//  - Close is fclose (false when it reported an error); the FILE is gone
//    either way.
//
// Locks: none. SetFileIO is for tests and start-up only, before threads that
// touch files run; the operations are as thread-safe as stdio (one FILE per
// thread at a time).
#ifndef KOVRELD_FILEIO_H
#define KOVRELD_FILEIO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <boost/filesystem/path.hpp>

class CFileIO
{
public:
    virtual ~CFileIO() = default;

    virtual FILE* Open(const boost::filesystem::path& path, const char* pszMode);
    virtual bool Write(FILE* file, const void* pdata, size_t nSize);
    virtual bool Flush(FILE* file);
    virtual bool Sync(FILE* file);
    virtual bool Close(FILE* file);
};

// The current seam (the real one unless SetFileIO installed another).
CFileIO& FileIO();

// Installs pfileio (null: the real one again) and returns the previous seam.
// The caller keeps pfileio alive while it is installed.
CFileIO* SetFileIO(CFileIO* pfileio);

// Counts the SetFileIO calls: a writer that keeps a FILE open across
// writes compares it with the count it opened the FILE under, and opens the
// file again through the seam installed since (a new seam may lie at the
// address of the one it replaced).
uint64_t FileIOGeneration();

// Owner of a FILE opened through the seam: closes it through the seam.
struct CFileIOCloser {
    void operator()(FILE* file) const { FileIO().Close(file); }
};
typedef std::unique_ptr<FILE, CFileIOCloser> CFileIOPtr;

#endif // KOVRELD_FILEIO_H
