// saved_globals.h - restores process-wide variables that a test changes.
//
// CSavedGlobals copies each variable it is given when it is made and writes
// the copies back, in reverse order, when it ends, so a test may change
// options and globals freely and leave nothing behind for the next one. The
// variables must outlive it and be copy-assignable. Free of GoogleTest so
// that benchmarks can use it too.
#ifndef KOVRELD_TESTS_SAVED_GLOBALS_H
#define KOVRELD_TESTS_SAVED_GLOBALS_H

#include <functional>
#include <vector>

namespace testutil {

class CSavedGlobals
{
public:
    template <typename... T>
    explicit CSavedGlobals(T&... globals)
    {
        (Save(globals), ...);
    }
    ~CSavedGlobals()
    {
        for (auto it = vRestore.rbegin(); it != vRestore.rend(); ++it)
            (*it)();
    }
    CSavedGlobals(const CSavedGlobals&) = delete;
    CSavedGlobals& operator=(const CSavedGlobals&) = delete;

private:
    template <typename T>
    void Save(T& global)
    {
        vRestore.push_back([&global, value = global]() { global = value; });
    }

    std::vector<std::function<void()> > vRestore;
};

} // namespace testutil

#endif // KOVRELD_TESTS_SAVED_GLOBALS_H
