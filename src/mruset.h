// mruset.h - an ordered set bounded to its most recent insertions.
//
// Owns: nothing global. A peer keeps two of these (the addresses and the
// inventory it is known to have) so that memory per peer stays bounded.
//
// Invariant: `queue` holds exactly the keys of `set`, in insertion order
// (oldest at the front), and when nMaxSize is non-zero there are never more
// than nMaxSize of them. nMaxSize 0 means unbounded.
//
// Age is the age of the first insertion: inserting a key that is already
// present changes nothing, so a key that keeps being re-announced is still
// forgotten once nMaxSize newer keys have arrived.
//
// No lock of its own: the owner's lock guards it. Iteration is in key order
// (that of std::set), not in age order.
#ifndef KOVRELD_MRUSET_H
#define KOVRELD_MRUSET_H

#include <cstddef>
#include <deque>
#include <set>
#include <utility>

template <typename T>
class mruset
{
public:
    typedef T key_type;
    typedef T value_type;
    typedef typename std::set<T>::iterator iterator;
    typedef typename std::set<T>::const_iterator const_iterator;
    typedef typename std::set<T>::size_type size_type;

protected:
    std::set<T> set;
    std::deque<T> queue;
    size_type nMaxSize;

public:
    explicit mruset(size_type nMaxSizeIn = 0) : nMaxSize(nMaxSizeIn) {}

    iterator begin() const { return set.begin(); }
    iterator end() const { return set.end(); }
    size_type size() const { return set.size(); }
    bool empty() const { return set.empty(); }
    iterator find(const key_type& k) const { return set.find(k); }
    size_type count(const key_type& k) const { return set.count(k); }

    void clear()
    {
        set.clear();
        queue.clear();
    }

    // Inserts x unless present; a new key beyond the bound evicts the oldest
    // insertion. Returns the key's position and whether it was new.
    std::pair<iterator, bool> insert(const key_type& x)
    {
        std::pair<iterator, bool> ret = set.insert(x);
        if (ret.second) {
            if (nMaxSize && queue.size() >= nMaxSize) {
                set.erase(queue.front());
                queue.pop_front();
            }
            queue.push_back(x);
        }
        return ret;
    }

    size_type max_size() const { return nMaxSize; }

    // Sets the bound; a non-zero bound first forgets the oldest keys beyond
    // it. 0 makes the set unbounded and keeps every key.
    size_type max_size(size_type s)
    {
        if (s) {
            while (queue.size() > s) {
                set.erase(queue.front());
                queue.pop_front();
            }
        }
        nMaxSize = s;
        return nMaxSize;
    }
};

#endif // KOVRELD_MRUSET_H
