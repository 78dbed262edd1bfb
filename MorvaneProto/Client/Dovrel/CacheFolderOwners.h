// Whose a cache folder is, by what the shared registry file records of every user's
// applications: the folder each one keeps ("CacheDir") and the folders it kept before. Folders
// are told apart by what they are (FolderIdentity.h), not by how a path spells them: the short
// 8.3 name of a folder, or another drive letter that leads to it, is that folder.
//
// The folders an application kept before are "FormerCacheDirs", a string in the user's
// per-application key beside "CacheDir": the identities of the folders "CacheDir" named before
// it named another, most recent first, at most cuMaxFormerCacheDirs, separated by ";"; each is
// the volume serial number in 8 lower-case hexadecimal digits, "-", and the file index in 16
// (high part, then low part). A folder is remembered only while it still exists when the
// application moves away from it: only then can it hold the application's left-overs (its
// footprint and their list, which name no application). Those left-overs count as an
// application's only where its key names, or named, the folder: a footprint no key knows may be
// another application's or another installation's, and what the client makes in a folder it
// later deletes, so such a folder stays refused.
//
// Used on the user-interface thread; other processes of the client read and write the same
// keys meanwhile, each value at once.
#pragma once

#include "Common/Misc/FolderIdentity.h"
#include "Common/Misc/ThreadSafeRefCountedPtr.h"
#include "Common/Registry/Registry.h"

#include <cstdint>
#include <string>

namespace Zarn {

extern const char* const g_szFormerCacheDirsValueName; // "FormerCacheDirs"
const size_t cuMaxFormerCacheDirs = 8;

// Whether two paths lead to one folder: one spelling (NormalisePathForCompare) does; others do
// when both identities can be read and are one. A path that leads nowhere is no existing
// folder. Where a folder exists but its identity cannot be read (a volume that refuses to open
// it, or one that numbers no file), the spelling is all there is to go by.
bool IsSameFolder(const std::string& sA, const std::string& sB);

// What a path leads to, read once to be compared with many: a folder (or file) known by its
// identity, nothing, or one the system does not tell apart from others (a volume that refuses
// to open it, or one that numbers no file).
struct TKnownFolder
{
    enum EState
    {
        eMissing,
        eIdentified,
        eUnidentified
    };
    EState eState = eMissing;
    common::TFolderIdentity Identity = {};
    std::string sSpelling; // NormalisePathForCompare of the path
};

TKnownFolder KnowFolder(const std::string& sPath);
// The rule of IsSameFolder over what was read before.
bool IsSameFolder(const TKnownFolder& a, const TKnownFolder& b);

enum class ECacheFolderOwner
{
    eNobody,             // no application's key names it (or it does not exist)
    eThisApplication,    // the application's own, now or before, and no other application's
    eAnotherApplication  // another application keeps it as its cache folder
};

class CCacheFolderOwners
{
public:
    // sRootKey: the key under which the client's keys lie ("Client").
    CCacheFolderOwners(const registry::RegistryHandle& rcpRegistry, const std::string& sRootKey);

    // Whose the existing folder sFolder is for a cache of application uAppId. Another
    // application keeps a folder even while its cache file is gone (its next launch makes one
    // there). The application's own: sOwnFolder (the folder the client keeps for it, or would
    // make for it), a folder any user's key of the application names now, or one it named
    // before. Throws the registry's errors.
    ECacheFolderOwner FindOwner(const std::string& sFolder, uint32_t uAppId, const std::string& sOwnFolder) const;

    // Called before the application's key sAppKey (which exists) is given sNewFolder as its
    // "CacheDir": the folder it named until now is remembered among its former ones, when it
    // still exists and is another folder; sNewFolder leaves that list. Never throws: a folder
    // not remembered only makes its left-overs count as nobody's later.
    void NoteNewCacheDir(const std::string& sAppKey, const std::string& sNewFolder) const;

private:
    registry::RegistryHandle m_rcpRegistry;
    std::string m_sRootKey;
};

} // namespace Zarn
