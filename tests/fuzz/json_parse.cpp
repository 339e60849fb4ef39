// Fuzz target: the JSON reader and both writers.
//
// Whatever the reader accepts, the compact writer writes as text that reads
// back and writes again to the same bytes; the indented text reads back to
// the same value. Refused text leaves a null value.
#include "json.h"

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::TargetName() = "json_parse";
    const char* p = reinterpret_cast<const char*>(data);
    json::Value value;
    if (!json::Read(p, p + size, value)) {
        fuzzcheck::Require(value.is_null(), "refused text left a value");
        return 0;
    }
    const std::string strCompact = json::Write(value);
    json::Value value2;
    fuzzcheck::Require(json::Read(strCompact, value2), "written text refused");
    fuzzcheck::Require(json::Write(value2) == strCompact, "round trip changed the bytes");

    json::Value value3;
    fuzzcheck::Require(json::Read(json::WriteIndented(value2), value3), "indented text refused");
    fuzzcheck::Require(value3 == value2, "indented text read back differently");
    return 0;
}
