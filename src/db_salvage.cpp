// db_salvage.cpp - the page-level salvage of a damaged database file: the
// library's dump passes, the pairing of its items, and the meta-page repair
// (see "Salvage" in db.h and CSalvageLoss).
#include "db.h"

#include "fileio.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/filesystem.hpp>
#include <openssl/crypto.h>

namespace fs = boost::filesystem;

namespace {

// The library's dump holds the file's secrets as text: its buffers (and
// every buffer they grow out of) are wiped when freed.
typedef std::basic_string<char, std::char_traits<char>, zero_after_free_allocator<char> > WipedString;
typedef std::basic_stringstream<char, std::char_traits<char>, zero_after_free_allocator<char> > WipedStringStream;

} // namespace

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
                               std::vector<CDBEnv::KeyValPair>& vResult, std::vector<CDBEnv::KeyValPair>* pvReversed)
{
    // An item the library found in a page's free space may come after its
    // value (items are placed from the page's end down): each key with an
    // item before it that is no key is also offered with that item.
    if (pvReversed != nullptr && fnIsKey) {
        for (size_t i = 1; i < vItems.size(); i++) {
            if (fnIsKey(vItems[i]) && !fnIsKey(vItems[i - 1]) && !IsSalvagePlaceholder(vItems[i - 1]))
                pvReversed->emplace_back(vItems[i], vItems[i - 1]);
        }
    }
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
unsigned int CDBEnv::ParseSalvageDump(std::istream& dump, const IsKeyFunc& fnIsKey, std::vector<KeyValPair>& vResult,
                                      std::vector<KeyValPair>* pvReversed)
{
    unsigned int nLeftOut = 0;
    std::vector<std::vector<unsigned char> > vItems;
    std::string strDatabase;
    WipedString strLine;
    while (std::getline(dump, strLine)) {
        if (!strLine.empty() && strLine[0] == ' ') {
            if (strDatabase.empty() || strDatabase == MAIN_DATABASE || strDatabase == UNPLACED_RECORDS)
                vItems.push_back(ParseHex(strLine.c_str()));
            OPENSSL_cleanse(&strLine[0], strLine.size());
            continue;
        }
        nLeftOut += PairSalvagedItems(vItems, fnIsKey, vResult, pvReversed);
        if (strLine.compare(0, 8, "VERSION=") == 0)
            strDatabase.clear();
        else if (strLine.compare(0, 9, "database=") == 0)
            strDatabase.assign(strLine.begin() + 9, strLine.end());
    }
    nLeftOut += PairSalvagedItems(vItems, fnIsKey, vResult, pvReversed);
    return nLeftOut;
}

namespace {

// The library's salvage dump of strFile (a file name in the environment):
// its result, the dump in strDump.
int DumpForSalvage(DbEnv* penv, const std::string& strFile, bool fAggressive, WipedStringStream& strDump)
{
    u_int32_t flags = DB_SALVAGE;
    if (fAggressive)
        flags |= DB_AGGRESSIVE;
    // A Db may not be used again after verify, whatever its result.
    Db db(penv, 0);
    return db.verify(strFile.c_str(), nullptr, &strDump, flags);
}

// The pages of a Berkeley DB btree file, as far as a salvage needs them;
// integers in the byte order of the machine that wrote the file (this one).
// Every page starts with a header: its log sequence number (8 bytes), its
// own page number (4 bytes, at 8), the previous and next page of its level
// (leaves are linked in key order; 0: none), the number of index entries
// (2 bytes, at 20), the offset where its items begin (2 bytes, at 22; for
// an overflow page, the bytes of the value it holds), its level in the tree
// (1 for a leaf) and its type. Then the index: one 2-byte offset per item.
// An item is its length (2 bytes), its type (1 byte, 0x80 marks it erased)
// and its bytes; an item of a large value (overflow) or of a tree of
// duplicates is 12 bytes, the page it continues on at 4. An item of an
// internal page carries 9 more bytes before its key's. Page 0 is the meta
// page of the file's directory of databases, and the one database of the
// file ("main") has a meta page of its own.
const size_t PAGE_PGNO = 8, PAGE_PREV = 12, PAGE_NEXT = 16, PAGE_ENTRIES = 20, PAGE_ITEMS = 22, PAGE_LEVEL = 24,
             PAGE_TYPE = 25, PAGE_INDEX = 26;
const unsigned char P_INVALID = 0, P_IBTREE = 3, P_LBTREE = 5, P_OVERFLOW = 7, P_BTREEMETA = 9;
const unsigned char B_KEYDATA = 1, B_DUPLICATE = 2, B_OVERFLOW = 3, B_TYPE_MASK = 0x7f, B_DELETE = 0x80;
const size_t ITEM_HEADER = 3, ITEM_REF_SIZE = 12, ITEM_REF_PGNO = 4, INTERNAL_ITEM_HEADER = 12;
// The meta page (page 0).
const size_t META_MAGIC = 12;     // 0x053162 for a btree
const size_t META_PAGESIZE = 20;  // bytes in each page
const size_t META_FREE = 28;      // first page of the free list (0: none)
const size_t META_LAST_PGNO = 32; // number of the file's last page
const size_t META_ENCRYPT = 24;   // encryption algorithm (0: none)
const size_t META_METAFLAGS = 26; // checksums, partitions (0: none)
const size_t META_FLAGS = 48;     // btree flags
const size_t META_UID = 52;       // the file's unique id, 20 bytes
const size_t META_UID_SIZE = 20;
const size_t META_ROOT = 88;      // the tree's root page
const uint32_t BTREE_MAGIC = 0x053162;
// The one btree flag a wallet file carries: the file holds databases.
const uint32_t BTM_SUBDB = 0x20;
const uint32_t MIN_PAGESIZE = 512, MAX_PAGESIZE = 65536;
// Lost pages listed by number in the log; the rest are counted.
const size_t MAX_LOST_PAGES_LISTED = 32;

uint32_t PageWord(const std::string& str, size_t nPos)
{
    uint32_t n = 0;
    if (nPos + 4 <= str.size())
        memcpy(&n, str.data() + nPos, 4);
    return n;
}

size_t PageHalf(const std::string& str, size_t nPos)
{
    uint16_t n = 0;
    if (nPos + 2 <= str.size())
        memcpy(&n, str.data() + nPos, 2);
    return n;
}

void SetPageWord(std::string& str, size_t nPos, uint32_t n)
{
    memcpy(&str[nPos], &n, 4);
}

// The whole file into strRet; 0, or the errno value of the failure.
int ReadWholeFile(const fs::path& path, std::string& strRet)
{
    strRet.clear();
    FILE* file = FileIO().Open(path, "rb");
    if (file == nullptr)
        return errno != 0 ? errno : EIO;
    // Room for the whole file at once: a buffer that grows leaves copies of
    // the secrets it held behind, unwiped.
    boost::system::error_code ec;
    const uintmax_t nSize = fs::file_size(path, ec);
    if (!ec)
        strRet.reserve(nSize + 1);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), file)) > 0)
        strRet.append(buf, n);
    const int nErr = ferror(file) ? (errno != 0 ? errno : EIO) : 0;
    OPENSSL_cleanse(buf, sizeof(buf));
    FileIO().Close(file);
    return nErr;
}

// Writes and syncs strData as the new file path; 0, or the errno value of
// the failure (what was written is removed).
int WriteWholeFile(const fs::path& path, const std::string& strData)
{
    errno = 0;
    FILE* file = FileIO().Open(path, "wb");
    if (file == nullptr)
        return errno != 0 ? errno : EIO;
    bool fOk = FileIO().Write(file, strData.data(), strData.size()) && FileIO().Flush(file) && FileIO().Sync(file);
    int nErr = fOk ? 0 : (errno != 0 ? errno : EIO);
    if (!FileIO().Close(file) && nErr == 0)
        nErr = errno != 0 ? errno : EIO;
    if (nErr != 0) {
        boost::system::error_code ec;
        fs::remove(path, ec);
    }
    return nErr;
}

// Removes a checked copy from the disk (the library read it through a
// handle of its own, under an id no other file has, and logged nothing).
void RemoveCopy(const fs::path& path)
{
    boost::system::error_code ec;
    fs::remove(path, ec);
}

// Wipes a buffer that held a file's bytes (its secrets) when it goes.
struct CWipeOnExit {
    std::string& str;
    ~CWipeOnExit()
    {
        if (!str.empty())
            OPENSSL_cleanse(&str[0], str.size());
    }
};

// Whether the file's first page reads as a btree meta page.
bool MetaPageReads(const std::string& strFile)
{
    const uint32_t nPageSize = PageWord(strFile, META_PAGESIZE);
    return strFile.size() >= MIN_PAGESIZE && PageWord(strFile, PAGE_PGNO) == 0 &&
           PageWord(strFile, META_MAGIC) == BTREE_MAGIC && nPageSize >= MIN_PAGESIZE && nPageSize <= MAX_PAGESIZE &&
           (nPageSize & (nPageSize - 1)) == 0;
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

// One page of a file's bytes.
struct CPage {
    const std::string& str;
    size_t nStart;
    size_t nSize;

    unsigned char Byte(size_t nPos) const { return static_cast<unsigned char>(str[nStart + nPos]); }
    size_t Half(size_t nPos) const { return PageHalf(str, nStart + nPos); }
    uint32_t Word(size_t nPos) const { return PageWord(str, nStart + nPos); }
    unsigned char Type() const { return Byte(PAGE_TYPE); }
    size_t Entries() const { return Half(PAGE_ENTRIES); }
    // The offset of item i, as the index gives it.
    size_t ItemOffset(size_t i) const { return Half(PAGE_INDEX + 2 * i); }
    unsigned char ItemType(size_t nOffset) const { return Byte(nOffset + 2) & B_TYPE_MASK; }

    // Whether item i lies inside the page's items, whole, with a type its
    // page holds.
    bool ItemFits(size_t i) const
    {
        const size_t nOffset = ItemOffset(i);
        if (nOffset < Half(PAGE_ITEMS) || nOffset + ITEM_HEADER > nSize)
            return false;
        const unsigned char nType = ItemType(nOffset);
        const size_t nLen = Half(nOffset);
        if (Type() == P_IBTREE)
            return (nType == B_KEYDATA || nType == B_OVERFLOW) && nOffset + INTERNAL_ITEM_HEADER + nLen <= nSize;
        if (nType == B_KEYDATA)
            return nOffset + ITEM_HEADER + nLen <= nSize;
        return (nType == B_OVERFLOW || nType == B_DUPLICATE) && nOffset + ITEM_REF_SIZE <= nSize;
    }

    // Whether page nPage reads as a sound page of a btree file: it carries
    // its own number, a type such a file holds (a free page, an internal
    // page, a leaf or a piece of a large value), and counts and offsets
    // that stay inside it. The library's salvage reads a page by its
    // header: one of random bytes made it loop without end or free a block
    // twice.
    bool IsSound(uint32_t nPage) const
    {
        if (Word(PAGE_PGNO) != nPage)
            return false;
        const size_t nEntries = Entries(), nItems = Half(PAGE_ITEMS);
        // A free page; the meta page of the file's database (the first
        // page is that of the file's directory of databases).
        if (Type() == P_INVALID)
            return true;
        if (Type() == P_BTREEMETA)
            return Word(META_MAGIC) == BTREE_MAGIC && Word(META_PAGESIZE) == nSize;
        if (Type() == P_OVERFLOW)
            return PAGE_INDEX + nItems <= nSize;
        if (Type() != P_IBTREE && Type() != P_LBTREE)
            return false;
        if ((Type() == P_LBTREE) != (Byte(PAGE_LEVEL) == 1) || Byte(PAGE_LEVEL) == 0)
            return false;
        if (PAGE_INDEX + 2 * nEntries > nItems || nItems > nSize || (Type() == P_LBTREE && nEntries % 2 != 0))
            return false;
        for (size_t i = 0; i < nEntries; i++) {
            if (!ItemFits(i))
                return false;
        }
        return true;
    }

    // The bytes of key item i of a sound leaf; false when it is erased or
    // not held on the page (a large key).
    bool Key(size_t i, std::vector<unsigned char>& vchRet) const
    {
        const size_t nOffset = ItemOffset(i);
        if ((Byte(nOffset + 2) & B_DELETE) != 0 || ItemType(nOffset) != B_KEYDATA)
            return false;
        const char* p = str.data() + nStart + nOffset + ITEM_HEADER;
        vchRet.assign(p, p + Half(nOffset));
        return true;
    }
};

// A sound leaf: its neighbours and the first and last key it holds.
struct CLeaf {
    uint32_t nPrev = 0, nNext = 0, nPage = 0;
    std::vector<unsigned char> vchFirst, vchLast;
};

} // namespace

bool CSalvageLoss::MayHaveLost(const std::vector<unsigned char>& vchKey) const
{
    if (fPassErrors || setLostValues.count(vchKey) > 0)
        return true;
    for (const KeyRange& range : vLostKeyRanges) {
        if ((range.first.empty() || range.first < vchKey) && (range.second.empty() || vchKey < range.second))
            return true;
    }
    return false;
}

std::string CSalvageLoss::ToString() const
{
    if (fUnknownLayout)
        return "the file's pages could not be told apart";
    std::string str = strprintf("%u of its %u pages", nLostPages, nLastPage + 1);
    if (!vLostPages.empty()) {
        str += " (";
        for (size_t i = 0; i < vLostPages.size(); i++)
            str += strprintf("%s%u", i == 0 ? "" : " ", vLostPages[i]);
        str += nLostPages > vLostPages.size() ? " ...)" : ")";
    }
    str += " were not read as sound pages";
    if (nLostRecords > 0)
        str += strprintf(", which held at least %u records", nLostRecords);
    if (nBadLinks > 0)
        str += strprintf("; %u links named no page of the tree", nBadLinks);
    if (!setLostValues.empty())
        str += strprintf("; %u large values lost", setLostValues.size());
    if (fPassErrors)
        str += nLostPages > 0 ? "; the library also met errors" : "; the library met errors reading the file";
    return str;
}

namespace {

// What the sound leaves of the cleaned file tell about the keys lost with
// the other pages: the key ranges no leaf covers (between two leaves that
// are not neighbours, before a first leaf that has one before it, after a
// last that has one after it), and the keys whose large values lie on
// pages that are lost.
void FindLostKeys(const std::string& strData, uint32_t nPageSize, const std::vector<bool>& vSound, CSalvageLoss& loss)
{
    const uint32_t nPages = vSound.size();
    std::vector<CLeaf> vLeaves;
    auto ValueLost = [&](uint32_t nPage) {
        // A large value's pages, followed to their end.
        for (uint32_t nSteps = 0; nPage != 0; nSteps++) {
            if (nPage >= nPages || !vSound[nPage] || nSteps > nPages)
                return true;
            const CPage page{strData, size_t(nPage) * nPageSize, nPageSize};
            if (page.Type() != P_OVERFLOW)
                return true;
            nPage = page.Word(PAGE_NEXT);
        }
        return false;
    };
    for (uint32_t nPage = 1; nPage < nPages; nPage++) {
        const CPage page{strData, size_t(nPage) * nPageSize, nPageSize};
        if (!vSound[nPage] || page.Type() != P_LBTREE)
            continue;
        CLeaf leaf;
        leaf.nPage = nPage;
        leaf.nPrev = page.Word(PAGE_PREV);
        leaf.nNext = page.Word(PAGE_NEXT);
        for (size_t i = 0; i + 1 < page.Entries(); i += 2) {
            std::vector<unsigned char> vchKey;
            if (!page.Key(i, vchKey))
                continue;
            if (leaf.vchFirst.empty())
                leaf.vchFirst = vchKey;
            leaf.vchLast = vchKey;
            const size_t nValue = page.ItemOffset(i + 1);
            if (page.ItemType(nValue) == B_OVERFLOW && ValueLost(page.Word(nValue + ITEM_REF_PGNO)))
                loss.setLostValues.insert(vchKey);
        }
        if (!leaf.vchFirst.empty())
            vLeaves.push_back(std::move(leaf));
    }
    std::sort(vLeaves.begin(), vLeaves.end(),
              [](const CLeaf& a, const CLeaf& b) { return a.vchFirst < b.vchFirst; });
    const std::vector<unsigned char> vchNone;
    if (vLeaves.empty() || loss.fInternalLost) {
        loss.vLostKeyRanges.emplace_back(vchNone, vchNone);
        return;
    }
    if (vLeaves.front().nPrev != 0)
        loss.vLostKeyRanges.emplace_back(vchNone, vLeaves.front().vchFirst);
    for (size_t i = 0; i + 1 < vLeaves.size(); i++) {
        const CLeaf &a = vLeaves[i], &b = vLeaves[i + 1];
        if (a.nNext != b.nPage || b.nPrev != a.nPage)
            loss.vLostKeyRanges.emplace_back(a.vchLast, b.vchFirst);
    }
    if (vLeaves.back().nNext != 0)
        loss.vLostKeyRanges.emplace_back(vLeaves.back().vchLast, vchNone);
}

} // namespace

int CDBEnv::ModelMetaPage(const std::string& strFile, uint32_t nPageSize, std::string& strMetaRet)
{
    // The library's own meta page for a new file of that page size, with
    // the one database every file of the environment holds.
    const std::string strModel = strFile + ".meta-model";
    if (!RemoveFile(strModel))
        return EIO;
    int ret;
    {
        Db db(dbenv.get(), 0);
        ret = db.set_pagesize(nPageSize);
        if (ret == 0)
            ret = db.open(nullptr, strModel.c_str(), MAIN_DATABASE, DB_BTREE, DB_CREATE | DB_EXCL, 0);
        db.close(0);
    }
    if (ret == 0)
        ret = ReadWholeFile(pathEnv / strModel, strMetaRet);
    RemoveFile(strModel);
    if (ret != 0)
        return ret > 0 ? ret : (nLibrarySystemError != 0 ? nLibrarySystemError.load() : EIO);
    if (!MetaPageReads(strMetaRet) || PageWord(strMetaRet, META_PAGESIZE) != nPageSize)
        return EIO;
    strMetaRet.resize(nPageSize);
    return 0;
}

namespace {

// Clears what a wallet file's meta page never carries (encryption,
// checksums, partitions, btree flags but the one of a file of databases)
// in the meta page at nStart; true when anything was set. The library
// that reads a meta page with the checksum flag checks every page's
// checksum, which a wallet file has none of, and panics.
bool ClearForeignFlags(std::string& strData, size_t nStart)
{
    bool fSet = false;
    for (const size_t nPos : {META_ENCRYPT, META_METAFLAGS}) {
        if (strData[nStart + nPos] != 0) {
            strData[nStart + nPos] = 0;
            fSet = true;
        }
    }
    const uint32_t nFlags = PageWord(strData, nStart + META_FLAGS);
    if ((nFlags & ~BTM_SUBDB) != 0) {
        SetPageWord(strData, nStart + META_FLAGS, nFlags & BTM_SUBDB);
        fSet = true;
    }
    return fSet;
}

// The check of the links of a file's sound pages (see CSalvageLoss): each
// tree walked from its meta page's root, each page at most once, then the
// leaves' neighbours and the free list. Pages found lost are zeroed in
// strData and marked in vSound.
struct CLinkCheck {
    std::string& strData;
    const uint32_t nPageSize, nWhole, nLimit;
    std::vector<bool>& vSound;
    CSalvageLoss& loss;
    const std::function<void(uint32_t)>& fnLost;
    std::vector<bool> vInTree;
    uint32_t nMaxNamed = 0;

    CPage Page(uint32_t nPage) const { return CPage{strData, size_t(nPage) * nPageSize, nPageSize}; }

    void MarkLost(uint32_t nPage)
    {
        if (!vSound[nPage])
            return;
        vSound[nPage] = false;
        fnLost(nPage);
        std::fill(strData.begin() + size_t(nPage) * nPageSize, strData.begin() + size_t(nPage + 1) * nPageSize, 0);
    }

    // Whether nPage is a page of the file; one past its end is noted as a
    // lost page (up to the bound; beyond it, a damaged link).
    bool InFile(uint32_t nPage)
    {
        if (nPage < nWhole)
            return true;
        if (nPage < nLimit)
            nMaxNamed = std::max(nMaxNamed, nPage);
        else
            loss.nBadLinks++;
        return false;
    }

    // One tree from its root (named by the meta page nMeta). A child of
    // the wrong kind or level, or one already walked (a cycle), makes its
    // parent lost: the library's descent to the first leaf follows the
    // first child of each level without a bound.
    void Walk(uint32_t nMeta, uint32_t nRoot)
    {
        struct CLink {
            uint32_t nParent, nPage;
            unsigned int nLevel; // 0: any (the root)
        };
        std::vector<CLink> vStack{{nMeta, nRoot, 0}};
        while (!vStack.empty()) {
            const CLink link = vStack.back();
            vStack.pop_back();
            const bool fParentIsPage = link.nParent != nMeta;
            if (link.nPage != 0 && !InFile(link.nPage))
                continue;
            if (fParentIsPage && !vSound[link.nParent])
                continue; // lost meanwhile: its links are not followed
            const CPage page = Page(link.nPage);
            if (link.nPage != 0 && !vSound[link.nPage]) {
                // Lost already; an internal page's loss hides which keys
                // its leaves held.
                loss.fInternalLost |= link.nLevel != 1;
                continue;
            }
            if (link.nPage != 0 && page.Type() == P_INVALID) {
                // A free page where the tree has one: what it held is gone.
                MarkLost(link.nPage);
                loss.fInternalLost |= link.nLevel != 1;
                continue;
            }
            const bool fTreePage = link.nPage != 0 && (page.Type() == P_IBTREE || page.Type() == P_LBTREE);
            if (!fTreePage || vInTree[link.nPage] || (link.nLevel != 0 && page.Byte(PAGE_LEVEL) != link.nLevel)) {
                if (fParentIsPage) {
                    MarkLost(link.nParent);
                    loss.fInternalLost = true;
                } else {
                    loss.nBadLinks++;
                    loss.fInternalLost = true;
                }
                continue;
            }
            vInTree[link.nPage] = true;
            if (page.Type() == P_LBTREE)
                continue;
            const unsigned int nChildLevel = page.Byte(PAGE_LEVEL) - 1;
            for (size_t i = page.Entries(); i-- > 0;)
                vStack.push_back({link.nPage, page.Word(page.ItemOffset(i) + ITEM_REF_PGNO), nChildLevel});
        }
    }

    // A leaf's neighbours: a free page where one was is lost with its
    // records; a neighbour that is no leaf, or does not name the leaf
    // back, is a damaged link.
    void CheckNeighbours(uint32_t nPage)
    {
        const CPage page = Page(nPage);
        for (const bool fNext : {false, true}) {
            const uint32_t nOther = page.Word(fNext ? PAGE_NEXT : PAGE_PREV);
            if (nOther == 0 || !InFile(nOther) || !vSound[nOther])
                continue;
            const CPage other = Page(nOther);
            if (other.Type() == P_INVALID && nOther != nPage) {
                MarkLost(nOther);
                continue;
            }
            if (nOther == nPage || other.Type() != P_LBTREE || other.Word(fNext ? PAGE_PREV : PAGE_NEXT) != nPage)
                loss.nBadLinks++;
        }
    }

    // The free list from the meta page: free pages, each once.
    void CheckFreeList(uint32_t nFree)
    {
        std::vector<bool> vSeen(nWhole, false);
        for (uint32_t nPage = nFree; nPage != 0;) {
            if (!InFile(nPage))
                return;
            if (vSeen[nPage] || !vSound[nPage] || Page(nPage).Type() != P_INVALID) {
                loss.nBadLinks++;
                return;
            }
            vSeen[nPage] = true;
            nPage = Page(nPage).Word(PAGE_NEXT);
        }
    }

    void Run(const std::string& strMeta)
    {
        vInTree.assign(nWhole, false);
        Walk(0, PageWord(strMeta, META_ROOT));
        for (uint32_t nPage = 1; nPage < nWhole; nPage++) {
            if (vSound[nPage] && Page(nPage).Type() == P_BTREEMETA) {
                loss.fForeignFlags |= ClearForeignFlags(strData, size_t(nPage) * nPageSize);
                Walk(nPage, Page(nPage).Word(META_ROOT));
            }
        }
        for (uint32_t nPage = 1; nPage < nWhole; nPage++) {
            if (vSound[nPage] && vInTree[nPage] && Page(nPage).Type() == P_LBTREE)
                CheckNeighbours(nPage);
        }
        CheckFreeList(PageWord(strMeta, META_FREE));
    }
};

} // namespace

int CDBEnv::CheckedCopy(const std::string& strFile, std::string& strData, CSalvageLoss& loss)
{
    std::string strMeta;
    const CWipeOnExit wipeMeta{strMeta};
    int nErr = ReadWholeFile(pathEnv / strFile, strData);
    if (nErr != 0)
        return nErr;
    const bool fMetaReads = MetaPageReads(strData);
    const uint32_t nPageSize = fMetaReads ? PageWord(strData, META_PAGESIZE) : PageSizeFromPages(strData);
    if (nPageSize == 0 || strData.size() < 2 * size_t(nPageSize)) {
        loss.fUnknownLayout = true;
        return -1;
    }
    if (fMetaReads) {
        strMeta = strData.substr(0, nPageSize);
    } else if ((nErr = ModelMetaPage(strFile, nPageSize, strMeta)) != 0) {
        return nErr;
    }
    loss.fForeignFlags = ClearForeignFlags(strMeta, 0);
    const uint32_t nWhole = strData.size() / nPageSize;
    strData.resize(size_t(nWhole) * nPageSize);
    loss.nPageSize = nPageSize;
    loss.fMetaPageLost = !fMetaReads;
    std::vector<bool> vSound(nWhole, false);
    const std::function<void(uint32_t)> fnLost = [&](uint32_t nPage) {
        loss.nLostPages++;
        if (loss.vLostPages.size() < MAX_LOST_PAGES_LISTED)
            loss.vLostPages.push_back(nPage);
    };
    for (uint32_t nPage = 1; nPage < nWhole; nPage++) {
        const CPage page{strData, size_t(nPage) * nPageSize, nPageSize};
        vSound[nPage] = page.IsSound(nPage);
        if (vSound[nPage])
            continue;
        fnLost(nPage);
        // A leaf whose header still reads tells how many records it held.
        if (page.Word(PAGE_PGNO) == nPage && page.Type() == P_LBTREE &&
            PAGE_INDEX + 2 * page.Entries() <= nPageSize)
            loss.nLostRecords += page.Entries() / 2;
        std::fill(strData.begin() + size_t(nPage) * nPageSize, strData.begin() + size_t(nPage + 1) * nPageSize, 0);
    }
    // The pages the links name, past the end too, bounded: a damaged link
    // or meta page can name any page number.
    const uint32_t nLimit = static_cast<uint32_t>(std::min<uint64_t>(2 * uint64_t(nWhole) + 64, 0xFFFFFFFFu));
    CLinkCheck links{strData, nPageSize, nWhole, nLimit, vSound, loss, fnLost, {}, 0};
    links.Run(strMeta);
    if (fMetaReads)
        links.InFile(PageWord(strMeta, META_LAST_PGNO));
    loss.nLastPage = std::max(nWhole - 1, links.nMaxNamed);
    for (uint64_t nPage = nWhole; nPage <= loss.nLastPage; nPage++)
        fnLost(static_cast<uint32_t>(nPage));
    if (loss.nLostPages > 0 || loss.fInternalLost || loss.nBadLinks > 0)
        FindLostKeys(strData, nPageSize, vSound, loss);

    // Every page of the copy, no free list (its pages are salvaged as they
    // are), and an id of its own: the library's cache knows files by id.
    SetPageWord(strMeta, META_FREE, 0);
    SetPageWord(strMeta, META_LAST_PGNO, nWhole - 1);
    GetRandBytes(reinterpret_cast<unsigned char*>(&strMeta[META_UID]), META_UID_SIZE);
    strData.replace(0, nPageSize, strMeta);
    return 0;
}

int CDBEnv::WriteSoundCopy(const std::string& strFile, const std::string& strCopy, CSalvageLoss& loss)
{
    std::string strData;
    const CWipeOnExit wipe{strData};
    const int nCheck = CheckedCopy(strFile, strData, loss);
    if (nCheck != 0)
        return nCheck;
    return WriteWholeFile(pathEnv / strCopy, strData);
}

int CDBEnv::SalvagePass(const std::string& strFile, bool fAggressive, std::vector<KeyValPair>& vResult,
                        const IsKeyFunc& fnIsKey, std::vector<KeyValPair>* pvReversed)
{
    WipedStringStream strDump;
    const int result = DumpForSalvage(dbenv.get(), strFile, fAggressive, strDump);
    if (result != 0 && result != DB_VERIFY_BAD) {
        LogPrintf("ERROR: db salvage failed: %d\n", result);
        return result;
    }
    const unsigned int nLeftOut = ParseSalvageDump(strDump, fnIsKey, vResult, pvReversed);
    if (nLeftOut > 0)
        LogPrintf("Salvage: left out %u items of the dump that belong to no record\n", nLeftOut);
    return result;
}

bool CDBEnv::SalvagePasses(const std::string& strFile, std::vector<KeyValPair>& vLive, std::vector<KeyValPair>& vAll,
                           const IsKeyFunc& fnIsKey, CSalvageLoss& loss, std::vector<KeyValPair>* pvReversed)
{
    LOCK(cs_db);
    assert(mapFileUseCount.count(strFile) == 0);
    loss = CSalvageLoss();

    // The library reads a copy: the file's sound pages, with those that
    // are left out zeroed (which it passes over), a sound meta page, and
    // links it can follow to an end. It never reads the file itself.
    const std::string strCopy = strFile + ".salvage-copy";
    nLibrarySystemError = 0;
    const int nCopy = WriteSoundCopy(strFile, strCopy, loss);
    if (nCopy > 0) {
        loss.nSystemError = nCopy;
        LogPrintf("Salvage: %s could not be read into a copy: %s\n", strFile, strerror(nCopy));
        RemoveCopy(pathEnv / strCopy);
        return false;
    }
    if (nCopy != 0) {
        LogPrintf("Error: Salvage found errors, all data may not be recoverable.\n");
        LogPrintf("Salvage: %s: %s\n", strFile, loss.ToString());
        return false;
    }
    if (loss.fMetaPageLost)
        LogPrintf("Salvage: the meta page of %s does not read; salvaging a copy with a sound one (pages of %u "
                  "bytes)\n",
                  strFile, loss.nPageSize);
    if (loss.fForeignFlags)
        LogPrintf("Salvage: a meta page of %s carries flags a wallet file does not; the copy salvaged is "
                  "without them\n",
                  strFile);
    const int nLive = SalvagePass(strCopy, false, vLive, fnIsKey);
    const int nAll = SalvagePass(strCopy, true, vAll, fnIsKey, pvReversed);
    RemoveCopy(pathEnv / strCopy);
    // The normal pass reads every item the sound pages link and passes over
    // the pages left out without an error; the aggressive one also errs on
    // what reads as a broken item in a page's free space (the stale head of
    // a large value whose pages were reused), which a sound file may hold.
    // So the loss is the pages and links left out (the normal pass may err
    // on them, and then says no more), or else whatever made the normal
    // pass err.
    loss.fPassErrors = nLive != 0 && loss.nLostPages == 0 && loss.nBadLinks == 0;
    if (loss.Lossy()) {
        LogPrintf("Error: Salvage found errors, all data may not be recoverable.\n");
        LogPrintf("Salvage: %s: %s\n", strFile, loss.ToString());
    }
    LogPrintf("Salvage: %u records still linked (%s), %u read by the aggressive salvage (%s)\n", vLive.size(),
              nLive == 0 ? "no errors" : "with errors", vAll.size(), nAll == 0 ? "no errors" : "with errors");
    return !loss.Lossy();
}

bool CDBEnv::Salvage(const std::string& strFile, bool fAggressive, std::vector<KeyValPair>& vResult,
                     const IsKeyFunc& fnIsKey)
{
    LOCK(cs_db);
    assert(mapFileUseCount.count(strFile) == 0);

    // The node's path: the library reads the checked copy, never the file.
    CSalvageLoss loss;
    const std::string strCopy = strFile + ".salvage-copy";
    const int nCopy = WriteSoundCopy(strFile, strCopy, loss);
    if (nCopy != 0) {
        RemoveCopy(pathEnv / strCopy);
        LogPrintf("ERROR: db salvage failed: %d\n", nCopy);
        return false;
    }
    std::vector<KeyValPair> vRead;
    int result = SalvagePass(strCopy, fAggressive, vRead, fnIsKey);
    RemoveCopy(pathEnv / strCopy);
    if (result == 0 && loss.Lossy())
        result = DB_VERIFY_BAD;
    if (result == DB_VERIFY_BAD) {
        LogPrintf("Error: Salvage found errors, all data may not be recoverable.\n");
        if (!fAggressive) {
            LogPrintf("Error: Rerun with aggressive mode to ignore errors and continue.\n");
            for (KeyValPair& kv : vRead) {
                OPENSSL_cleanse(kv.first.data(), kv.first.size());
                OPENSSL_cleanse(kv.second.data(), kv.second.size());
            }
            return false;
        }
    }
    for (KeyValPair& kv : vRead)
        vResult.push_back(std::move(kv));
    return result == 0;
}

bool CDBEnv::CheckPages(const std::string& strFile, int& nSystemErrorRet)
{
    CSalvageLoss loss;
    std::string strData;
    const CWipeOnExit wipe{strData};
    nSystemErrorRet = 0;
    const int nCheck = CheckedCopy(strFile, strData, loss);
    if (nCheck > 0) {
        nSystemErrorRet = nCheck;
        return false;
    }
    if (nCheck != 0 || loss.Damaged()) {
        LogPrintf("CDBEnv::Verify: %s: the pages do not read as a sound file (%s%s)\n", strFile,
                  loss.fMetaPageLost ? "its meta page is lost; " : loss.fForeignFlags ? "foreign flags; " : "",
                  loss.ToString());
        return false;
    }
    return true;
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
    std::string strClean = strData;
    return MetaPageReads(strData) && !ClearForeignFlags(strClean, 0);
}
