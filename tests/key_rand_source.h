// key_rand_source.h - the key random source (key.h) as tests replace it.
//
// ScopedKeyRandSource swaps the process-wide source for one scope and puts
// the previous one back when it ends, so scopes must nest and must not
// overlap on different threads. Free of GoogleTest so that benchmarks and
// fuzz targets can use it too.
#ifndef KOVRELD_TESTS_KEY_RAND_SOURCE_H
#define KOVRELD_TESTS_KEY_RAND_SOURCE_H

#include "key.h"

#include <cstring>

namespace testutil {

// Replaces the key random source for one scope.
class ScopedKeyRandSource
{
public:
    explicit ScopedKeyRandSource(KeyRandBytesFunc f) : prev(SetKeyRandBytesFunc(f)) {}
    ~ScopedKeyRandSource() { SetKeyRandBytesFunc(prev); }
    ScopedKeyRandSource(const ScopedKeyRandSource&) = delete;
    ScopedKeyRandSource& operator=(const ScopedKeyRandSource&) = delete;

private:
    KeyRandBytesFunc prev;
};

// A source that reports failure after writing a fixed pattern: a caller that
// ignored the failure would go on with these bytes as its secret.
inline int FailingKeyRandSource(unsigned char* buf, int num)
{
    memset(buf, 0x42, num);
    return 0;
}

} // namespace testutil

#endif // KOVRELD_TESTS_KEY_RAND_SOURCE_H
