// Fuzz target: peer message headers read from arbitrary bytes.
//
// The first byte chooses whether the headers get the network's own message
// start (so that the command and size checks are reached); the rest is read
// as consecutive 24-byte headers. Properties checked besides sanitizer
// cleanliness:
//  - any 24 bytes read as a header and write back as exactly those bytes;
//  - a short tail never reads;
//  - a valid header has a printable command of at most 12 characters, a size
//    of at most MAX_SIZE, and rebuilding it from its command and size gives
//    the same bytes up to the checksum.

#include "chainparams.h"
#include "protocol.h"
#include "serialize.h"
#include "util.h"
#include "version.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <string>
#include <vector>

namespace {

void Check(bool f)
{
    if (!f)
        abort();
}

std::vector<unsigned char> Bytes(const CMessageHeader& hdr)
{
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << hdr;
    return std::vector<unsigned char>(ss.begin(), ss.end());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An oversized header is logged; nothing may write a log file here.
    fPrintToConsole = false;
    fPrintToDebugLog = false;

    if (size == 0)
        return 0;
    const bool fOwnStart = data[0] & 1;
    data++;
    size--;

    const size_t nHeaderSize = CMessageHeader::HEADER_SIZE;
    for (; size >= nHeaderSize; data += nHeaderSize, size -= nHeaderSize) {
        std::vector<unsigned char> in(data, data + nHeaderSize);
        if (fOwnStart)
            memcpy(in.data(), Params().MessageStart(), CMessageHeader::MESSAGE_START_SIZE);

        CDataStream ss(in.begin(), in.end(), SER_NETWORK, PROTOCOL_VERSION);
        CMessageHeader hdr;
        ss >> hdr;
        Check(ss.empty());
        Check(Bytes(hdr) == in);

        const std::string strCommand = hdr.GetCommand();
        Check(strCommand.size() <= CMessageHeader::COMMAND_SIZE);
        if (!hdr.IsValid())
            continue;

        Check(fOwnStart || memcmp(in.data(), Params().MessageStart(), CMessageHeader::MESSAGE_START_SIZE) == 0);
        Check(hdr.nMessageSize <= MAX_SIZE);
        for (char c : strCommand)
            Check(c >= ' ' && c <= '~');
        CMessageHeader rebuilt(strCommand.c_str(), hdr.nMessageSize);
        rebuilt.nChecksum = hdr.nChecksum;
        Check(Bytes(rebuilt) == in);
    }

    std::vector<unsigned char> tail(data, data + size);
    CDataStream ss(tail.begin(), tail.end(), SER_NETWORK, PROTOCOL_VERSION);
    CMessageHeader hdr;
    try {
        ss >> hdr;
        Check(false);
    } catch (const std::ios_base::failure&) {
    }
    return 0;
}
