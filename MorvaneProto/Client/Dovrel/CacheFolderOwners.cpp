/*
 * Decides which application a cache folder belongs to, by comparing the folder's file-system
 * identity with the folders recorded in the registry. KnowFolder reads a path once into a
 * TKnownFolder, and LeadsTo and IsSameFolder compare others with it, opening a path only when its
 * spelling differs. FindOwner walks the applications of each user on that basis. NoteNewCacheDir
 * keeps the text list of former identities that FindOwner later parses, and has to run while
 * "CacheDir" still holds the old folder.
 */
#include "MorvaneProto/Client/Dovrel/CacheFolderOwners.h"

#include "Common/Misc/FolderIdentity.h"
#include "Common/Registry/Iterators.h"
#include "Common/Registry/Key.h"
#include "Common/Registry/RegistryExceptions.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

namespace Zarn {

const char* const g_szFormerCacheDirsValueName = "FormerCacheDirs";

// The spelling is filled in whatever the outcome, because the comparison falls back on it when an
// identity is lacking.
TKnownFolder KnowFolder(const std::string& sPath)
{
    TKnownFolder Known;
    Known.sSpelling = NormalisePathForCompare(sPath);
    uint32_t u32Error = 0;
    // Only the errors listed below, which say that the path leads nowhere, make the folder
    // missing. Another failure, such as access denied, leaves it unidentified: something may well
    // be there, and FindOwner would answer eNobody at once for a missing folder.
    const common::EFolderIdentityRead eRead = common::ReadFolderIdentity(sPath, &Known.Identity, &u32Error);
    if (eRead == common::EFolderIdentityRead::eRead)
        // Some network redirectors answer 0 as every file's index: that names no folder.
        Known.eState = (Known.Identity.u32FileIndexHigh != 0 || Known.Identity.u32FileIndexLow != 0)
                           ? TKnownFolder::eIdentified
                           : TKnownFolder::eUnidentified;
    else if (eRead == common::EFolderIdentityRead::eNotOpened &&
             (u32Error == ERROR_FILE_NOT_FOUND || u32Error == ERROR_PATH_NOT_FOUND || u32Error == ERROR_INVALID_NAME ||
              u32Error == ERROR_BAD_NETPATH || u32Error == ERROR_BAD_NET_NAME || u32Error == ERROR_NOT_READY))
        Known.eState = TKnownFolder::eMissing;
    else
        Known.eState = TKnownFolder::eUnidentified;
    return Known;
}

bool IsSameFolder(const TKnownFolder& a, const TKnownFolder& b)
{
    // With both identities known the spelling no longer counts, neither to join nor to separate: a
    // folder and its 8.3 name are equal here.
    if (a.eState == TKnownFolder::eIdentified && b.eState == TKnownFolder::eIdentified)
        return a.Identity == b.Identity;
    // A folder not made yet cannot be one that exists.
    if ((a.eState == TKnownFolder::eMissing) != (b.eState == TKnownFolder::eMissing))
        return false;
    // Neither exists, or one exists but cannot tell what it is: the spelling is all there is.
    return a.sSpelling == b.sSpelling;
}

namespace {

const char* const cszCacheDirValueName = "CacheDir";

// Whether a path leads to a folder already known. One spelling leads to one place, so the path
// is opened only when it is spelt otherwise.
bool LeadsTo(const std::string& sPath, const TKnownFolder& Known)
{
    // An application key without "CacheDir" reads as an empty string and must match no folder.
    if (sPath.empty())
        return false;
    if (NormalisePathForCompare(sPath) == Known.sSpelling)
        return true;
    return IsSameFolder(KnowFolder(sPath), Known);
}

std::string FormatIdentity(const common::TFolderIdentity& Identity)
{
    char szText[32];
    // Fixed widths give 8 + 1 + 16 = 25 characters, which fit the buffer and which ParseFormer
    // relies on. Serial 0x1a2b with index parts 0x10 and 0x2f becomes "00001a2b-000000100000002f".
    std::snprintf(szText, sizeof szText, "%08lx-%08lx%08lx", static_cast<unsigned long>(Identity.u32VolumeSerial),
                  static_cast<unsigned long>(Identity.u32FileIndexHigh),
                  static_cast<unsigned long>(Identity.u32FileIndexLow));
    return szText;
}

// Reads exactly eight digits from uPos without checking the length, so the caller has to make sure
// that they are there. The result is stored only when all eight are valid: "0000001f" gives 1 * 16
// + 15 = 31.
bool ParseHex32(const std::string& sText, size_t uPos, uint32_t* pu32)
{
    uint32_t u32 = 0;
    for (size_t u = uPos; u < uPos + 8; ++u)
    {
        const char c = sText[u];
        uint32_t uDigit;
        if (c >= '0' && c <= '9')
            uDigit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            uDigit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            uDigit = static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
        u32 = (u32 << 4) | uDigit;
    }
    *pu32 = u32;
    return true;
}

// An entry that is not an identity as written here names no folder and is dropped.
std::vector<common::TFolderIdentity> ParseFormer(const std::string& sText)
{
    std::vector<common::TFolderIdentity> vecIdentities;
    size_t uStart = 0;
    // The last entry ends at the text's size, which puts uStart one past it and ends the loop. An
    // empty text still makes one round, with an empty entry that the length check drops.
    while (uStart <= sText.size())
    {
        size_t uEnd = sText.find(';', uStart);
        if (uEnd == std::string::npos)
            uEnd = sText.size();
        const std::string sEntry = sText.substr(uStart, uEnd - uStart);
        common::TFolderIdentity Identity = {};
        // The length is tested first because the index and ParseHex32 depend on it. The serial
        // fills positions 0 to 7, the dash is at 8, the high part starts at 9 and the low part at
        // 17.
        if (sEntry.size() == 25 && sEntry[8] == '-' && ParseHex32(sEntry, 0, &Identity.u32VolumeSerial) &&
            ParseHex32(sEntry, 9, &Identity.u32FileIndexHigh) && ParseHex32(sEntry, 17, &Identity.u32FileIndexLow))
            vecIdentities.push_back(Identity);
        uStart = uEnd + 1;
    }
    return vecIdentities;
}

std::string FormatFormer(const std::vector<common::TFolderIdentity>& vecIdentities)
{
    std::string sText;
    // The separator goes only between entries, so no identities give an empty text, which
    // NoteNewCacheDir takes as the sign to delete the value.
    for (const common::TFolderIdentity& Identity : vecIdentities)
        sText += (sText.empty() ? "" : ";") + FormatIdentity(Identity);
    return sText;
}

// A value of another type names nothing.
std::string ReadString(registry::IRegistry& Registry, const std::string& sKey, const char* szName)
{
    std::string sValue;
    try
    {
        // An absent value gives an empty string. Of the registry's errors only a wrong type is
        // absorbed here; the others go on to the caller.
        if (Registry.ValueExists(sKey, szName))
            Registry.GetStringValue(sKey, szName, sValue);
    }
    catch (const registry::CTypeMismatchException&)
    {
        sValue.clear();
    }
    return sValue;
}

// Keys are held only while their names are read: the loaders and other client processes use
// the same keys meanwhile.
std::vector<std::string> SubKeyNames(registry::IRegistry& Registry, const std::string& sKey)
{
    std::vector<std::string> vecNames;
    // A key that does not exist, such as that of a user without applications, has no sub-keys and
    // is no error.
    if (!Registry.KeyExists(sKey))
        return vecNames;
    registry::KeyHandle hKey = Registry.OpenKey(sKey);
    for (registry::CSubKeyIterator iter = hKey->SubKeysBegin(); iter != hKey->SubKeysEnd(); ++iter)
        vecNames.push_back(iter.GetSubKeyName());
    return vecNames;
}

} // namespace

bool IsSameFolder(const std::string& sA, const std::string& sB)
{
    // sB is always opened, sA only when its spelling differs.
    return LeadsTo(sA, KnowFolder(sB));
}

CCacheFolderOwners::CCacheFolderOwners(const registry::RegistryHandle& rcpRegistry, const std::string& sRootKey)
    : m_rcpRegistry(rcpRegistry), m_sRootKey(sRootKey)
{
}

ECacheFolderOwner CCacheFolderOwners::FindOwner(const std::string& sFolder, uint32_t uAppId,
                                               const std::string& sOwnFolder) const
{
    // Read once and compared with every recorded folder below.
    const TKnownFolder Chosen = KnowFolder(sFolder);
    // Nothing in it to lose.
    if (Chosen.eState == TKnownFolder::eMissing)
        return ECacheFolderOwner::eNobody;
    registry::IRegistry& Registry = *m_rcpRegistry;
    const std::string sOwnId = std::to_string(uAppId);
    // A match for this application is only noted, not returned: a later user's key may show that
    // another application keeps the same folder, and that answer takes precedence.
    bool bOwn = false;
    for (const std::string& sUser : SubKeyNames(Registry, GetUsersKeyName(m_sRootKey)))
    {
        const std::string sAppsKey = GetUserAppsKeyName(m_sRootKey, sUser);
        for (const std::string& sApp : SubKeyNames(Registry, sAppsKey))
        {
            const std::string sAppKey = sAppsKey + "\\" + sApp;
            const std::string sDir = ReadString(Registry, sAppKey, cszCacheDirValueName);
            const bool bNamesIt = LeadsTo(sDir, Chosen);
            // Application keys are named by the decimal id, so the names are compared as text. For
            // another application only its present "CacheDir" counts; its former folders do not
            // block the choice.
            if (sApp != sOwnId)
            {
                if (bNamesIt)
                    return ECacheFolderOwner::eAnotherApplication;
                continue;
            }
            if (bNamesIt)
                bOwn = true;
            // A former folder is known by its identity alone: one that cannot be read now is
            // not taken for one.
            else if (!bOwn && Chosen.eState == TKnownFolder::eIdentified)
            {
                const std::vector<common::TFolderIdentity> vecFormer =
                    ParseFormer(ReadString(Registry, sAppKey, g_szFormerCacheDirsValueName));
                bOwn = std::find(vecFormer.begin(), vecFormer.end(), Chosen.Identity) != vecFormer.end();
            }
        }
    }
    // Asked last because it may have to open sOwnFolder, which is needless once a key has settled
    // the matter.
    if (!bOwn)
        bOwn = LeadsTo(sOwnFolder, Chosen);
    return bOwn ? ECacheFolderOwner::eThisApplication : ECacheFolderOwner::eNobody;
}

void CCacheFolderOwners::NoteNewCacheDir(const std::string& sAppKey, const std::string& sNewFolder) const
{
    try
    {
        registry::IRegistry& Registry = *m_rcpRegistry;
        // The text as stored is kept beside the parsed list, to tell at the end whether anything
        // has to be written.
        const std::string sFormer = ReadString(Registry, sAppKey, g_szFormerCacheDirsValueName);
        std::vector<common::TFolderIdentity> vecFormer = ParseFormer(sFormer);
        const TKnownFolder New = KnowFolder(sNewFolder);
        // The folder moved to is about to be the current one and so is no longer a former one.
        // Moving from A to B leaves the list "A"; moving back to A takes A out here and puts B in
        // below.
        if (New.eState == TKnownFolder::eIdentified)
            vecFormer.erase(std::remove(vecFormer.begin(), vecFormer.end(), New.Identity), vecFormer.end());
        const std::string sOld = ReadString(Registry, sAppKey, cszCacheDirValueName);
        if (!sOld.empty())
        {
            const TKnownFolder Old = KnowFolder(sOld);
            // Only a folder that exists and can be identified is worth an entry. One that is
            // merely spelt anew in "CacheDir" is still the current folder and must not become a
            // former one.
            if (Old.eState == TKnownFolder::eIdentified && !IsSameFolder(Old, New))
            {
                // Taken out before it is put in front, so that each identity stands once and the
                // order remains most recent first.
                vecFormer.erase(std::remove(vecFormer.begin(), vecFormer.end(), Old.Identity), vecFormer.end());
                vecFormer.insert(vecFormer.begin(), Old.Identity);
            }
        }
        // The oldest entries are at the end, so a ninth identity pushes out the one left longest
        // ago.
        if (vecFormer.size() > cuMaxFormerCacheDirs)
            vecFormer.resize(cuMaxFormerCacheDirs);
        const std::string sNewFormer = FormatFormer(vecFormer);
        // Saves a write to the shared registry file when nothing changed. Entries that ParseFormer
        // dropped make the texts differ, so they disappear from the value at this point.
        if (sNewFormer == sFormer)
            return;
        if (sNewFormer.empty())
            Registry.DeleteValueNoThrow(sAppKey, g_szFormerCacheDirsValueName);
        else
            Registry.SetStringValue(sAppKey, g_szFormerCacheDirsValueName, sNewFormer);
    }
    catch (const std::exception&)
    {
        // Not remembered: the folder's left-overs count as nobody's, and a cache for the
        // application there is refused as it was before it moved.
    }
}

} // namespace Zarn
