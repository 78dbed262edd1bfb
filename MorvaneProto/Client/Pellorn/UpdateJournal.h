// What an update keeps in the client's folder so that an update interrupted at any point (a
// crash, a kill, a machine switched off) is finished or rolled back by whoever comes next: the
// next run of the updater, or the next start of the client, before anything else is done.
//
// Files, all in the client's folder:
//   "TavonUpdate.lst"  every program name an update has ever placed in the folder, one plain
//                      name a line, CRLF; a name goes in before any file of that name (or its
//                      ".new" or ".old") is written. The uninstaller removes what it names.
//   "TavonUpdate.jnl"  the journal of the update in progress (layout below); none when no
//                      update is in progress.
//   "TavonUpdate.lst.tmp", "TavonUpdate.jnl.tmp"
//                      each written whole and flushed, then renamed over the file it replaces.
//   "<name>.new", "<name>.old"
//                      a program's new bytes staged beside it, and a copy of its old bytes.
//
// Journal layout (text, every line ending in CR LF):
//   "TavonUpdate journal 1"
//   the state: "prepare", "swap" or "undo"
//   one line per program of the update, the client ("Tavon.exe") first: "1 " or "0 " (whether
//   the folder held the program before the update) followed by its name
//
// The update goes: the names into the list; journal "prepare"; every "<name>.new" written and
// checked, every existing program copied to "<name>.old"; journal "swap"; each "<name>.new"
// renamed over "<name>", the client first (so that the wait for a client that is still ending
// comes before any other program changes); the new client started; the ".old" copies deleted,
// the client's last; the journal deleted. A failure after "swap" writes "undo" and puts the old
// programs back, the client first.
//
// Recovery reads what is left: in "prepare" nothing installed has changed (the staged files
// go). Otherwise whether "Tavon.exe.new" and "Tavon.exe.old" still exist tells where the
// update stopped: the client not yet swapped means no other program was, in "swap" (roll back:
// the staged files go); swapped with its old copy still there means finish forward (the other
// staged programs are renamed in, the old copies go), except in "undo" when the client may be
// replaced (the updater), which puts the old client back and goes on undoing; swapped with its
// old copy gone means done in "swap" and the client put back already in "undo". The running
// client never replaces its own file: it recovers with bMayReplaceClient false.
//
// A journal that cannot be read says nothing of where an update stopped; what is left does.
// With no "*.new" or "*.old" in the folder no program of an update is staged or kept, so the
// folder holds one whole set: the journal is renamed aside to "TavonUpdate.jnl.damaged" (for
// whoever looks into it later; the uninstaller removes "TavonUpdate.*") and updates go on.
// With such copies left, which set is whole cannot be told, and recovery refuses with a text
// that says what the user can do: delete them and the journal, and start the client, whose
// next update writes every program of its package. A program list that cannot be read is
// renamed aside to "TavonUpdate.lst.damaged" in the same way, its whole readable lines kept in
// the new one.
#pragma once

#include "MorvaneProto/Client/Pellorn/UpdateEnv.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace Zarn {

extern const char* const cszUpdateProgramListName; // "TavonUpdate.lst"
extern const char* const cszUpdateJournalName;     // "TavonUpdate.jnl"
extern const char* const cszDamagedSuffix;         // ".damaged", of a file set aside
extern const char* const cszUpdaterCopyName;       // "temp.exe"
extern const char* const cszUpdateClientName;      // "Tavon.exe"

// A journal or program list that cannot be read; the text says which file and why.
class CUpdateJournalException : public std::runtime_error
{
public:
    explicit CUpdateJournalException(const std::string& sWhy) : std::runtime_error(sWhy) {}
};

struct TUpdateJournal
{
    enum EState
    {
        ePrepare,
        eSwap,
        eUndo
    };
    struct TEntry
    {
        std::string sName;
        bool bHadOld;
    };
    EState eState = ePrepare;
    std::vector<TEntry> vecEntries; // the client first
};

std::string WriteUpdateJournal(const TUpdateJournal& journal);
// Throws CUpdateJournalException (naming sWhere) when the text is not a journal.
TUpdateJournal ReadUpdateJournal(const std::string& sText, const std::string& sWhere);

// Whether a name is the client's, without regard to case.
bool IsUpdateClientName(const std::string& sName);

// The update's files in one client folder, through the environment.
class CUpdateFolder
{
public:
    // sFolder: the client's folder, without a closing backslash.
    CUpdateFolder(IUpdateEnv& env, const std::string& sFolder);

    std::string PathOf(const std::string& sName) const { return m_sFolder + "\\" + sName; }

    // Adds the names that the list lacks (written whole, then renamed into place). A list that
    // cannot be read is set aside first, as the header says.
    void AddToProgramList(const std::vector<std::string>& vecNames);
    // Writes the journal whole, then renames it into place.
    void WriteJournal(const TUpdateJournal& journal);
    // Finishes or rolls back an interrupted update, as the header says; nothing when there is
    // no journal. Throws when a step fails, leaving the journal for the next try. Returns what
    // the log should keep of it (a damaged journal set aside), else an empty text.
    std::string Recover(bool bMayReplaceClient);

private:
    // A damaged journal: set aside when the folder holds no staged or kept copy; else throws
    // saying what the user can do.
    std::string SetAsideDamagedJournal(const std::string& sWhy);
    void RollBackOthers(const TUpdateJournal& journal);
    void Finish(const TUpdateJournal& journal);

    IUpdateEnv& m_env;
    std::string m_sFolder;
};

// The name of the mutex that one update of a client folder holds while it runs. It comes from
// the folder's identity (its volume's serial number and its file index), not its spelling, so
// that every path to one folder (another drive letter, a short name, a share) names one lock.
// Throws std::runtime_error when the folder cannot be opened.
std::string UpdateLockName(const std::string& sClientFolder);

// Holds the folder's update mutex for its life; an abandoned one is taken over (its journal
// says what to do with what it left).
class CUpdateLock
{
public:
    // Waits up to uWaitMs; throws std::runtime_error when another update holds it longer.
    CUpdateLock(const std::string& sClientFolder, uint32_t uWaitMs);
    ~CUpdateLock();

private:
    CUpdateLock(const CUpdateLock&) = delete;
    CUpdateLock& operator=(const CUpdateLock&) = delete;
    void* m_hMutex;
};

// The client's clean-up at its start: when no update runs, finishes or rolls back an
// interrupted one and deletes the updater's copy "temp.exe". When an updater runs (it may be
// the one that started this client), a thread of its own waits for it to end (bounded) and
// then does the same. Never throws: a clean-up that fails is tried again at the next start.
// What the log should keep of the clean-up done at once (a failure, a damaged journal set
// aside) is returned; the waiting thread's is not (the updater it waited for has shown it).
std::string CleanUpAfterUpdate(const std::string& sClientFolder);

} // namespace Zarn
