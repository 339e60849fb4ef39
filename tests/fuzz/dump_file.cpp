// Fuzz target: the wallet dump file reader over arbitrary text, one line at
// a time as importwallet splits it (at line feeds). Every line must parse
// or be skipped without a crash; a line taken as a key must have come from
// at least two fields, and none of its parts may hold a space (fields are
// split at spaces). Each line is also taken as a label: its escaped form
// holds no byte a field could not carry, and it reads back unchanged; and
// as a time field, which reads as some time without a crash.
#include "rpcdump.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

static void Check(bool f)
{
    if (!f)
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string strInput(reinterpret_cast<const char*>(data), size);
    std::istringstream stream(strInput);
    while (stream.good()) {
        std::string strLine;
        std::getline(stream, strLine);

        CDumpKeyLine line;
        if (ParseDumpLine(strLine, line)) {
            Check(!strLine.empty() && strLine[0] != '#');
            Check(line.strSecret.find(' ') == std::string::npos);
            Check(strLine.find(' ') != std::string::npos);
        }

        const std::string strEscaped = EncodeDumpString(strLine);
        for (const char c : strEscaped) {
            const unsigned char uc = static_cast<unsigned char>(c);
            Check(uc > 32 && uc < 128);
        }
        Check(DecodeDumpString(strEscaped) == strLine);
        DecodeDumpString(strLine);
        DecodeDumpTime(strLine);
    }
    return 0;
}
