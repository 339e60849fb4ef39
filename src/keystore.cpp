// keystore.cpp - key stores (see keystore.h for the contract).
#include "keystore.h"

#include "hash.h"
#include "util.h"

namespace {

// Copies the value filed under id into out; false, out untouched, when absent.
template <typename Map, typename Out>
bool CopyFiled(const Map& map, const typename Map::key_type& id, Out& out)
{
    const typename Map::const_iterator mi = map.find(id);
    if (mi == map.end())
        return false;
    // This copies out of the map node, so callers keep cs_KeyStore held across the call; the
    // result then stays valid if the entry is later replaced or cleared.
    out = mi->second;
    return true;
}

} // namespace

bool CKeyStore::AddKey(const CKey& key)
{
    // The call is virtual, so a derived store that overrides only AddKeyPubKey still receives keys
    // added this way.
    return AddKeyPubKey(key, key.GetPubKey());
}

bool CKeyStore::GetPubKey(const CKeyID& address, CPubKey& vchPubKeyOut) const
{
    // A local copy holds the secret just long enough to derive the public key; its destructor
    // wipes it on either return.
    CKey key;
    if (!GetKey(address, key))
        return false;
    vchPubKeyOut = key.GetPubKey();
    return true;
}

bool CBasicKeyStore::AddKeyPubKey(const CKey& key, const CPubKey& pubkey)
{
    // Hashing needs only the argument, so it is done before the lock is taken.
    const CKeyID id = pubkey.GetID();
    LOCK(cs_KeyStore);
    // Both maps change under one lock hold, so no reader that takes the lock finds an identifier
    // in only one of them.
    mapKeys[id] = key;
    mapPubKeys[id] = pubkey;
    return true;
}

void CBasicKeyStore::ClearKeys()
{
    AssertLockHeld(cs_KeyStore);
    mapKeys.clear();
    mapPubKeys.clear();
}

bool CBasicKeyStore::HaveKey(const CKeyID& address) const
{
    LOCK(cs_KeyStore);
    return mapKeys.count(address) > 0;
}

bool CBasicKeyStore::GetKey(const CKeyID& address, CKey& keyOut) const
{
    LOCK(cs_KeyStore);
    return CopyFiled(mapKeys, address, keyOut);
}

bool CBasicKeyStore::GetPubKey(const CKeyID& address, CPubKey& vchPubKeyOut) const
{
    LOCK(cs_KeyStore);
    return CopyFiled(mapPubKeys, address, vchPubKeyOut);
}

void CBasicKeyStore::GetKeys(std::set<CKeyID>& setAddress) const
{
    // The set belongs to the caller, not the store, so emptying it needs no lock.
    setAddress.clear();
    LOCK(cs_KeyStore);
    for (const auto& entry : mapKeys)
        setAddress.insert(entry.first);
}

bool CBasicKeyStore::AddCScript(const CScript& redeemScript)
{
    // A script of exactly 520 bytes passes; one of 521 is refused before the lock is taken,
    // leaving mapScripts unchanged.
    if (redeemScript.size() > MAX_SCRIPT_ELEMENT_SIZE)
        return error("CBasicKeyStore::AddCScript() : redeemScripts > %i bytes are invalid", MAX_SCRIPT_ELEMENT_SIZE);
    LOCK(cs_KeyStore);
    mapScripts[CScriptID(Hash160(redeemScript.begin(), redeemScript.end()))] = redeemScript;
    return true;
}

bool CBasicKeyStore::HaveCScript(const CScriptID& hash) const
{
    LOCK(cs_KeyStore);
    return mapScripts.count(hash) > 0;
}

bool CBasicKeyStore::GetCScript(const CScriptID& hash, CScript& redeemScriptOut) const
{
    LOCK(cs_KeyStore);
    return CopyFiled(mapScripts, hash, redeemScriptOut);
}
