// fileio.cpp - see fileio.h for the contract.
#include "fileio.h"

#include <atomic>

#include <unistd.h>

FILE* CFileIO::Open(const boost::filesystem::path& path, const char* pszMode)
{
    return fopen(path.string().c_str(), pszMode);
}

bool CFileIO::Write(FILE* file, const void* pdata, size_t nSize)
{
    return fwrite(pdata, 1, nSize, file) == nSize;
}

bool CFileIO::Flush(FILE* file)
{
    return fflush(file) == 0 && !ferror(file);
}

bool CFileIO::Sync(FILE* file)
{
    return fsync(fileno(file)) == 0;
}

bool CFileIO::Close(FILE* file)
{
    return fclose(file) == 0;
}

namespace {
CFileIO fileioReal;
// Read on every file operation, written only by tests before threads run;
// atomic so that a stray late reader sees one pointer or the other.
std::atomic<CFileIO*> pfileioCurrent{&fileioReal};
std::atomic<uint64_t> nFileIOGeneration{0};
} // namespace

CFileIO& FileIO()
{
    return *pfileioCurrent.load(std::memory_order_acquire);
}

CFileIO* SetFileIO(CFileIO* pfileio)
{
    CFileIO* pprev = pfileioCurrent.exchange(pfileio ? pfileio : &fileioReal);
    nFileIOGeneration++;
    return pprev;
}

uint64_t FileIOGeneration()
{
    return nFileIOGeneration.load();
}
