// The launches of this process, by application, with the mark that a winding-down launch holds
// for other processes (CLauncher::GetLaunchState, IsAnyLaunchEnding and the ending mark's
// functions are this unit's too).
//
// A CLaunchRecord enters one launch of an application in the process's list for its life,
// unless another launch of it is there already (which the launch then refuses: what it found
// is kept from the record's making, so that a launch that was not entered never runs). From
// the moment it is told that the launch winds down until it goes, it also holds a mark that
// other processes can wait on; the list and the mark agree at every moment: the mark is held
// before the launch counts as ending (a launch whose mark another launch keeps stays counted
// as under way), and let go before the launch leaves the list, so that a new launch here
// cannot begin (and make a mark of its own) while the old mark is still held.
// Counted: the launch holds it, and so does every step and worker that may hold the launch's
// cache, and the cache's opening thread until it has closed the cache, so that a step kept past
// its bound or a close past its own keeps the launch counted until the cache is free (each
// declares it before what it holds, so that it goes after).
//
// Threads: any thread may make, tell and let go of a record. The mark is a mutex, which only
// the thread that owns it can release, so a thread of its own holds it: the launch can end on
// whichever thread lets it go last. Ending waits only a moment for that thread's first try at
// the mark (answering what is sent to the calling thread's windows meanwhile); a mark that
// another client's winding-down launch keeps is waited for on the holder's thread alone, so
// the window's thread goes on taking input. The list lives past the process's static objects.
#pragma once

#include "MorvaneProto/Client/Dovrel/Launcher.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace Zarn {

class CEndingMark;

class CLaunchRecord
{
public:
    // fnBeforeMarkRelease is called on the mark's holder right before it lets the mark go.
    CLaunchRecord(uint32_t uAppId, const std::function<void(uint32_t)>& fnBeforeMarkRelease);
    ~CLaunchRecord();
    // The state another launch of the application found when this one began.
    CLauncher::ELaunchState Other() const { return m_eOther; }
    // The launch winds down: its mark is taken (or tried again, when another launch kept it at
    // an earlier step), and the launch counts as ending once the mark is held.
    void Ending();

private:
    CLaunchRecord(const CLaunchRecord&) = delete;
    CLaunchRecord& operator=(const CLaunchRecord&) = delete;
    uint32_t m_uAppId;
    bool m_bOwn;
    CLauncher::ELaunchState m_eOther;
    std::function<void(uint32_t)> m_fnBeforeMarkRelease;
    std::mutex m_MarkLock;
    std::shared_ptr<CEndingMark> m_pEndingMark;
};

} // namespace Zarn
