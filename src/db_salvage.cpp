// db_salvage.cpp - the page-level salvage of a damaged database file: the
// library's dump passes, the pairing of its items, and the meta-page repair
// (see "Salvage" in db.h).
#include "db.h"

#include "util.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/filesystem.hpp>
#include <openssl/crypto.h>

namespace fs = boost::filesystem;

namespace {

// The database every file of the environment holds ("main"), and the name
// under which a salvage dumps the records it could not place in a database.
const char* const MAIN_DATABASE = "main";
const char* const UNPLACED_RECORDS = "__OTHER__";

// What the library prints in place of a key or a value it could not read.
bool IsSalvagePlaceholder(const std::vector<unsigned char>& vch)
{
    static const std::string strKey = "UNKNOWN_KEY", strData = "UNKNOWN_DATA";
    const std::string str(vch.begin(), vch.end());
    return str == strKey || str == strData;
}

// The entry of the file's directory that names its database: the key
// "main" and the page number of the database (4 bytes).
bool IsDatabaseEntry(const CDBEnv::KeyValPair& kv)
{
    return std::string(kv.first.begin(), kv.first.end()) == MAIN_DATABASE && kv.second.size() == 4;
}

// Pairs the items of one run of data lines (a section's, or those printed
// before any header) into vResult; returns the number left out. An item
// followed by a key lost its partner: it is left out, and the pairs start
// again at that key.
unsigned int PairSalvagedItems(std::vector<std::vector<unsigned char> >& vItems, const CDBEnv::IsKeyFunc& fnIsKey,
                               std::vector<CDBEnv::KeyValPair>& vResult)
{
    unsigned int nLeftOut = 0;
    size_t i = 0;
    while (i < vItems.size()) {
        if (i + 1 == vItems.size() || (fnIsKey && fnIsKey(vItems[i + 1]))) {
            OPENSSL_cleanse(vItems[i].data(), vItems[i].size());
            nLeftOut++;
            i++;
            continue;
        }
        CDBEnv::KeyValPair kv(std::move(vItems[i]), std::move(vItems[i + 1]));
        i += 2;
        if (IsSalvagePlaceholder(kv.first) || IsSalvagePlaceholder(kv.second) || IsDatabaseEntry(kv)) {
            OPENSSL_cleanse(kv.first.data(), kv.first.size());
            OPENSSL_cleanse(kv.second.data(), kv.second.size());
            nLeftOut += 2;
            continue;
        }
        vResult.push_back(std::move(kv));
    }
    vItems.clear();
    return nLeftOut;
}

} // namespace

// The dump: sections of header lines ("name=value", "database=" naming the
// section's database, up to "HEADER=END") and data lines (an item as
// hexadecimal text after a blank; keys and values alternate) up to
// "DATA=END". Data lines may also come before any header: those of the
// file's directory, and all of them when the library could not tell which
// database a page belongs to. Sections of another database in the file
// are not ours.
unsigned int CDBEnv::ParseSalvageDump(std::istream& dump, const IsKeyFunc& fnIsKey, std::vector<KeyValPair>& vResult)
{
    unsigned int nLeftOut = 0;
    std::vector<std::vector<unsigned char> > vItems;
    std::string strDatabase;
    std::string strLine;
    while (std::getline(dump, strLine)) {
        if (!strLine.empty() && strLine[0] == ' ') {
            if (strDatabase.empty() || strDatabase == MAIN_DATABASE || strDatabase == UNPLACED_RECORDS)
                vItems.push_back(ParseHex(strLine));
            OPENSSL_cleanse(&strLine[0], strLine.size());
            continue;
        }
        nLeftOut += PairSalvagedItems(vItems, fnIsKey, vResult);
        if (strLine.compare(0, 8, "VERSION=") == 0)
            strDatabase.clear();
        else if (strLine.compare(0, 9, "database=") == 0)
            strDatabase = strLine.substr(9);
    }
    nLeftOut += PairSalvagedItems(vItems, fnIsKey, vResult);
    return nLeftOut;
}

namespace {

// The library's salvage dump of strFile (a file name in the environment):
// its result, the dump in strDump.
int DumpForSalvage(DbEnv* penv, const std::string& strFile, bool fAggressive, std::stringstream& strDump)
{
    u_int32_t flags = DB_SALVAGE;
    if (fAggressive)
        flags |= DB_AGGRESSIVE;
    // A Db may not be used again after verify, whatever its result.
    Db db(penv, 0);
    return db.verify(strFile.c_str(), nullptr, &strDump, flags);
}

// The meta page (page 0) of a Berkeley DB btree file, as far as a salvage
// needs it; integers in the byte order of the machine that wrote the file
// (this one). Every page starts with its log sequence number (8 bytes) and
// its own page number (4 bytes, at 8).
const size_t PAGE_PGNO = 8;
const size_t META_MAGIC = 12;     // 0x053162 for a btree
const size_t META_PAGESIZE = 20;  // bytes in each page
const size_t META_FREE = 28;      // first page of the free list (0: none)
const size_t META_LAST_PGNO = 32; // number of the file's last page
const size_t META_UID = 52;       // the file's unique id, 20 bytes
const size_t META_UID_SIZE = 20;
const uint32_t BTREE_MAGIC = 0x053162;
const uint32_t MIN_PAGESIZE = 512, MAX_PAGESIZE = 65536;

uint32_t PageWord(const std::string& str, size_t nPos)
{
    uint32_t n = 0;
    if (nPos + 4 <= str.size())
        memcpy(&n, str.data() + nPos, 4);
    return n;
}

void SetPageWord(std::string& str, size_t nPos, uint32_t n)
{
    memcpy(&str[nPos], &n, 4);
}

bool ReadWholeFile(const fs::path& path, std::string& strRet)
{
    std::ifstream f(path.string(), std::ios::binary);
    strRet.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

// Whether the file's first page reads as a btree meta page.
bool MetaPageReads(const std::string& strFile)
{
    const uint32_t nPageSize = PageWord(strFile, META_PAGESIZE);
    return strFile.size() >= MIN_PAGESIZE && PageWord(strFile, PAGE_PGNO) == 0 &&
           PageWord(strFile, META_MAGIC) == BTREE_MAGIC && nPageSize >= MIN_PAGESIZE && nPageSize <= MAX_PAGESIZE &&
           (nPageSize & (nPageSize - 1)) == 0;
}

// Whether the file holds whole pages only, and every page its meta page
// names: a file cut short loses pages without the library's normal salvage
// meeting an error.
bool HoldsEveryPage(const std::string& strFile)
{
    if (!MetaPageReads(strFile))
        return false;
    const uint32_t nPageSize = PageWord(strFile, META_PAGESIZE);
    return strFile.size() % nPageSize == 0 && strFile.size() / nPageSize > PageWord(strFile, META_LAST_PGNO);
}

// The page size that the file's pages after the first show: the one under
// which the most pages carry their own number (0 when none does). A page
// lost to damage carries none; the others still tell the size.
uint32_t PageSizeFromPages(const std::string& strFile)
{
    uint32_t nBest = 0;
    size_t nBestCount = 0;
    for (uint32_t nSize = MIN_PAGESIZE; nSize <= MAX_PAGESIZE; nSize *= 2) {
        size_t nCount = 0;
        for (size_t nPage = 1; (nPage + 1) * nSize <= strFile.size(); nPage++)
            nCount += PageWord(strFile, nPage * nSize + PAGE_PGNO) == nPage;
        if (nCount > nBestCount) {
            nBest = nSize;
            nBestCount = nCount;
        }
    }
    return nBest;
}

} // namespace

bool CDBEnv::CopyWithSoundMetaPage(const std::string& strFile, const std::string& strCopy, uint32_t& nPageSizeRet)
{
    nPageSizeRet = 0;
    std::string strData;
    if (!ReadWholeFile(pathEnv / strFile, strData) || MetaPageReads(strData))
        return false;
    const uint32_t nPageSize = PageSizeFromPages(strData);
    if (nPageSize == 0)
        return false;

    // The library's own meta page for a new file of that page size, with
    // the one database every file of the environment holds.
    const std::string strModel = strFile + ".meta-model";
    if (!RemoveFile(strModel) || !RemoveFile(strCopy))
        return false;
    {
        Db db(dbenv.get(), 0);
        int ret = db.set_pagesize(nPageSize);
        if (ret == 0)
            ret = db.open(nullptr, strModel.c_str(), "main", DB_BTREE, DB_CREATE | DB_EXCL, 0);
        db.close(0);
        if (ret != 0) {
            RemoveFile(strModel);
            return false;
        }
    }
    std::string strMeta;
    const bool fModelRead = ReadWholeFile(pathEnv / strModel, strMeta) && MetaPageReads(strMeta) &&
                            PageWord(strMeta, META_PAGESIZE) == nPageSize;
    RemoveFile(strModel);
    if (!fModelRead)
        return false;
    strMeta.resize(nPageSize);
    // Every page of the file, no free list (its pages are salvaged as they
    // are), and an id of its own: the library's cache knows files by id.
    SetPageWord(strMeta, META_FREE, 0);
    SetPageWord(strMeta, META_LAST_PGNO, static_cast<uint32_t>(strData.size() / nPageSize - 1));
    GetRandBytes(reinterpret_cast<unsigned char*>(&strMeta[META_UID]), META_UID_SIZE);
    strData.replace(0, nPageSize, strMeta);
    strData.resize(strData.size() / nPageSize * nPageSize);

    std::ofstream f((pathEnv / strCopy).string(), std::ios::binary | std::ios::trunc);
    f.write(strData.data(), strData.size());
    f.close();
    OPENSSL_cleanse(&strData[0], strData.size());
    if (!f) {
        RemoveFile(strCopy);
        return false;
    }
    nPageSizeRet = nPageSize;
    return true;
}

int CDBEnv::SalvagePass(const std::string& strFile, bool fAggressive, std::vector<KeyValPair>& vResult,
                        const IsKeyFunc& fnIsKey)
{
    std::stringstream strDump;
    const int result = DumpForSalvage(dbenv.get(), strFile, fAggressive, strDump);
    if (result != 0 && result != DB_VERIFY_BAD) {
        LogPrintf("ERROR: db salvage failed: %d\n", result);
        return result;
    }
    const unsigned int nLeftOut = ParseSalvageDump(strDump, fnIsKey, vResult);
    if (nLeftOut > 0)
        LogPrintf("Salvage: left out %u items of the dump that belong to no record\n", nLeftOut);
    std::string strText = strDump.str();
    OPENSSL_cleanse(&strText[0], strText.size());
    return result;
}

bool CDBEnv::SalvagePasses(const std::string& strFile, std::vector<KeyValPair>& vLive, std::vector<KeyValPair>& vAll,
                           const IsKeyFunc& fnIsKey)
{
    LOCK(cs_db);
    assert(mapFileUseCount.count(strFile) == 0);

    std::string strSource = strFile;
    const std::string strCopy = strFile + ".meta-copy";
    uint32_t nPageSize = 0;
    if (CopyWithSoundMetaPage(strFile, strCopy, nPageSize)) {
        LogPrintf("Salvage: the meta page of %s does not read; salvaging a copy with a sound one (pages of %u "
                  "bytes)\n",
                  strFile, nPageSize);
        strSource = strCopy;
    }
    const int nLive = SalvagePass(strSource, false, vLive, fnIsKey);
    const int nAll = SalvagePass(strSource, true, vAll, fnIsKey);
    std::string strData;
    const bool fWhole = ReadWholeFile(pathEnv / strSource, strData) && HoldsEveryPage(strData);
    if (strSource != strFile)
        RemoveFile(strCopy);
    // The normal pass meets errors on any damage to the pages it has, but
    // not on pages cut off the end of the file; the aggressive one when it
    // could not read all of the file's pages (a sound meta page made up
    // for a copy loses nothing: the meta page holds no record), but also
    // on what reads as a broken item in a page's free space (the stale head
    // of a large value whose pages were reused), which a sound file may
    // hold. Every record was read when the aggressive pass met no error,
    // or the normal one met none in a file that holds all of its pages.
    const bool fClean = nAll == 0 || (nLive == 0 && fWhole);
    if (!fClean)
        LogPrintf("Error: Salvage found errors, all data may not be recoverable.\n");
    LogPrintf("Salvage: %u records still linked (%s), %u read by the aggressive salvage (%s)\n", vLive.size(),
              nLive == 0 ? "no errors" : "with errors", vAll.size(), nAll == 0 ? "no errors" : "with errors");
    return fClean;
}

bool CDBEnv::Salvage(const std::string& strFile, bool fAggressive, std::vector<KeyValPair>& vResult,
                     const IsKeyFunc& fnIsKey)
{
    LOCK(cs_db);
    assert(mapFileUseCount.count(strFile) == 0);

    std::stringstream strDump;
    const int result = DumpForSalvage(dbenv.get(), strFile, fAggressive, strDump);
    if (result == DB_VERIFY_BAD) {
        LogPrintf("Error: Salvage found errors, all data may not be recoverable.\n");
        if (!fAggressive) {
            LogPrintf("Error: Rerun with aggressive mode to ignore errors and continue.\n");
            return false;
        }
    }
    if (result != 0 && result != DB_VERIFY_BAD) {
        LogPrintf("ERROR: db salvage failed: %d\n", result);
        return false;
    }

    const unsigned int nLeftOut = ParseSalvageDump(strDump, fnIsKey, vResult);
    if (nLeftOut > 0)
        LogPrintf("Salvage: left out %u items of the dump that belong to no record\n", nLeftOut);
    return result == 0;
}

bool CDBEnv::MetaPageReadsOf(const std::string& strFile)
{
    std::string strData;
    {
        std::ifstream f((pathEnv / strFile).string(), std::ios::binary);
        strData.resize(MIN_PAGESIZE);
        f.read(&strData[0], strData.size());
        strData.resize(f.gcount());
    }
    return MetaPageReads(strData);
}
