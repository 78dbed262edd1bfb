// A file below a folder others may write (an application's cache folder, a retail folder),
// reached by a name that came from a list, a manifest or the disk, and reached only there:
// never through a link. Anyone who can write such a folder can put a symbolic link or a
// junction into it that leads to the user's own files; a delete, write or read of
// "folder\j\letter.txt" would then reach the user's letter.
//
// CPathBelowFolder walks the name one component at a time: a name that is no plain path
// below the folder (empty, absolute, with a drive or a stream colon, "." or "..", a device
// name) is refused, and so is every folder on the way below the folder, and the file at its
// end, that is a link (a symbolic link, a junction, any reparse point). The folder given is the
// top: what leads to it is the user's to choose (a cache moved to another drive through a
// link), and it is checked itself only when asked.
//
// The top folder is opened once and held (CHeldFolder), not to be deleted or renamed, and every
// name below it is opened relative to that handle, each folder on the way relative to the one
// before it, without following a link: what was checked is the object held, wherever its name
// leads now. Several walks may share one held top (a removal holds its cache folder from its
// first look to its last delete), so that each name is checked against the folder as it was
// when the removal began. A file is deleted, read, made or given new bytes through the handle
// that was checked, never by its name again, and never renamed over (WriteInPlace).
//
// Where the system keeps none of these promises (Wine lets another process rename a held
// folder, opens a link's target in spite of being told not to and shows a link to a file as the
// file itself), each handle's own full path, every link resolved, must be where its name says
// below the top's full path as it was taken at the start: a link shows there. Wine deletes a
// file marked for deletion at its handle's last close by the name it was opened by, once it
// has seen that the name still leads to that file: what remains is the moment between that
// look and the delete in Wine's server, which a removal takes out of other users' reach by moving
// the folder first into a room only this user can enter (CRemovalRoom). A file that stays so is
// named as not deleted.
//
// One CPathBelowFolder serves one thread. A held folder's const calls change nothing of it
// (each look opens a handle of its own): threads may share one through a pointer to const, as
// an opened cache's folder is shared by every thread that reaches the cache, and it is let go
// with the last pointer. RemoveIfEmpty, which ends the hold, belongs to a removal's one thread.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Zarn {

// A folder made fresh for one removal, on the volume of the folder it takes in (in the client's
// own folder, or else in that folder's parent), with a descriptor that lets only this user in: no
// other user lists it, passes through it or writes in it (under Wine the folder's host mode
// becomes owner-only). What a removal moves into it is out of every other user's reach by name
// before anything below it is deleted (a handle taken earlier is closed out by CloseToOthers).
// Its own name others see, and may rename or exchange where they can write the parent; the names inside it
// they can neither see nor guess, so what their swap of the room puts in its place leads to
// nothing of the user's under those names. It is judged by what it is (made here through a held
// parent, no link, owned by this user, its descriptor), never by its name. Under Wine the
// descriptor's entry for this user becomes the host folder's owner and group bits alike (less the
// umask): a user of the folder's host group, the user's own by default, could list and pass it.
//
// One room serves one thread.
class CRemovalRoom
{
public:
    enum EState
    {
        eReady,
        eMissing, // nothing has the name (a room opened again)
        eRefused  // Problem() says why
    };
    // Makes the room sLeaf in the folder sParent.  Refused, it is either no room of this user's
    // alone by the system's own doing (LeavesOthersIn: a volume that keeps no access rules, or
    // none that can be written), or something else took its name or its place: the room's name is
    // in others' reach, and a removal that went on without it would be too.
    CRemovalRoom(const std::string& sParent, const std::string& sLeaf);
    // Opens a room an earlier removal made: held, no link, owned by this user, letting no other in.
    explicit CRemovalRoom(const std::string& sPath);
    ~CRemovalRoom();

    EState State() const { return m_eState; }
    const std::string& Path() const { return m_sPath; }
    const std::string& Problem() const { return m_sProblem; }
    bool LeavesOthersIn() const { return m_bLeavesOthersIn; }
    HANDLE Handle() const { return m_hRoom; }
    // The names in the room; false when it cannot be listed.
    bool List(std::vector<std::string>* pvecNames) const;
    // Removes the room through its handle when it is empty; true when it is gone.
    bool RemoveIfEmpty();
    // Whether the descriptor of what a handle holds makes this user its owner and grants no one
    // else anything; false with *psProblem in words.
    static bool LetsOnlyThisUserIn(HANDLE hObject, std::string* psProblem);
    // Gives the folder a handle holds the descriptor of a room (this user alone, nothing
    // inherited), through that handle, and checks it took. Another user who took a handle on a
    // folder before it went into a room acts through it wherever the folder has gone: once the
    // folder keeps others out, the system refuses them its names too (under Wine the host folder's
    // mode becomes owner-only, which a handle taken earlier does not pass). Only its owner can;
    // false with *psProblem in words.
    static bool CloseToOthers(HANDLE hFolder, std::string* psProblem);

private:
    CRemovalRoom(const CRemovalRoom&) = delete;
    CRemovalRoom& operator=(const CRemovalRoom&) = delete;

    std::string m_sPath;
    std::string m_sProblem;
    EState m_eState;
    bool m_bLeavesOthersIn;
    HANDLE m_hRoom;
};

// A folder opened and held, from the start of a removal to its end: while it is held it is
// neither deleted nor renamed where the system keeps that promise, and its full path as it was
// when it was held is what every name below it is checked against.
class CHeldFolder
{
public:
    enum EState
    {
        eHeld,
        eMissing, // nothing, or a file, has the name
        eRefused  // a link where bNotALink asks for none, or the folder cannot be opened: Problem()
    };
    // With bNotALink the folder itself may not be a link (its parent's full path and its own
    // name must be its full path); bForRemoval holds it with the right to remove it.
    // bLettingOthersMove holds it for as long as it is used (an opened cache's folder): shared
    // with every other hold, so that the user still moves, renames and removes it, and a
    // removal still holds it; every use then asks IsStillInPlace first.
    CHeldFolder(const std::string& sFolder, bool bNotALink, bool bForRemoval = false, bool bLettingOthersMove = false);
    ~CHeldFolder();

    EState State() const { return m_eState; }
    // As given, without a closing separator.
    const std::string& Path() const { return m_sPath; }
    // The full path, every link resolved, as the system showed it when the folder was held, in
    // the form of NormalisePathForCompare.
    const std::string& FinalPath() const { return m_sFinalPath; }
    const std::string& Problem() const { return m_sProblem; }
    HANDLE Handle() const { return m_hFolder; }

    // Whether the folder's name leads to the folder held still (another process may have
    // renamed it, where the system lets it).
    bool NameLeadsHere() const;

    // Under Wine a file marked for deletion is deleted at its handle's last close by a path
    // the server keeps (it looks the path up, then unlinks it), and a program that exchanges a
    // folder of that path with a link between the two sends the unlink to the user's file of
    // the same name. A folder moved, before anything below it is deleted, into a room only
    // this user can enter (CRemovalRoom) is out of every other program's reach; one given a
    // fresh name in place is out of the reach of a program that swaps by the names it knew,
    // not of one that lists the parent and follows the new name.
    enum EAside
    {
        eAside,    // moved or renamed, and its folder lists the new name as the folder held
        eNotAside, // the name could not be changed: it stays as it was, and so does all else
        eSwapped   // the rename moved something else (the folder's name was exchanged at that
                   // moment): Problem() says so, and nothing below may be deleted
    };
    // Gives a folder set aside its name back, through its handle; true when it has it again (or
    // was never set aside), false with *psProblem naming where it stays.
    bool PutBack(std::string* psProblem);
    const std::string& GivenPath() const { return m_sGivenPath; }
    // Moves the folder held (bForRemoval) into a room under sLeaf, through its handle, and checks
    // by the room's listing that sLeaf is the folder held: Path() and FinalPath() are then the new
    // ones. PutBack moves it back to GivenPath().
    EAside MoveInto(const CRemovalRoom& Room, const std::string& sLeaf);
    // For a folder found in a room, moved there by an earlier removal: the path it had.
    void TakeGivenPath(const std::string& sGivenPath);
    // The volume and file index of the folder held; false when the system cannot say.
    bool Identity(DWORD* pdwVolume, ULONGLONG* pullIndex) const;

    // Whether the folder held is still the very entry its parent lists under its name (no
    // link, the object held), judged by the object and the parent's listing, never by where
    // the name leads. False with *psProblem naming the folder and what stands there now: a
    // folder moved away and replaced (by a link or by another folder) is not the one the
    // checks were made on, and nothing is to be done in what took its place.
    bool IsStillInPlace(std::string* psProblem) const;
    // Removes the folder held through its handle when it is empty (bForRemoval); the hold ends
    // either way. True when its name is gone afterwards; false with *psProblem in words.
    bool RemoveIfEmpty(std::string* psProblem);

    struct TEntry
    {
        std::string sName;
        DWORD dwAttributes;
        ULONGLONG ullIndex; // the file index the listing gives for the name
    };
    // The entries of the folder a handle holds open for listing ("." and ".." left out), at most
    // uMaxEntries of them; *pbComplete false when there were more. Wine lists no link that leads
    // nowhere. False when it cannot be listed.
    static bool List(HANDLE hFolder, size_t uMaxEntries, std::vector<TEntry>* pvecEntries, bool* pbComplete);

private:
    CHeldFolder(const CHeldFolder&) = delete;
    CHeldFolder& operator=(const CHeldFolder&) = delete;

    std::string m_sPath;
    std::string m_sGivenPath;
    std::string m_sLeafOnDisk; // the name set aside, as its parent spelt it
    std::string m_sFinalPath;
    // Its name as its parent lists it (a short 8.3 name given is listed by its long name).
    std::string m_sListedName;
    std::string m_sProblem;
    EState m_eState;
    HANDLE m_hFolder;
};

// A fresh name for a folder set aside in its parent: its own name (shortened) and a random part
// that no other program can guess.
std::string FreshAsideName(const std::string& sLeaf);

// The entry a folder's listing gave for a name: a walk given such listings judges each name by
// them, so that a removal looks at each folder's listing once, not once for every file in it.
struct TListedEntry
{
    bool bListed = false;     // the folder listed the name; else it was not there
    ULONGLONG ullIndex = 0;   // the file index listed for it
    DWORD dwAttributes = 0;   // as listed: a link to a folder shows as a reparse point
    std::string sName;        // as the folder spells it
};
// Gives the entry for a path below the top, as a walk names it ("sub\f.txt": the entry "f.txt"
// of the folder "sub"), from one listing of its folder taken earlier; false when that folder was
// not listed, and the walk then looks at the folder itself.
typedef std::function<bool(const std::string& sRelative, TListedEntry* pEntry)> TListedLookUp;

class CPathBelowFolder
{
public:
    enum EResult
    {
        eReached, // every folder on the way is a folder and no link; the file may be there or not
        eMissing, // a folder on the way is missing (or is a file): nothing is there
        eRefused  // the name, or a link on the way or at its end: Problem() says which
    };

    // With bFolderToo the folder itself may not be a link either; with bMakeFolders the
    // missing folders on the way are made (each made here, so none through a link).
    CPathBelowFolder(const std::string& sFolder, const std::string& sName, bool bFolderToo = false,
                     bool bMakeFolders = false);
    // Below a folder held already, shared with other walks.
    CPathBelowFolder(const std::shared_ptr<const CHeldFolder>& pTop, const std::string& sName,
                     bool bMakeFolders = false);
    // Below a folder held already, for a removal that listed the folders: each folder on the way,
    // and the file at the end, is judged by what its folder's listing gave for its name (an
    // object opened by the name must have the index listed, however old the listing: what was
    // swapped in since is another object). The end is not opened until DeleteFile: End() is what
    // the listing says, and a name not listed is eNothing.
    CPathBelowFolder(const std::shared_ptr<const CHeldFolder>& pTop, const std::string& sName,
                     const TListedLookUp& fnListed);
    ~CPathBelowFolder();

    EResult Result() const { return m_eResult; }
    // The folder, "\" and the name.
    const std::string& Path() const { return m_sPath; }
    // Why the name is refused, in words for the user ("C:\Cache\Wren\j is a link ...").
    const std::string& Problem() const { return m_sProblem; }

    // What is at the end of the way: nothing, a file, a folder, or a link (refused above).
    enum EEnd
    {
        eNothing,
        eFile,
        eFolder
    };
    EEnd End() const { return m_eEnd; }

    // Deletes the file at the end of the way through a handle of it that is checked once more
    // (no link, below the folder where its name says), clearing a read-only mark through the
    // same handle first. True when it is gone (or was not there); false with *psProblem in words
    // when it stays (held by a program, a folder, refused, moved meanwhile). A walk judged by
    // listings answers true once the object checked is marked for deletion and its handle
    // closed: whether it went (the system deletes by name, and not when the name leads elsewhere
    // by then) shows in the next listing of its folder, which the removal takes once for all of
    // its files.
    bool DeleteFile(std::string* psProblem) const;
    // Removes the folder at the end of the way through a handle of it, checked so, when it is
    // empty. True when it went.
    bool RemoveFolder() const;
    // Renames the folder at the end of the way, through a handle of it checked so, to sNewLeaf
    // in the same folder (see CHeldFolder::EAside), and checks that the folder it is in now
    // lists sNewLeaf as that very folder. eSwapped when it does not: *psProblem names what
    // stands at the new name, which is left as it is. *psOldLeaf, when asked for, receives the
    // name it had as its folder spells it.
    CHeldFolder::EAside RenameFolder(const std::string& sNewLeaf, std::string* psProblem,
                                     std::string* psOldLeaf = nullptr) const;
    // The entries of the folder at the end of the way (CHeldFolder::List); false when it is no
    // folder or cannot be listed. With psOpenToOthers, the folder is first closed to other users
    // (CRemovalRoom::CloseToOthers) once checked; where it cannot be, *psOpenToOthers says why
    // (empty when it was) and it is listed all the same.
    bool ListFolder(size_t uMaxEntries, std::vector<CHeldFolder::TEntry>* pvecEntries, bool* pbComplete,
                    std::string* psOpenToOthers = nullptr) const;

    // Gives the file at the end of the way new bytes in place, never by a rename. It is opened
    // relative to the folder held (made there when nothing has the name), not shared, and
    // judged as OpenFile judges it: only the plain file that folder lists under the name, with
    // no second name, is written; a link, a folder or a second name is refused and left as it
    // is. fnWrite then writes through that handle (which reads too, its pointer at the start)
    // and answers whether it could, and the file ends where fnWrite left the pointer. True
    // when written; false with *psProblem in words (the file as it was, or cut short where a
    // write failed half way).
    //
    // Under Wine a rename, one through a handle relative to a held folder too, goes by the
    // paths its server keeps for the handles: another user who exchanges a folder on the way
    // with a link to the user's folder at that moment makes it replace the user's file of the
    // target's name. A write through the handle that was checked reaches that object only.
    bool WriteInPlace(const std::function<bool(HANDLE hFile)>& fnWrite, std::string* psProblem) const;

    // Makes the file Path() + sSuffix anew, relative to the folder held, and opens it for
    // reading and writing: whatever had that name loses it first (a link is refused and stays), and the
    // file is made only where nothing has the name, a link that leads nowhere included, so
    // nothing planted meanwhile is written through. Without bReplace, a name that is taken is
    // left as it is and the file is not made. INVALID_HANDLE_VALUE, with *psProblem in words,
    // when it cannot be made.
    HANDLE CreateNew(const std::string& sSuffix, std::string* psProblem, bool bReplace = true) const;

    enum EOpen
    {
        eOpenExisting, // the file must be there
        eCreateNew,    // made here; fails (ERROR_FILE_EXISTS) when anything has the name
        eCreateOrOpen  // made here, or the plain file that has the name is opened
    };
    // Opens the file at the end of the way relative to the folder held, with the access and
    // sharing given, and only as the plain file that folder lists under the name: no link, no
    // second name, the very object listed. A file made here is opened with DELETE access too,
    // so that a making that fails half way can take it back. INVALID_HANDLE_VALUE with
    // *pdwError (cdwRefusedHere for a link, a second name or a swap) and *psProblem in words.
    HANDLE OpenFile(DWORD dwAccess, DWORD dwShare, EOpen eHow, DWORD* pdwError, std::string* psProblem) const;
    // The last error of a refusal: a link (or what can only be one), a second name, a swap.
    static const DWORD cdwRefusedHere = ERROR_CANT_ACCESS_FILE;

    // Reads the file at the end of the way, at most uMaxBytes; false with *psProblem in words
    // when it cannot be read or is larger. A missing file reads as empty.
    bool Read(size_t uMaxBytes, std::string* psBytes, std::string* psProblem) const;
    // The lines of a list's bytes, each without its end (LF, or CR LF as a Windows editor
    // leaves it); the last needs no end.
    static std::vector<std::string> Lines(const std::string& sBytes);

    // True for a plain relative path: components that are plain names (IsPlainFolderName),
    // separated by "\" or "/".
    static bool IsPlainRelativeName(const std::string& sName);
    // The words that say that sPath is a link.
    static std::string LinkText(const std::string& sPath);
    // The words that say that sPath has a second name: another name on the disk leads to the
    // same file, which may be one of the user's, so it is neither written, cleared nor deleted.
    static std::string SecondNameText(const std::string& sPath);
    // The words that say that sPath, as opened, is somewhere else (sWhere, as the system places
    // it): a link at it, or a file of a folder on its way that was moved.
    static std::string LeadsElsewhereText(const std::string& sPath, const std::string& sWhere);

private:
    CPathBelowFolder(const CPathBelowFolder&) = delete;
    CPathBelowFolder& operator=(const CPathBelowFolder&) = delete;

    void Walk(const std::string& sName, bool bMakeFolders);
    // Opens and checks one folder of the way relative to the last one; false with m_eResult set
    // when the walk ends. sRelative: the folder's path below the top.
    bool HoldFolder(const std::string& sComponent, const std::string& sRelative, bool bMake);
    // The folder the end of the way is in.
    HANDLE Last() const;
    // The full path the end (with a suffix) must have, in the form of NormalisePathForCompare.
    std::string ExpectedFinal(const std::string& sSuffix) const;

    std::shared_ptr<const CHeldFolder> m_pTop;
    std::string m_sPath;
    std::string m_sRelative;
    std::string m_sLeaf;
    std::string m_sProblem;
    EResult m_eResult;
    EEnd m_eEnd;
    std::vector<HANDLE> m_vecHeld;
    TListedLookUp m_fnListed;
    bool m_bByListing = false; // the end is judged by its folder's listing: m_Listed
    TListedEntry m_Listed;
};

// A seam for tests: called at the named steps of a removal with the path at hand, so that a test
// can rename what it likes there, as another user could at that moment. The steps: "name"
// (before each of the client's names in a cache folder is looked at), "opened" (a folder on the
// way opened, before it is checked), "checked" (a file found plain and below its folder, before
// it is deleted), "marked" (a file marked for deletion, before its handle closes), "renaming" (a
// folder checked, before it is renamed, to set it aside or give it its name back), "replacing"
// (a file opened and checked for WriteInPlace, before it is written), "listed" (a folder's
// entries read, all of them or one name's, with an empty path: the system reads the whole folder
// for either, so a removal does it once for each folder). Set by tests
// only, before a removal and not during one; empty (the default) does nothing.
//
// The programs users run set none: the program built for the tests alone sets one that pauses
// at a step its environment names.
void SetRemovalStepHook(const std::function<void(const char* szStep, const std::string& sPath)>& fnHook);
void RemovalStep(const char* szStep, const std::string& sPath);

} // namespace Zarn
