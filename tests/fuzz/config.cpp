// Fuzz target: the command-line parser and the configuration file reader.
//
// Input: when it holds a NUL byte, the text before the first NUL is the
// command line (one argument per line) and the rest the configuration file;
// otherwise all of it is the configuration file.
#include "util.h"

#include <boost/program_options/errors.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

static void Check(bool f)
{
    if (!f) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string strArgs, strConfig = input;
    size_t nul = input.find('\0');
    if (nul != std::string::npos) {
        strArgs = input.substr(0, nul);
        strConfig = input.substr(nul + 1);
    }

    std::vector<std::string> args;
    std::istringstream argStream(strArgs);
    for (std::string line; std::getline(argStream, line);)
        args.push_back(line);
    std::vector<const char*> argv{"Kovreld"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    ParseParameters((int)argv.size(), argv.data());

    // Every stored name is an option, and each one-dash name's last value is
    // its current value.
    for (const auto& entry : mapMultiArgs) {
        Check(!entry.first.empty() && entry.first[0] == '-');
        Check(!entry.second.empty());
        Check(mapArgs.count(entry.first) == 1);
        Check(mapArgs[entry.first] == entry.second.back());
    }
    for (const auto& entry : mapArgs)
        Check(!entry.first.empty() && entry.first[0] == '-');

    // The command line wins over the file; the file only appends.
    const std::map<std::string, std::string> mapBefore = mapArgs;
    const std::map<std::string, std::vector<std::string> > mapMultiBefore = mapMultiArgs;
    std::istringstream streamConfig(strConfig);
    try {
        ReadConfigStream(streamConfig, mapArgs, mapMultiArgs);
    } catch (const boost::program_options::error&) {
        // A malformed line is the reader's syntax error.
    }
    for (const auto& entry : mapBefore)
        Check(mapArgs[entry.first] == entry.second);
    for (const auto& entry : mapMultiBefore) {
        const std::vector<std::string>& v = mapMultiArgs[entry.first];
        Check(v.size() >= entry.second.size());
        Check(std::equal(entry.second.begin(), entry.second.end(), v.begin()));
    }

    // The accessors accept whatever was stored.
    for (const auto& entry : mapArgs) {
        GetBoolArg(entry.first, false);
        GetArg(entry.first, (int64)0);
    }
    mapArgs.clear();
    mapMultiArgs.clear();
    return 0;
}
