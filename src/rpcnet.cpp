// rpcnet.cpp - network and alert commands: connection counts, peer
// details, added nodes, pings, traffic totals and signed alerts.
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

Value getconnectioncount(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getconnectioncount\n"
        "Returns the number of connections to other nodes.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getpeerinfo(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getpeerinfo\n"
        "Returns data about each connected network node.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value addnode(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "addnode <node> <add|remove|onetry>\n"
        "Attempts to add or remove <node> from the added node list, or tries a connection to <node> once.";
    if (fHelp || params.size() != 2)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getaddednodeinfo(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getaddednodeinfo <dns> [node]\n"
        "Returns information about the given added node, or about all added nodes\n"
        "(nodes added with onetry are not listed here).\n"
        "If dns is false, only the list of added nodes is given,\n"
        "otherwise connection information too.";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value ping(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "ping\n"
        "Requests that a ping be sent to all other nodes, to measure ping time.\n"
        "The results appear in the pingtime and pingwait fields of getpeerinfo, in decimal seconds.\n"
        "The ping is queued with all other commands, so it measures the processing backlog, not only the network.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getnettotals(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getnettotals\n"
        "Returns information about network traffic: bytes in, bytes out,\n"
        "and the current time.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value sendalert(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "sendalert <message> <privatekey> <minver> <maxver> <priority> <id> [cancelupto]\n"
        "<message> is the alert text message\n"
        "<privatekey> is the hex string of the alert master private key\n"
        "<minver> is the minimum applicable internal client version\n"
        "<maxver> is the maximum applicable internal client version\n"
        "<priority> is the integer priority number\n"
        "<id> is the alert id\n"
        "[cancelupto] cancels all alert ids up to this number\n"
        "Returns true or false.";
    if (fHelp || params.size() < 6)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}
