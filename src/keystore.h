// keystore.h - key stores: secret keys filed by CKeyID and redeem scripts
// filed by CScriptID.
//
// Owns: the interface CKeyStore, through which the script layer asks for keys
// when it signs and for keys and scripts when it decides whether an output
// belongs to the owner, and CBasicKeyStore, which keeps both in memory (the
// raw-transaction signing command builds a temporary one). The wallet's key
// store derives from CBasicKeyStore and replaces some operations to keep its
// keys encrypted; the order of the virtual operations below is part of that
// contract.
//
// Locks: cs_KeyStore (recursive) guards mapKeys, mapPubKeys and mapScripts.
// Every CBasicKeyStore operation that reads or changes them holds it for its
// duration, so a derived store may call them while it already holds it; none
// does elliptic-curve work under it. AddKey and CKeyStore::GetPubKey take no
// lock themselves; the operations they call do. Lock order: cs_main, then
// cs_wallet, then cs_KeyStore, then cs_db.
//
// Invariants: a key is filed under the CKeyID of the public key handed in
// with it (the two are not compared), and that public key is kept beside it
// (mapPubKeys has exactly the identifiers of mapKeys): CBasicKeyStore's
// GetPubKey is a lookup, so signing a key-hash input costs no derivation.
// A key filed with a public key that is not its own therefore yields that
// public key, and its signatures fail against it (a payment so signed fails
// its verification). A script is filed under the Hash160 of its bytes and is
// at most MAX_SCRIPT_ELEMENT_SIZE (520) bytes long. Every stored CKey pins
// and wipes its own secret, so destroying the store (script map first, then
// the key maps, then the lock) wipes every key.
//
// Callers must not: hand AddKey an invalid key (its public key is asked for,
// which asserts).
#ifndef KOVRELD_KEYSTORE_H
#define KOVRELD_KEYSTORE_H

#include "key.h"
#include "script.h"
#include "sync.h"

#include <map>
#include <set>

/** Where keys and redeem scripts are looked up. */
class CKeyStore
{
protected:
    mutable CCriticalSection cs_KeyStore;

public:
    virtual ~CKeyStore() {}

    /** Files key under pubkey's identifier. */
    virtual bool AddKeyPubKey(const CKey& key, const CPubKey& pubkey) = 0;
    /** AddKeyPubKey with the key's own public key. */
    virtual bool AddKey(const CKey& key);

    virtual bool HaveKey(const CKeyID& address) const = 0;
    /** Copies the key (secret, validity, compressed flag); false when absent. */
    virtual bool GetKey(const CKeyID& address, CKey& keyOut) const = 0;
    /** Empties setAddress and fills it with every filed identifier. */
    virtual void GetKeys(std::set<CKeyID>& setAddress) const = 0;
    /** The public key of a filed key; false, output untouched, when absent.
     *  This default derives it from GetKey's secret. */
    virtual bool GetPubKey(const CKeyID& address, CPubKey& vchPubKeyOut) const;

    /** Files a redeem script under its Hash160. */
    virtual bool AddCScript(const CScript& redeemScript) = 0;
    virtual bool HaveCScript(const CScriptID& hash) const = 0;
    /** Copies the filed script; false when absent. */
    virtual bool GetCScript(const CScriptID& hash, CScript& redeemScriptOut) const = 0;
};

typedef std::map<CKeyID, CKey> KeyMap;
typedef std::map<CKeyID, CPubKey> PubKeyMap;
typedef std::map<CScriptID, CScript> ScriptMap;

/** A key store in memory. */
class CBasicKeyStore : public CKeyStore
{
protected:
    KeyMap mapKeys GUARDED_BY(cs_KeyStore);
    // The public key each key of mapKeys was filed with, by the same id.
    PubKeyMap mapPubKeys GUARDED_BY(cs_KeyStore);
    ScriptMap mapScripts GUARDED_BY(cs_KeyStore);

    /** Empties mapKeys (wiping every secret) and mapPubKeys. */
    void ClearKeys() EXCLUSIVE_LOCKS_REQUIRED(cs_KeyStore);

public:
    /** Stores a copy of key, and pubkey beside it, under pubkey.GetID(),
     *  replacing any; always true. */
    bool AddKeyPubKey(const CKey& key, const CPubKey& pubkey) override;
    bool HaveKey(const CKeyID& address) const override;
    bool GetKey(const CKeyID& address, CKey& keyOut) const override;
    void GetKeys(std::set<CKeyID>& setAddress) const override;
    /** The public key the key was filed with (a lookup, no derivation);
     *  false, output untouched, when absent. */
    bool GetPubKey(const CKeyID& address, CPubKey& vchPubKeyOut) const override;

    /**
     * Refuses a script longer than MAX_SCRIPT_ELEMENT_SIZE (logged through
     * error); otherwise files it, replacing any script with the same id.
     */
    bool AddCScript(const CScript& redeemScript) override;
    bool HaveCScript(const CScriptID& hash) const override;
    bool GetCScript(const CScriptID& hash, CScript& redeemScriptOut) const override;
};

#endif // KOVRELD_KEYSTORE_H
