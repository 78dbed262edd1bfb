// Reading another installation's registry file ("ClientRegistry.blob" in that client's folder)
// for the uninstall mode (Uninstall.h), which asks it which cache folders that installation
// keeps: every "CacheDir" of its users' applications, and its "RootDir".
//
// The file is anyone's who could write its folder, so the work is bounded whatever it holds:
// at most 4 MB read, 4096 applications and four values each walked, 4 s for one file and one
// budget (COthersBudget) for all other installations of a run together. Its bytes are read as
// the blob registry writes them (BlobRegistry.h), never through the registry, which makes an
// object and a lock for every key before its first look.
//
// The read must never make that installation's client fail: its client takes the file's
// semaphore, opens the file for itself alone while it uses it and writes it back by renaming a
// new file over it. The read takes no semaphore (one stays taken when its holder is ended by
// force, as the uninstall mode may be), opens the file sharing everything, reads it whole into
// memory at once and closes it: the file is held for the few milliseconds of one read, which
// the registry's own opens and renames wait out (BlobRegistry.cpp). A file its client holds is
// tried again for a while.
//
// Single-threaded: one reader and one budget serve one uninstall run.
#pragma once

#include <windows.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Zarn {

// What all other installations' registry files get together in one run: one time, from the
// first file read, and one number of look-ups of the paths they name.
class COthersBudget
{
public:
    // Thrown past any bound of the reading: the file counts as one that cannot be read.
    class CPastBound : public std::runtime_error
    {
    public:
        explicit CPastBound(const std::string& sWhy) : std::runtime_error(sWhy) {}
    };

    // The run's bounds: 20 s and 4096 look-ups.
    COthersBudget();
    COthersBudget(DWORD dwBudgetMs, unsigned uMaxLookUps);

    // Starts the clock; later calls leave it as it is.
    void Start();
    DWORD StartTick() const { return m_dwStart; }
    DWORD BudgetMs() const { return m_dwBudgetMs; }
    DWORD LeftMs() const;
    // Throws CPastBound once the time has run out.
    void CheckTime() const;
    // Before each look-up of a path; throws CPastBound past either bound.
    void CountLookUp();
    // Why the time ran out, in words.
    static std::string RunOutWhy(DWORD dwBudgetMs);

private:
    bool m_bStarted = false;
    DWORD m_dwStart = 0;
    DWORD m_dwBudgetMs;
    unsigned m_uLookUpsLeft;
    unsigned m_uMaxLookUps;
};

// What another installation's registry file says.
struct SOtherRegistry
{
    enum EState
    {
        eGone,      // no registry file: the installation keeps nothing
        eRead,
        eUnreadable // held past the wait, damaged, too large, or past a bound: it may keep any folder
    };
    EState eState = eGone;
    // Every "CacheDir" text of every user's applications, in the file's order.
    std::vector<std::string> vecCacheDirs;
    // Its "RootDir" as it stands; empty when it has none.
    std::string sRootDir;
    // Why it cannot be read, in words.
    std::string sProblem;
};

// Reads the registry file at sPath (a full path) within the budget, which it starts. While the
// file's client holds it, fnPause is called with the milliseconds to wait before the next try
// (up to 2 s in all); it may throw to end the read.
SOtherRegistry ReadOtherRegistry(const std::string& sPath, COthersBudget& budget,
                                 const std::function<void(DWORD)>& fnPause);

} // namespace Zarn
