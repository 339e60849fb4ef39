// rpcblockchain.cpp - chain query commands: heights, hashes, blocks,
// difficulty, the memory pool and the synchronised checkpoint.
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

Value getbestblockhash(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getbestblockhash\n"
        "Returns the hash of the best block in the longest block chain.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getblockcount(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getblockcount\n"
        "Returns the number of blocks in the longest block chain.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getdifficulty(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getdifficulty\n"
        "Returns the difficulty as a multiple of the minimum difficulty.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getrawmempool(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getrawmempool\n"
        "Returns all transaction ids in the memory pool.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getblock(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getblock <hash> [txinfo]\n"
        "txinfo is optional and prints more detailed transaction information\n"
        "Returns details of the block with the given hash.";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getblockbynumber(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getblockbynumber <number> [txinfo]\n"
        "txinfo is optional and prints more detailed transaction information\n"
        "Returns details of the block with the given number.";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getblockhash(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getblockhash <index>\n"
        "Returns the hash of the block in the best block chain at <index>.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getcheckpoint(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getcheckpoint\n"
        "Shows the synchronized checkpoint.\n";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}
