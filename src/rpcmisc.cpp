// rpcmisc.cpp - node status and address utility commands: getinfo,
// address and public-key validation, message verification.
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

Value getinfo(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getinfo\n"
        "Returns an object containing various state info.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value validateaddress(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "validateaddress <Kovreladdress>\n"
        "Return information about <Kovreladdress>.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value validatepubkey(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "validatepubkey <Kovrelpubkey>\n"
        "Return information about <Kovrelpubkey>.";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value verifymessage(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "verifymessage <Kovreladdress> <signature> <message>\n"
        "Verify a signed message";
    if (fHelp || params.size() != 3)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}
