// rpcdump.cpp - key and wallet dump and import commands.
//
// Handlers of the command table, declared in rpcserver.h. The commands here
// are not built yet: each handler already has its usage line, help text and
// parameter-count check, and answers a call that passes the check with its
// help text as well (code -1 through the dispatcher), so the table, the help
// listing and the dispatcher's rules work in full. Building a command
// replaces its last line with the body.
#include "rpcserver.h"

#include <stdexcept>

using namespace json;

Value dumpprivkey(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "dumpprivkey <Kovreladdress>\n"
        "Reveals the private key corresponding to <Kovreladdress>.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value importprivkey(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "importprivkey <Kovrelprivkey> [label] [rescan=true]\n"
        "Adds a private key (as returned by dumpprivkey) to your wallet.";
    if (fHelp || params.size() < 1 || params.size() > 3)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value dumpwallet(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "dumpwallet <filename>\n"
        "Dumps all wallet keys in a human-readable format.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value importwallet(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "importwallet <filename>\n"
        "Imports keys from a wallet dump file (see dumpwallet).";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}
