// Whose a cache folder is: folders told apart by what they are, however a path spells them,
// and the folders an application kept before, remembered by their identity.
#include "MorvaneProto/Client/Dovrel/CacheFolderOwners.h"

#include "Common/Misc/FileUtil.h"
#include "Common/Registry/BlobRegistry.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "Support/TestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using Zarn::ECacheFolderOwner;

const char* const cszRoot = "Client";

// The stored form of a folder's identity, made here from the system's own answer.
std::string StoredIdentity(const std::string& sFolder)
{
    HANDLE hFolder = ::CreateFileA(sFolder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, hFolder) << sFolder;
    BY_HANDLE_FILE_INFORMATION info = {};
    EXPECT_TRUE(::GetFileInformationByHandle(hFolder, &info));
    ::CloseHandle(hFolder);
    char szText[32];
    std::snprintf(szText, sizeof szText, "%08lx-%08lx%08lx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
    return szText;
}

std::string AppKey(const std::string& sUser, uint32_t uAppId)
{
    return std::string(cszRoot) + "\\_Users\\" + sUser + "\\_Apps\\" + std::to_string(uAppId);
}

struct SOwnersRig
{
    SOwnersRig() : m_rcpRegistry(new registry::CBlobRegistry(m_Root / "ClientRegistry.blob", false, 5000))
    {
        for (const char* szName : {"Wren Folder", "Wren Sibling", "Owl Folder"})
            EXPECT_TRUE(::CreateDirectoryA((m_Root / szName).c_str(), nullptr)) << szName;
    }
    void SetCacheDir(const std::string& sUser, uint32_t uAppId, const std::string& sFolder)
    {
        m_rcpRegistry->CreateKey(AppKey(sUser, uAppId), false);
        m_rcpRegistry->SetStringValue(AppKey(sUser, uAppId), "CacheDir", sFolder);
    }
    // As the cache manager moves an application's cache folder.
    void MoveCacheDir(const std::string& sUser, uint32_t uAppId, const std::string& sFolder)
    {
        m_rcpRegistry->CreateKey(AppKey(sUser, uAppId), false);
        Owners().NoteNewCacheDir(AppKey(sUser, uAppId), sFolder);
        m_rcpRegistry->SetStringValue(AppKey(sUser, uAppId), "CacheDir", sFolder);
    }
    std::string Former(const std::string& sUser, uint32_t uAppId)
    {
        std::string sValue;
        if (m_rcpRegistry->ValueExists(AppKey(sUser, uAppId), Zarn::g_szFormerCacheDirsValueName))
            m_rcpRegistry->GetStringValue(AppKey(sUser, uAppId), Zarn::g_szFormerCacheDirsValueName, sValue);
        return sValue;
    }
    Zarn::CCacheFolderOwners Owners() { return Zarn::CCacheFolderOwners(m_rcpRegistry, cszRoot); }

    testsupport::CTempFolder m_Root;
    registry::RegistryHandle m_rcpRegistry;
};

} // namespace

// Every path to one folder is that folder; a folder not made yet is none that exists, and only
// paths that lead nowhere are compared by their spelling.
TEST(CacheFolderOwnersTest, PathsAreTheSameFolderWhenTheyLeadToIt)
{
    testsupport::CTempFolder root;
    const std::string sFolder = root / "Wren Folder";
    ASSERT_TRUE(::CreateDirectoryA(sFolder.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryA((root / "Wren Sibling").c_str(), nullptr));
    const std::string sShort = testsupport::ShortPathOf(sFolder);
    testsupport::COtherDrivePath otherDrive(sFolder);
    ASSERT_FALSE(sShort.empty());
    ASSERT_NE(Zarn::NormalisePathForCompare(sFolder), Zarn::NormalisePathForCompare(sShort));
    ASSERT_FALSE(otherDrive.Path().empty());
    ASSERT_NE(Zarn::NormalisePathForCompare(sFolder).substr(0, 2),
              Zarn::NormalisePathForCompare(otherDrive.Path()).substr(0, 2));
    std::string sOtherCase = sFolder + "/";
    for (char& c : sOtherCase)
        c = static_cast<char>(c == '\\' ? '/' : std::toupper(static_cast<unsigned char>(c)));

    const struct
    {
        const char* szCase;
        std::string sA, sB;
        bool bSame;
    } aCases[] = {
        {"its short name", sFolder, sShort, true},
        {"another drive letter", otherDrive.Path(), sFolder, true},
        {"another drive letter and the short name", otherDrive.Path(), sShort, true},
        {"another letter case and separators", sOtherCase, sFolder, true},
        {"a folder beside it", sFolder, root / "Wren Sibling", false},
        {"a folder not made yet below it", sFolder, sFolder + "\\later", false},
        {"a folder not made yet spelt as one that exists", root / "Not Yet", sFolder, false},
        {"two spellings of a folder not made yet", root / "Not Yet", root.Path() + "/NOT YET\\", true},
        {"two folders not made yet", root / "Not Yet", root / "Nor This", false},
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        EXPECT_EQ(rCase.bSame, Zarn::IsSameFolder(rCase.sA, rCase.sB)) << rCase.sA << " | " << rCase.sB;
        EXPECT_EQ(rCase.bSame, Zarn::IsSameFolder(rCase.sB, rCase.sA));
    }
}

// What every user's keys say decides: another application's folder, however its key spells it,
// is that application's; the application's own now or before, or the folder the client keeps
// for it, is its own.
TEST(CacheFolderOwnersTest, FolderIsWhoseTheKeysSay)
{
    const uint32_t uApp = 7, uOther = 8;
    const struct
    {
        const char* szCase;
        std::function<void(SOwnersRig& rig, const std::string& sFolder)> fnRecord;
        const char* szOwnFolder; // below the root; nullptr: none
        ECacheFolderOwner eOwner;
    } aCases[] = {
        {"no key names it", [](SOwnersRig&, const std::string&) {}, nullptr, ECacheFolderOwner::eNobody},
        {"another application's, by its short name, of another user",
         [=](SOwnersRig& rig, const std::string& sFolder) {
             rig.SetCacheDir("ada", uOther, testsupport::ShortPathOf(sFolder));
         },
         nullptr, ECacheFolderOwner::eAnotherApplication},
        {"another application's, though the client keeps it for this one too",
         [=](SOwnersRig& rig, const std::string& sFolder) { rig.SetCacheDir("ada", uOther, sFolder); }, "Wren Folder",
         ECacheFolderOwner::eAnotherApplication},
        {"another application's before",
         [=](SOwnersRig& rig, const std::string& sFolder) {
             rig.MoveCacheDir("ada", uOther, sFolder);
             rig.MoveCacheDir("ada", uOther, rig.m_Root / "Owl Folder");
         },
         nullptr, ECacheFolderOwner::eNobody},
        {"its own, of another user, by its short name",
         [=](SOwnersRig& rig, const std::string& sFolder) {
             rig.SetCacheDir("ada", uApp, testsupport::ShortPathOf(sFolder));
         },
         nullptr, ECacheFolderOwner::eThisApplication},
        {"its own before",
         [=](SOwnersRig& rig, const std::string& sFolder) {
             rig.MoveCacheDir("tester", uApp, sFolder);
             rig.MoveCacheDir("tester", uApp, rig.m_Root / "Owl Folder");
         },
         nullptr, ECacheFolderOwner::eThisApplication},
        {"its own before, and another application's now",
         [=](SOwnersRig& rig, const std::string& sFolder) {
             rig.MoveCacheDir("tester", uApp, sFolder);
             rig.MoveCacheDir("tester", uApp, rig.m_Root / "Owl Folder");
             rig.SetCacheDir("ada", uOther, sFolder);
         },
         nullptr, ECacheFolderOwner::eAnotherApplication},
        {"the folder the client keeps for it", [](SOwnersRig&, const std::string&) {}, "Wren Folder",
         ECacheFolderOwner::eThisApplication},
        {"a folder beside the one the client keeps for it", [](SOwnersRig&, const std::string&) {}, "Wren Sibling",
         ECacheFolderOwner::eNobody},
        {"a value of another type names nothing",
         [=](SOwnersRig& rig, const std::string&) {
             rig.m_rcpRegistry->CreateKey(AppKey("ada", uOther), false);
             rig.m_rcpRegistry->SetUnsignedNumberValue(AppKey("ada", uOther), "CacheDir", 1);
         },
         nullptr, ECacheFolderOwner::eNobody},
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        SOwnersRig rig;
        const std::string sFolder = rig.m_Root / "Wren Folder";
        rCase.fnRecord(rig, sFolder);
        const std::string sOwn = rCase.szOwnFolder ? rig.m_Root / rCase.szOwnFolder : std::string();
        // Asked by the folder's own spelling and by another.
        testsupport::COtherDrivePath otherDrive(sFolder);
        ASSERT_FALSE(otherDrive.Path().empty());
        for (const std::string& sAsked : {sFolder, otherDrive.Path()})
            EXPECT_EQ(static_cast<int>(rCase.eOwner),
                      static_cast<int>(rig.Owners().FindOwner(sAsked, uApp, sOwn)))
                << sAsked;
    }

    // A folder not made yet holds nothing of anyone's, whatever a key says of its name.
    SOwnersRig rig;
    rig.SetCacheDir("ada", uOther, rig.m_Root / "Not Yet");
    EXPECT_EQ(static_cast<int>(ECacheFolderOwner::eNobody),
              static_cast<int>(rig.Owners().FindOwner(rig.m_Root / "Not Yet", uApp, std::string())));
}

// The folders an application kept before, as stored: the most recent first, a folder that is
// current again leaves the list, one that is gone is not remembered, at most eight, and what is
// not an identity is dropped.
TEST(CacheFolderOwnersTest, FormerFoldersAreStoredByIdentity)
{
    SOwnersRig rig;
    std::vector<std::string> vecFolders;
    for (int n = 0; n < 12; ++n)
    {
        vecFolders.push_back(rig.m_Root / ("Kept " + std::to_string(n)));
        ASSERT_TRUE(::CreateDirectoryA(vecFolders.back().c_str(), nullptr));
    }
    const std::string sX = vecFolders[0], sY = vecFolders[1], sZ = vecFolders[2];

    rig.MoveCacheDir("tester", 7, sX);
    EXPECT_EQ("", rig.Former("tester", 7));
    rig.MoveCacheDir("tester", 7, sY);
    EXPECT_EQ(StoredIdentity(sX), rig.Former("tester", 7));
    // The same folder by another spelling is no move.
    rig.MoveCacheDir("tester", 7, testsupport::ShortPathOf(sY));
    EXPECT_EQ(StoredIdentity(sX), rig.Former("tester", 7));
    rig.MoveCacheDir("tester", 7, sZ);
    EXPECT_EQ(StoredIdentity(sY) + ";" + StoredIdentity(sX), rig.Former("tester", 7));
    rig.MoveCacheDir("tester", 7, sX);
    EXPECT_EQ(StoredIdentity(sZ) + ";" + StoredIdentity(sY), rig.Former("tester", 7));

    // Gone before the move: nothing of it can be left.
    ASSERT_TRUE(::RemoveDirectoryA(sX.c_str()));
    rig.MoveCacheDir("tester", 7, vecFolders[3]);
    EXPECT_EQ(StoredIdentity(sZ) + ";" + StoredIdentity(sY), rig.Former("tester", 7));

    // Entries that are no identity go; past eight, the oldest go.
    rig.m_rcpRegistry->SetStringValue(AppKey("tester", 7), Zarn::g_szFormerCacheDirsValueName,
                                      "garbage;" + StoredIdentity(sZ) + ";0123456-0000000000000001;;");
    for (size_t u = 4; u < vecFolders.size(); ++u)
        rig.MoveCacheDir("tester", 7, vecFolders[u]);
    std::string sExpected;
    for (size_t u = 10; u >= 3; --u)
        sExpected += StoredIdentity(vecFolders[u]) + (u > 3 ? ";" : "");
    EXPECT_EQ(sExpected, rig.Former("tester", 7));
}
