// rpcdump.cpp - key and wallet dump and import commands, and the wallet
// dump file's text forms (rpcdump.h).
//
// Handlers of the command table, declared in rpcserver.h. All four run
// under the dispatcher's cs_main and cs_wallet, for the whole file reading
// or writing and rescan, so no block reaches the wallet meanwhile.
#include "rpcdump.h"

#include "base58.h"
#include "fileio.h"
#include "main.h"
#include "rpcserver.h"
#include "rpcwallet.h"
#include "version.h"
#include "wallet.h"
#include "walletdb.h"

#include <boost/algorithm/string.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <locale>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace json;

// ---------------------------------------------------------------------------
// The dump file's text forms

namespace {

// The patterns DecodeDumpTime tries, in order; each locale owns its facet.
const std::vector<std::locale> vDumpTimeFormats = [] {
    std::vector<std::locale> v;
    for (const char* pszFormat :
         {"%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%d %H:%M:%S", "%Y/%m/%d %H:%M:%S", "%d.%m.%Y %H:%M:%S", "%Y-%m-%d"})
        v.emplace_back(std::locale::classic(), new boost::posix_time::time_input_facet(pszFormat));
    return v;
}();

// The digit value DecodeDumpString gives any character: the value of a
// hexadecimal digit, and something for everything else (the byte taken as
// signed, so that the arithmetic shift keeps its sign).
int DumpDigitValue(char c)
{
    const int x = static_cast<signed char>(c);
    return (x & 0x0F) + 9 * (x >> 6);
}

} // namespace

std::string EncodeDumpString(const std::string& str)
{
    std::string ret;
    ret.reserve(str.size());
    for (const char c : str) {
        const unsigned char uc = static_cast<unsigned char>(c);
        if (uc <= 32 || uc >= 128 || c == '%')
            ret += strprintf("%%%02x", uc);
        else
            ret += c;
    }
    return ret;
}

std::string DecodeDumpString(const std::string& str)
{
    std::string ret;
    ret.reserve(str.size());
    for (size_t pos = 0; pos < str.size(); pos++) {
        if (str[pos] == '%' && pos + 2 < str.size()) {
            // A digit that is not hex has a negative value; its bits still
            // count, modulo 256, as unsigned arithmetic gives them.
            const unsigned int nHigh = static_cast<unsigned int>(DumpDigitValue(str[pos + 1]));
            const unsigned int nLow = static_cast<unsigned int>(DumpDigitValue(str[pos + 2]));
            ret += static_cast<char>(((nHigh << 4) | nLow) & 0xFF);
            pos += 2;
        } else {
            ret += str[pos];
        }
    }
    return ret;
}

std::string EncodeDumpTime(int64 nTime)
{
    return DateTimeStrFormat("%Y-%m-%dT%H:%M:%SZ", nTime);
}

int64 DecodeDumpTime(const std::string& str)
{
    static const boost::posix_time::ptime epoch = boost::posix_time::from_time_t(0);
    for (const std::locale& loc : vDumpTimeFormats) {
        std::istringstream iss(str);
        iss.imbue(loc);
        boost::posix_time::ptime ptime(boost::date_time::not_a_date_time);
        try {
            iss >> ptime;
        } catch (const std::exception&) {
            // An out-of-range field: this pattern does not read the text.
            continue;
        }
        if (ptime.is_not_a_date_time() || ptime.is_special())
            continue;
        const boost::posix_time::time_duration since = ptime - epoch;
        return since.ticks() / boost::posix_time::time_duration::ticks_per_second();
    }
    return DUMP_TIME_UNREADABLE;
}

bool ParseDumpLine(const std::string& strLine, CDumpKeyLine& line)
{
    if (strLine.empty() || strLine[0] == '#')
        return false;

    std::vector<std::string> vstr;
    boost::split(vstr, strLine, boost::is_any_of(" "), boost::token_compress_on);
    if (vstr.size() < 2)
        return false;

    line = CDumpKeyLine();
    line.strSecret = vstr[0];
    line.nTime = DecodeDumpTime(vstr[1]);
    for (size_t nStr = 2; nStr < vstr.size(); nStr++) {
        if (boost::algorithm::starts_with(vstr[nStr], "#"))
            break;
        if (vstr[nStr] == "change=1" || vstr[nStr] == "reserve=1")
            line.fLabel = false;
        if (boost::algorithm::starts_with(vstr[nStr], "label=")) {
            line.strLabel = DecodeDumpString(vstr[nStr].substr(6));
            line.fLabel = true;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Commands

Value dumpprivkey(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "dumpprivkey <Kovreladdress>\n"
        "Reveals the private key corresponding to <Kovreladdress>.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);

    EnsureWalletIsUnlocked();

    const std::string strAddress = params[0].get_str();
    CBrenvoAddress address;
    if (!address.SetString(strAddress))
        throw JSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Kovrel address");
    CKeyID keyID;
    if (!address.GetKeyID(keyID))
        throw JSONRPCError(RPC_TYPE_ERROR, "Address does not refer to a key");
    CKey vchSecret;
    if (!pwalletMain->GetKey(keyID, vchSecret))
        throw JSONRPCError(RPC_WALLET_ERROR, "Private key for address " + strAddress + " is not known");
    return CBrenvoSecret(vchSecret).ToString();
}

Value importprivkey(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "importprivkey <Kovrelprivkey> [label] [rescan=true]\n"
        "Adds a private key (as returned by dumpprivkey) to your wallet.";
    if (fHelp || params.size() < 1 || params.size() > 3)
        throw std::runtime_error(strHelp);

    const std::string strSecret = params[0].get_str();
    const std::string strLabel = params.size() > 1 ? params[1].get_str() : "";
    const bool fRescan = params.size() > 2 ? params[2].get_bool() : true;

    CBrenvoSecret vchSecret;
    if (!vchSecret.SetString(strSecret) || !vchSecret.IsValid())
        throw JSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key");

    if (fWalletUnlockStakingOnly)
        throw JSONRPCError(RPC_WALLET_UNLOCK_NEEDED, "Wallet is unlocked for staking only.");

    const CKey key = vchSecret.GetKey();
    if (!key.IsValid())
        throw JSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key");
    const CPubKey pubkey = key.GetPubKey();
    const CKeyID vchAddress = pubkey.GetID();
    {
        LOCK2(cs_main, pwalletMain->cs_wallet);

        pwalletMain->MarkDirty();
        SetAddressLabel(vchAddress, strLabel);

        // Already held: only the label changes.
        if (pwalletMain->HaveKey(vchAddress))
            return Value::null;

        // Born at an unknown time: it may have been paid in any block.
        pwalletMain->mapKeyMetadata[vchAddress].nCreateTime = 1;
        CDB::ClearLastFailureOnThisThread();
        if (!pwalletMain->AddKeyPubKey(key, pubkey)) {
            // A write the file refused is answered with its cause.
            const int nCause = CDB::LastFailureOnThisThread();
            throw JSONRPCError(RPC_WALLET_ERROR,
                               nCause != 0 ? WalletWriteFailureText(nCause) : "Error adding key to wallet");
        }

        // No rescan may skip a block for its age from now on.
        pwalletMain->nTimeFirstKey = 1;

        if (fRescan) {
            pwalletMain->ScanForWalletTransactions(pindexGenesisBlock, true);
            pwalletMain->ReacceptWalletTransactions();
        }
    }

    return Value::null;
}

// Writes the whole text, or reports that it could not.
// -8 "Cannot open wallet dump file", with the system's reason when it gave
// one (a missing directory, a refused permission).
static std::string CannotOpenDumpFileText(int nErr)
{
    const std::string strText = "Cannot open wallet dump file";
    return nErr != 0 ? strText + ": " + strerror(nErr) : strText;
}

static bool WriteDumpText(FILE* file, const std::string& str)
{
    return FileIO().Write(file, str.data(), str.size());
}

Value dumpwallet(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "dumpwallet <filename>\n"
        "Dumps all wallet keys in a human-readable format.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);

    AssertLockHeld(cs_main); // the dispatcher holds it
    AssertLockHeld(pwalletMain->cs_wallet);
    EnsureWalletIsUnlocked();

    const boost::filesystem::path path(params[0].get_str());
    errno = 0;
    FILE* file = FileIO().Open(path, "w");
    if (file == nullptr)
        throw JSONRPCError(RPC_INVALID_PARAMETER, CannotOpenDumpFileText(errno));

    std::map<CKeyID, int64> mapKeyBirth;
    std::set<CKeyID> setKeyPool;
    pwalletMain->GetKeyBirthTimes(mapKeyBirth);
    pwalletMain->GetAllReserveKeys(setKeyPool);

    // Oldest first; keys of the same moment by identifier.
    std::vector<std::pair<int64, CKeyID> > vKeyBirth;
    vKeyBirth.reserve(mapKeyBirth.size());
    for (const auto& item : mapKeyBirth)
        vKeyBirth.push_back(std::make_pair(item.second, item.first));
    std::sort(vKeyBirth.begin(), vKeyBirth.end());

    // Every write is checked, and so are the flush and the close: a full
    // disk shows only there, and a short dump must not pass for a whole one.
    bool fOk = WriteDumpText(file, strprintf("# Wallet dump created by Kovrel %s (%s)\n", CLIENT_BUILD, CLIENT_DATE));
    fOk = fOk && WriteDumpText(file, strprintf("# * Created on %s\n", EncodeDumpTime(GetTime())));
    fOk = fOk && WriteDumpText(file, strprintf("# * Best block at time of backup was %i (%s),\n", nBestHeight,
                                               hashBestChain.ToString()));
    fOk = fOk && WriteDumpText(file, strprintf("#   mined on %s\n",
                                               EncodeDumpTime(pindexBest ? pindexBest->nTime : 0)));
    fOk = fOk && WriteDumpText(file, "\n");
    for (auto it = vKeyBirth.begin(); fOk && it != vKeyBirth.end(); ++it) {
        const CKeyID& keyid = it->second;
        CKey key;
        if (!pwalletMain->GetKey(keyid, key))
            continue;
        const std::string strTime = EncodeDumpTime(it->first);
        const std::string strAddr = CBrenvoAddress(keyid).ToString();
        const std::string strSecret = CBrenvoSecret(key).ToString();
        const auto itBook = pwalletMain->mapAddressBook.find(keyid);
        if (itBook != pwalletMain->mapAddressBook.end())
            fOk = WriteDumpText(file, strprintf("%s %s label=%s # addr=%s\n", strSecret, strTime,
                                                EncodeDumpString(itBook->second), strAddr));
        else if (setKeyPool.count(keyid))
            fOk = WriteDumpText(file, strprintf("%s %s reserve=1 # addr=%s\n", strSecret, strTime, strAddr));
        else
            fOk = WriteDumpText(file, strprintf("%s %s change=1 # addr=%s\n", strSecret, strTime, strAddr));
    }
    fOk = fOk && WriteDumpText(file, "\n");
    fOk = fOk && WriteDumpText(file, "# End of dump\n");
    fOk = fOk && FileIO().Flush(file);
    const bool fClosed = FileIO().Close(file);
    if (!fOk || !fClosed) {
        // What is there is short: it must not be mistaken for a dump. Only a
        // regular file is removed; a device or anything else the caller
        // named (a full disk's device, a pipe) is left where it is.
        boost::system::error_code ec;
        if (boost::filesystem::is_regular_file(boost::filesystem::symlink_status(path, ec)))
            boost::filesystem::remove(path, ec);
        throw JSONRPCError(RPC_WALLET_ERROR, "Error writing wallet dump file");
    }
    return Value::null;
}

Value importwallet(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "importwallet <filename>\n"
        "Imports keys from a wallet dump file (see dumpwallet).";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);

    AssertLockHeld(cs_main); // the dispatcher holds it
    AssertLockHeld(pwalletMain->cs_wallet);
    EnsureWalletIsUnlocked();

    errno = 0;
    std::ifstream file(params[0].get_str().c_str());
    if (!file.is_open())
        throw JSONRPCError(RPC_INVALID_PARAMETER, CannotOpenDumpFileText(errno));

    int64 nTimeBegin = pindexBest->nTime;
    bool fGood = true;
    bool fLabelsWritten = true;
    int nLabelFailure = 0; // the cause of the first label the file refused

    while (file.good()) {
        std::string strLine;
        std::getline(file, strLine);
        CDumpKeyLine line;
        if (!ParseDumpLine(strLine, line))
            continue;

        CBrenvoSecret vchSecret;
        if (!vchSecret.SetString(line.strSecret) || !vchSecret.IsValid())
            continue;
        const CKey key = vchSecret.GetKey();
        if (!key.IsValid())
            continue;
        const CPubKey pubkey = key.GetPubKey();
        const CKeyID keyid = pubkey.GetID();
        if (pwalletMain->HaveKey(keyid)) {
            LogPrintf("Skipping import of %s (key already present)\n", CBrenvoAddress(keyid).ToString());
            continue;
        }

        LogPrintf("Importing %s...\n", CBrenvoAddress(keyid).ToString());
        if (!pwalletMain->AddKey(key)) {
            fGood = false;
            continue;
        }
        pwalletMain->mapKeyMetadata[keyid].nCreateTime = line.nTime;
        // A label the file refuses does not stop the import: the key is in
        // the file, and the rescan below must still look for its coins.
        CDB::ClearLastFailureOnThisThread();
        if (line.fLabel && !pwalletMain->SetAddressBookName(keyid, line.strLabel)) {
            if (fLabelsWritten)
                nLabelFailure = CDB::LastFailureOnThisThread();
            fLabelsWritten = false;
        }
        nTimeBegin = std::min(nTimeBegin, line.nTime);
    }
    file.close();

    // From two hours before the oldest key (the clocks of blocks may run
    // that far behind), or the genesis block.
    CBlockIndex* pindex = pindexBest;
    while (pindex && pindex->pprev && pindex->nTime > nTimeBegin - 7200)
        pindex = pindex->pprev;

    if (!pwalletMain->nTimeFirstKey || nTimeBegin < pwalletMain->nTimeFirstKey)
        pwalletMain->nTimeFirstKey = nTimeBegin;

    LogPrintf("Rescanning last %i blocks\n", pindexBest->nHeight - pindex->nHeight + 1);
    pwalletMain->ScanForWalletTransactions(pindex, false);
    pwalletMain->ReacceptWalletTransactions();
    pwalletMain->MarkDirty();

    if (!fGood)
        throw JSONRPCError(RPC_WALLET_ERROR, "Error adding some keys to wallet");
    if (!fLabelsWritten)
        throw JSONRPCError(RPC_WALLET_ERROR,
                           DatabaseFailedOr(nLabelFailure,
                                            "Error: The address book entry could not be written to the wallet file"));

    return Value::null;
}
