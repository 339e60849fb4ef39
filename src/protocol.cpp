// protocol.cpp - value types of the peer-to-peer protocol; see protocol.h.

#include "protocol.h"

#include "chainparams.h"
#include "util.h"

#include <cstring>
#include <stdexcept>

namespace {

// Names of the inventory types, indexed by type; row 0 is no type.
const char* const ppszTypeName[] = {
    "ERROR",
    "tx",
    "block",
    "filtered block",
};
// Counts row 0 too: 4 rows, so the known types are 1 to 3. The rows must keep the order of the
// MSG_ values, because GetCommand indexes the table by type.
const int nTypeNames = sizeof(ppszTypeName) / sizeof(ppszTypeName[0]);

// A never-seen address is dated long in the past (1973), so it sorts as old.
const uint32_t ADDRESS_TIME_DEFAULT = 100000000;

} // namespace

CMessageHeader::CMessageHeader() : nMessageSize(0xFFFFFFFF), nChecksum(0)
{
    memcpy(pchMessageStart, Params().MessageStart(), MESSAGE_START_SIZE);
    memset(pchCommand, 0, sizeof(pchCommand));
}

CMessageHeader::CMessageHeader(const char* pszCommand, unsigned int nMessageSizeIn)
    : nMessageSize(nMessageSizeIn), nChecksum(0)
{
    memcpy(pchMessageStart, Params().MessageStart(), MESSAGE_START_SIZE);
    memset(pchCommand, 0, sizeof(pchCommand));
    // strnlen stops at 12, so a longer name is cut and a 12-character one fills the array with no
    // NUL. After a shorter one the zeros set above remain, which IsValid requires.
    memcpy(pchCommand, pszCommand, strnlen(pszCommand, COMMAND_SIZE));
}

std::string CMessageHeader::GetCommand() const
{
    return std::string(pchCommand, strnlen(pchCommand, COMMAND_SIZE));
}

bool CMessageHeader::IsValid() const
{
    if (memcmp(pchMessageStart, Params().MessageStart(), MESSAGE_START_SIZE) != 0)
        return false;

    // Printable up to the first NUL, nothing but NUL after it.
    bool fPadding = false;
    // "tx" followed by ten NULs passes; "tx", NUL, "a" fails because fPadding is already set. An
    // all-NUL command passes.
    for (size_t i = 0; i < COMMAND_SIZE; i++) {
        const unsigned char c = static_cast<unsigned char>(pchCommand[i]);
        if (c == 0)
            fPadding = true;
        else if (fPadding || c < ' ' || c > 0x7E)
            return false;
    }

    // Tested after the command, so the name written to the log holds printable characters only.
    if (nMessageSize > MAX_SIZE) {
        LogPrintf("CMessageHeader::IsValid() : (%s, %u bytes) nMessageSize > MAX_SIZE\n", GetCommand(), nMessageSize);
        return false;
    }
    return true;
}

CAddress::CAddress() : CService()
{
    Init();
}

CAddress::CAddress(CService ipIn, uint64_t nServicesIn) : CService(ipIn)
{
    // Init overwrites nServices, so it must run before the argument is stored.
    Init();
    nServices = nServicesIn;
}

void CAddress::Init()
{
    nServices = NODE_NETWORK;
    nTime = ADDRESS_TIME_DEFAULT;
    nLastTry = 0;
}

CInv::CInv() : type(0)
{
}

CInv::CInv(int typeIn, const uint256& hashIn) : type(typeIn), hash(hashIn)
{
}

CInv::CInv(const std::string& strType, const uint256& hashIn) : type(0), hash(hashIn)
{
    // Starts at 1 so that the text "ERROR" is refused like any unknown name.
    int i = 1;
    for (; i < nTypeNames; i++) {
        if (strType == ppszTypeName[i]) {
            type = i;
            break;
        }
    }
    if (i == nTypeNames)
        throw std::out_of_range(strprintf("CInv::CInv(string, uint256) : unknown type '%s'", strType));
}

bool CInv::IsKnownType() const
{
    // type is signed and may come from a stream, so both bounds are needed before it can index the
    // table.
    return type >= 1 && type < nTypeNames;
}

const char* CInv::GetCommand() const
{
    if (!IsKnownType())
        throw std::out_of_range(strprintf("CInv::GetCommand() : type=%d unknown type", type));
    return ppszTypeName[type];
}

std::string CInv::ToString() const
{
    return strprintf("%s %s", GetCommand(), hash.ToString());
}
