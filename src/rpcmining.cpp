// rpcmining.cpp - mining and staking commands: statistics, subsidies,
// kernel checks, work units, block templates and block submission; and the
// mining reserve key those templates pay to (declared in rpcserver.h).
//
// Handlers of the command table, declared in rpcserver.h. The commands here
// are not built yet: each handler already has its usage line, help text and
// parameter-count check, and answers a call that passes the check with its
// help text as well (code -1 through the dispatcher), so the table, the help
// listing and the dispatcher's rules work in full. Building a command
// replaces its last line with the body.
#include "rpcserver.h"

#include "init.h"
#include "wallet.h"

#include <stdexcept>

using namespace json;

// ---------------------------------------------------------------------------
// The mining reserve key

CReserveKey* pMiningKey = nullptr;

void InitRPCMining()
{
    if (pwalletMain == nullptr)
        return;
    pMiningKey = new CReserveKey(pwalletMain);
}

void ShutdownRPCMining()
{
    if (pMiningKey == nullptr)
        return;
    pMiningKey->ReturnKey();
    delete pMiningKey;
    pMiningKey = nullptr;
}

// ---------------------------------------------------------------------------
// Commands

Value getnetworkhashps(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getnetworkhashps ( blocks height )\n"
        "Returns the estimated network hashes per second based on the last n blocks.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getmininginfo(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getmininginfo\n"
        "Returns an object containing mining-related information.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getstakinginfo(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getstakinginfo\n"
        "Returns an object containing staking-related information.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getwork(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getwork [data]\n"
        "Without [data], returns formatted hash data to work on:\n"
        "  \"midstate\" : precomputed hash state after hashing the first half of the data (DEPRECATED)\n"
        "  \"data\" : block data\n"
        "  \"hash1\" : formatted hash buffer for the second hash (DEPRECATED)\n"
        "  \"target\" : little endian hash target\n"
        "With [data], tries to solve the block and returns true if it was successful.";
    if (fHelp || params.size() > 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getworkex(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getworkex [data, coinbase]\n"
        "Without [data, coinbase], returns extended work data.";
    if (fHelp || params.size() > 2)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getblocktemplate(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getblocktemplate [params]\n"
        "Returns the data needed to construct a block to work on:\n"
        "  \"version\" : block version\n"
        "  \"previousblockhash\" : hash of the current highest block\n"
        "  \"transactions\" : contents of the non-coinbase transactions to include in the next block\n"
        "  \"coinbaseaux\" : data to include in the coinbase\n"
        "  \"coinbasevalue\" : largest allowed input to the coinbase transaction, reward and fees included\n"
        "  \"target\" : hash target\n"
        "  \"mintime\" : earliest timestamp allowed for the next block\n"
        "  \"curtime\" : current timestamp\n"
        "  \"mutable\" : the ways in which the template may be changed\n"
        "  \"noncerange\" : range of valid nonces\n"
        "  \"sigoplimit\" : largest number of signature operations in a block\n"
        "  \"sizelimit\" : largest block size\n"
        "  \"bits\" : compact target of the next block\n"
        "  \"height\" : height of the next block\n"
        "See the published block template specification for the full description.";
    if (fHelp || params.size() > 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value submitblock(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "submitblock <hex data> [optional-params-obj]\n"
        "[optional-params-obj] is currently ignored.\n"
        "Attempts to submit a new block to the network.";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getsubsidy(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getsubsidy [nTarget]\n"
        "Returns the proof-of-work subsidy value for the specified value of target.";
    if (fHelp || params.size() > 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getstakesubsidy(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getstakesubsidy <hex string>\n"
        "Returns the proof-of-stake subsidy value for the specified coinstake.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value checkkernel(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "checkkernel [{\"txid\":txid,\"vout\":n},...] [createblocktemplate=false]\n"
        "Checks whether one of the given inputs is a kernel input at the moment.";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}
