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
// Each folder on the way is opened without following a link and held open, not to be deleted
// or renamed, while the object lives, so that what was checked is what the name reaches when
// the file is used: the operations below run while it is held. Where the system keeps no such
// promise (Wine renames a held folder, opens a link's target in spite of being told not to and
// shows a link to a file as the file itself), each name is looked at again after its opening,
// and where it leads (its full path with every link resolved) must be where it says, which
// narrows the gap to the moment between that look and the use. A link itself is never deleted
// either: Wine deletes what a link to a file leads to when told to delete the link.
//
// One object serves one thread.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace Zarn {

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

    // Deletes the file at the end of the way by its name, clearing a read-only mark first
    // where that is what keeps it. True when it is gone (or was not there); false with
    // *psProblem in words when it stays (held by a program, a folder, refused).
    bool DeleteFile(std::string* psProblem) const;

    // Makes the file Path() + sSuffix anew and opens it for writing: whatever had that name
    // loses it first (a link only its name), and the file is made only where nothing has the
    // name, so nothing planted meanwhile is written through. Without bReplace, a name that is
    // taken is left as it is and the file is not made. INVALID_HANDLE_VALUE, with *psProblem in
    // words, when it cannot be made.
    HANDLE CreateNew(const std::string& sSuffix, std::string* psProblem, bool bReplace = true) const;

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

private:
    CPathBelowFolder(const CPathBelowFolder&) = delete;
    CPathBelowFolder& operator=(const CPathBelowFolder&) = delete;

    // Opens and checks one folder of the way; false with m_eResult set when the walk ends.
    // sRelative: the folder's path below the top ("" for the top itself).
    bool HoldFolder(const std::string& sPath, bool bMake, const std::string& sRelative = std::string());

    std::string m_sPath;
    std::string m_sRelative;
    // The top folder's full path, every link resolved: where each name below it must lead.
    std::string m_sFinalFolder;
    std::string m_sProblem;
    EResult m_eResult;
    EEnd m_eEnd;
    std::vector<HANDLE> m_vecHeld;
};

} // namespace Zarn
