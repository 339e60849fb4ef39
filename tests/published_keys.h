// published_keys.h - the secret keys that the chain data publishes for the
// networks' alert keys, so that tests can sign alerts and synchronised
// checkpoints: the main network's (also the checkpoint master key) and the
// test network's (which the regression-test network shares). Free of
// GoogleTest.
#ifndef KOVRELD_TESTS_PUBLISHED_KEYS_H
#define KOVRELD_TESTS_PUBLISHED_KEYS_H

#include "key.h"
#include "util.h"

#include <vector>

namespace testutil {

// 32 bytes, hex.
inline const char* const MAIN_ALERT_SECRET = "fcb6a8b4fac3763ccbd04a6eec340a3a34307aa9ad1f3bbca546d77845bc050d";
inline const char* const TEST_ALERT_SECRET = "259b536eac9cd739b6ec8cbe47625c099604964257dc32420e3c5cad01197b47";

// The key of a secret given in hex.
inline CKey KeyFromSecret(const char* pszSecret, bool fCompressed = false)
{
    const std::vector<unsigned char> vch = ParseHex(pszSecret);
    CKey key;
    key.Set(vch.begin(), vch.end(), fCompressed);
    return key;
}

} // namespace testutil

#endif // KOVRELD_TESTS_PUBLISHED_KEYS_H
