#include "CacheTestStorage.h"
#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"
#include "MorvaneProto/Client/Src/CacheStorage.h"
#include "MorvaneProto/Client/Src/CheckedFile.h"
#include "Support/TestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>

namespace {

using namespace cachetest;
using Zarn::ICacheFile;
using Zarn::ICacheStorage;

TEST(CacheStorageTest, SeekStepsOf1GiBReachFarPositions)
{
    CMemoryCacheStorage Memory;
    CFaultInjectingCacheStorage Storage(Memory);
    std::unique_ptr<ICacheFile> pFile = Storage.Open("f", ICacheStorage::eCreateExclusive);
    ASSERT_TRUE(pFile != nullptr);
    const uint64_t u64Far = 5ull * 0x40000000 + 123;
    ASSERT_TRUE(Zarn::SeekCacheFile(pFile.get(), u64Far));
    EXPECT_EQ(u64Far, pFile->GetPosition());
    EXPECT_EQ(6u, Storage.GetCount(CFaultInjectingCacheStorage::eSeek));
    EXPECT_EQ(4u, pFile->Write("far!", 4));
    EXPECT_EQ(u64Far + 4, Memory.GetFileSize("f"));
    EXPECT_EQ("far!", Memory.GetBytes("f", u64Far, 4));
    EXPECT_EQ(std::string(4, '\0'), Memory.GetBytes("f", u64Far - 4, 4));
    EXPECT_LT(Memory.GetStoredBytes("f"), 1u << 20);

    // Cutting the file back and growing it again reads zeros where the bytes were.
    ASSERT_TRUE(Zarn::SeekCacheFile(pFile.get(), u64Far + 2));
    ASSERT_TRUE(pFile->SetEndOfFile());
    ASSERT_TRUE(Zarn::SeekCacheFile(pFile.get(), u64Far + 8));
    ASSERT_TRUE(pFile->SetEndOfFile());
    EXPECT_EQ(std::string("fa") + std::string(6, '\0'), Memory.GetBytes("f", u64Far, 8));
}

TEST(CacheStorageTest, TheSystemFileSizeAndPositions)
{
    testsupport::CTempFolder Folder;
    ICacheStorage& System = ICacheStorage::System();
    const std::string sPath = Folder / "zcache.zcf";
    EXPECT_EQ(ICacheStorage::eMissing, System.GetPathKind(sPath));
    EXPECT_EQ(ICacheStorage::eFolder, System.GetPathKind(Folder.Path()));
    EXPECT_TRUE(System.Open(sPath, ICacheStorage::eOpenUpdate) == nullptr);
    EXPECT_EQ(ENOENT, errno);
    {
        std::unique_ptr<ICacheFile> pNew = System.Open(sPath, ICacheStorage::eCreateExclusive);
        ASSERT_TRUE(pNew != nullptr);
        // Nobody else gets at a file while it is being created.
        EXPECT_TRUE(System.Open(sPath, ICacheStorage::eOpenRead) == nullptr);
        ASSERT_TRUE(Zarn::SeekCacheFile(pNew.get(), 3 * 65536 + 5));
        ASSERT_TRUE(pNew->SetEndOfFile());
        EXPECT_TRUE(pNew->Close());
    }
    EXPECT_EQ(ICacheStorage::eRegularFile, System.GetPathKind(sPath));
    EXPECT_EQ(static_cast<size_t>(3 * 65536 + 5), testsupport::ReadFileBytes(sPath).size());

    std::unique_ptr<ICacheFile> pUpdate = System.Open(sPath, ICacheStorage::eOpenUpdate);
    std::unique_ptr<ICacheFile> pReader = System.Open(sPath, ICacheStorage::eOpenRead);
    ASSERT_TRUE(pUpdate && pReader);
    ASSERT_TRUE(pUpdate->Seek(65536, ICacheFile::eFromStart));
    ASSERT_TRUE(pUpdate->Seek(-2, ICacheFile::eFromCurrent));
    EXPECT_EQ(5u, pUpdate->Write("hello", 5));
    EXPECT_TRUE(pUpdate->Flush());
    char szBack[6] = {};
    ASSERT_TRUE(pReader->Seek(65534, ICacheFile::eFromStart));
    EXPECT_EQ(5u, pReader->Read(szBack, 5));
    EXPECT_STREQ("hello", szBack);
    // A read over the end delivers what is there, and is no failure of the file.
    ASSERT_TRUE(pReader->Seek(3 * 65536 + 3, ICacheFile::eFromStart));
    EXPECT_EQ(2u, pReader->Read(szBack, 5));
    EXPECT_FALSE(pReader->HasError());
    // A read-only file refuses writes.
    EXPECT_EQ(0u, pReader->Write("x", 1));
    EXPECT_TRUE(pReader->HasError());
    EXPECT_FALSE(pUpdate->Seek(-1, ICacheFile::eFromStart));
    pUpdate.reset();
    pReader.reset();
    EXPECT_TRUE(System.RemoveFile(Folder.Path(), "zcache.zcf"));
    EXPECT_EQ(ICacheStorage::eMissing, System.GetPathKind(sPath));
}

// A link at path to sTarget that leads nowhere: made to the file, which then goes (the
// tests' links show only once their name leads somewhere).
bool MakeDanglingLink(const std::string& sLink, const std::string& sTarget)
{
    return testsupport::WriteFileBytes(sTarget, "gone") && testsupport::MakeSymbolicLink(sLink, sTarget, false) &&
           ::DeleteFileA(sTarget.c_str()) && ::GetFileAttributesA(sTarget.c_str()) == INVALID_FILE_ATTRIBUTES;
}

// Removes a link made by the test, dangling or not.
void RemoveLink(const std::string& sLink, const std::string& sTarget)
{
    if (::GetFileAttributesA(sTarget.c_str()) == INVALID_FILE_ATTRIBUTES)
        testsupport::WriteFileBytes(sTarget, "back for the link's removal");
    EXPECT_TRUE(testsupport::RemoveSymbolicLink(sLink));
}

// The cache folder is one that other users may write. A link planted at the cache file's
// name, dangling or leading to one of the user's own files, is refused by every opening and by
// the removal: what it leads to is never made, written, truncated, deleted or made writable.
TEST(CacheStorageTest, NoFileIsMadeOpenedOrRemovedThroughALinkAtItsName)
{
    const struct
    {
        const char* szCase;
        bool bTargetThere;
        bool bReadOnly;
    } aCases[] = {
        { "a dangling link", false, false },
        { "a link to the user's file", true, false },
        { "a link to the user's read-only file", true, true },
    };
    ICacheStorage& System = ICacheStorage::System();
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        testsupport::CTempFolder Cache;
        testsupport::CTempFolder Documents;
        const std::string sTarget = Documents / "cachefile.bin";
        const std::string sPath = Cache / "zcache.zcf";
        if (rCase.bTargetThere)
        {
            ASSERT_TRUE(testsupport::WriteFileBytes(sTarget, "Dear diary"));
            ASSERT_TRUE(testsupport::MakeSymbolicLink(sPath, sTarget, false));
            if (rCase.bReadOnly)
            {
                ASSERT_TRUE(::SetFileAttributesA(sTarget.c_str(), FILE_ATTRIBUTE_READONLY));
            }
        }
        else
        {
            ASSERT_TRUE(MakeDanglingLink(sPath, sTarget));
        }

        const struct
        {
            const char* szMode;
            ICacheStorage::EOpenMode eMode;
        } aModes[] = {
            { "create", ICacheStorage::eCreateExclusive },
            { "update", ICacheStorage::eOpenUpdate },
            { "read", ICacheStorage::eOpenRead },
        };
        for (const auto& rMode : aModes)
        {
            SCOPED_TRACE(rMode.szMode);
            std::unique_ptr<ICacheFile> pFile = System.Open(sPath, rMode.eMode);
            const DWORD dwError = ::GetLastError();
            EXPECT_TRUE(pFile == nullptr);
            if (pFile)
            {
                // What a writer would do to the file it was given.
                Zarn::SeekCacheFile(pFile.get(), 4096);
                pFile->SetEndOfFile();
                pFile.reset();
            }
            // Wine cannot open a dangling link at all: nothing there to open is no refusal.
            else if (rCase.bTargetThere || rMode.eMode == ICacheStorage::eCreateExclusive)
            {
                // Wine, which opens the target, finds a read-only one refusing writes first.
                if (!(rCase.bReadOnly && dwError == ERROR_ACCESS_DENIED))
                {
                    EXPECT_EQ(Zarn::cdwLinkRefused, dwError);
                }
                EXPECT_EQ(EACCES, errno);
            }
        }
        EXPECT_FALSE(System.RemoveFile(Cache.Path(), "zcache.zcf"));

        if (rCase.bTargetThere)
        {
            EXPECT_EQ("Dear diary", testsupport::ReadFileBytes(sTarget));
            EXPECT_EQ(rCase.bReadOnly, (::GetFileAttributesA(sTarget.c_str()) & FILE_ATTRIBUTE_READONLY) != 0);
            ::SetFileAttributesA(sTarget.c_str(), FILE_ATTRIBUTE_NORMAL);
        }
        else
        {
            EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(sTarget.c_str())) << "made through the link";
        }
        RemoveLink(sPath, sTarget);
    }
}

// An application's cache folder that is itself a link to the user's documents (planted, or put
// in its place between two launches) is refused on every way in: no cache file is made there,
// none of the user's files is opened, written or removed, a read-only one keeps its mark.
TEST(CacheStorageTest, ACacheFolderThatIsALinkIsRefusedOnEveryWay)
{
    testsupport::CTempFolder Root;
    testsupport::CTempFolder Documents;
    ASSERT_TRUE(testsupport::WriteFileBytes(Documents / "letter.txt", "Dear Quill"));
    ASSERT_TRUE(testsupport::WriteFileBytes(Documents / "readonly.txt", "Keep me"));
    ASSERT_TRUE(::SetFileAttributesA((Documents / "readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    const std::string sApp = Root / "app";
    ASSERT_TRUE(testsupport::MakeSymbolicLink(sApp, Documents.Path(), true));
    ICacheStorage& System = ICacheStorage::System();

    const struct
    {
        const char* szName;
        ICacheStorage::EOpenMode eMode;
    } aOpens[] = {
        { "zcache.zcf", ICacheStorage::eCreateExclusive },
        { "letter.txt", ICacheStorage::eOpenUpdate },
        { "letter.txt", ICacheStorage::eOpenRead },
    };
    for (const auto& rOpen : aOpens)
    {
        SCOPED_TRACE(rOpen.szName);
        std::unique_ptr<ICacheFile> pFile = System.Open(sApp + "\\" + rOpen.szName, rOpen.eMode);
        EXPECT_TRUE(pFile == nullptr);
        if (pFile)
        {
            Zarn::SeekCacheFile(pFile.get(), 4096);
            pFile->SetEndOfFile();
        }
    }
    for (const char* szName : { "letter.txt", "readonly.txt" })
    {
        EXPECT_FALSE(System.RemoveFile(sApp, szName)) << szName;
        EXPECT_EQ(Zarn::cdwLinkRefused, ::GetLastError()) << szName;
    }

    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA((Documents / "zcache.zcf").c_str()));
    EXPECT_EQ("Dear Quill", testsupport::ReadFileBytes(Documents / "letter.txt"));
    EXPECT_EQ("Keep me", testsupport::ReadFileBytes(Documents / "readonly.txt"));
    EXPECT_NE(0u, ::GetFileAttributesA((Documents / "readonly.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
    ::SetFileAttributesA((Documents / "readonly.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(testsupport::RemoveSymbolicLink(sApp));
}

// An opened cache holds its folder for as long as it lives. Another user who can write the
// cache root moves the folder away meanwhile and puts something in its place: a link to the
// user's documents, another plain folder holding files of the cache's names, or nothing. Every
// later call through the held folder is refused in words that name the folder, and nothing is
// made, written or deleted, neither in what took its place nor in the folder moved away. While
// it is held the user may still move it, and a removal may still hold it.
TEST(CacheStorageTest, AHeldFolderMovedAwayAndReplacedIsRefusedByName)
{
    enum EReplacement
    {
        eLinkToDocuments,
        ePlainFolder,
        eNothing
    };
    const struct
    {
        const char* szCase;
        EReplacement eReplacement;
    } aCases[] = {
        { "a link to the user's documents", eLinkToDocuments },
        { "another plain folder", ePlainFolder },
        { "nothing", eNothing },
    };
    ICacheStorage& System = ICacheStorage::System();
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        testsupport::CTempFolder Root;
        testsupport::CTempFolder Documents;
        const std::string sApp = Root / "app";
        const std::string sMoved = Root / "app.moved";
        ASSERT_TRUE(::CreateDirectoryA(sApp.c_str(), nullptr));
        ASSERT_TRUE(testsupport::WriteFileBytes(sApp + "\\zcache.zcf", "the cache's"));
        ASSERT_TRUE(testsupport::WriteFileBytes(sApp + "\\level.pak", "the cache's copy"));

        const std::shared_ptr<ICacheStorage::IFolder> pFolder = System.HoldFolder(sApp);
        EXPECT_TRUE(pFolder->IsInPlace());
        EXPECT_EQ(ICacheStorage::eRegularFile, pFolder->GetPathKind("level.pak"));
        // The cache file open, as an opened cache keeps it.
        std::unique_ptr<ICacheFile> pOpen = pFolder->Open("zcache.zcf", ICacheStorage::eOpenUpdate);
        ASSERT_TRUE(pOpen != nullptr);
        {
            // A removal of the folder still holds it beside the cache.
            const Zarn::CHeldFolder Removal(sApp, true, true);
            EXPECT_EQ(Zarn::CHeldFolder::eHeld, Removal.State()) << Removal.Problem();
        }

        ASSERT_TRUE(::MoveFileA(sApp.c_str(), sMoved.c_str())) << "the held folder cannot be moved: error "
                                                               << ::GetLastError();
        if (rCase.eReplacement == eLinkToDocuments)
        {
            ASSERT_TRUE(testsupport::WriteFileBytes(Documents / "zcache.zcf", "Dear diary"));
            ASSERT_TRUE(testsupport::WriteFileBytes(Documents / "level.pak", "Dear Quill"));
            ASSERT_TRUE(testsupport::MakeSymbolicLink(sApp, Documents.Path(), true));
        }
        else if (rCase.eReplacement == ePlainFolder)
        {
            ASSERT_TRUE(::CreateDirectoryA(sApp.c_str(), nullptr));
            ASSERT_TRUE(testsupport::WriteFileBytes(sApp + "\\zcache.zcf", "Dear diary"));
            ASSERT_TRUE(testsupport::WriteFileBytes(sApp + "\\level.pak", "Dear Quill"));
        }

        EXPECT_FALSE(pFolder->IsInPlace());
        const struct
        {
            const char* szCall;
            std::function<bool()> fnCall;
        } aCalls[] = {
            { "remove a copy", [&] { return pFolder->RemoveFile("level.pak"); } },
            { "open the cache file", [&] { return pFolder->Open("zcache.zcf", ICacheStorage::eOpenUpdate) != nullptr; } },
            { "read the cache file", [&] { return pFolder->Open("zcache.zcf", ICacheStorage::eOpenRead) != nullptr; } },
            { "make the cache file", [&] { return pFolder->Open("zcache.zcf", ICacheStorage::eCreateExclusive) != nullptr; } },
            { "make a new file", [&] { return pFolder->Open("new.zcf", ICacheStorage::eCreateExclusive) != nullptr; } },
        };
        for (const auto& rCall : aCalls)
        {
            SCOPED_TRACE(rCall.szCall);
            errno = 0;
            EXPECT_FALSE(rCall.fnCall());
            EXPECT_EQ(Zarn::cdwLinkRefused, ::GetLastError());
            EXPECT_EQ(EACCES, errno);
            const std::string sRefusal = Zarn::LastCheckedFileRefusal();
            EXPECT_EQ(0u, sRefusal.find(sApp + " ")) << sRefusal;
        }
        // What the cache reads as "something stands there" leads it to a call that says why.
        EXPECT_EQ(ICacheStorage::eRegularFile, pFolder->GetPathKind("new.zcf"));

        // The cache file open before goes on being the cache's own.
        EXPECT_EQ(4u, pOpen->Write("ours", 4));
        pOpen.reset();
        EXPECT_EQ("ourscache's", testsupport::ReadFileBytes(sMoved + "\\zcache.zcf"));
        EXPECT_EQ("the cache's copy", testsupport::ReadFileBytes(sMoved + "\\level.pak"));
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA((sMoved + "\\new.zcf").c_str()));
        if (rCase.eReplacement == eNothing)
        {
            EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(sApp.c_str()));
            continue;
        }
        EXPECT_EQ("Dear diary", testsupport::ReadFileBytes(sApp + "\\zcache.zcf"));
        EXPECT_EQ("Dear Quill", testsupport::ReadFileBytes(sApp + "\\level.pak"));
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA((sApp + "\\new.zcf").c_str()));
        if (rCase.eReplacement == eLinkToDocuments)
        {
            EXPECT_TRUE(testsupport::RemoveSymbolicLink(sApp));
        }
    }
}

// A folder held and moved away, then moved back, is in place again: what is judged is the
// object, not the moment.
TEST(CacheStorageTest, AHeldFolderMovedBackIsUsedAgain)
{
    testsupport::CTempFolder Root;
    const std::string sApp = Root / "app";
    ASSERT_TRUE(::CreateDirectoryA(sApp.c_str(), nullptr));
    ASSERT_TRUE(testsupport::WriteFileBytes(sApp + "\\level.pak", "the cache's copy"));
    const std::shared_ptr<ICacheStorage::IFolder> pFolder = ICacheStorage::System().HoldFolder(sApp);
    ASSERT_TRUE(::MoveFileA(sApp.c_str(), (Root / "app.moved").c_str()));
    EXPECT_FALSE(pFolder->RemoveFile("level.pak"));
    ASSERT_TRUE(::MoveFileA((Root / "app.moved").c_str(), sApp.c_str()));
    EXPECT_TRUE(pFolder->IsInPlace());
    EXPECT_TRUE(pFolder->RemoveFile("level.pak"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA((sApp + "\\level.pak").c_str()));
}

// A file below the cache folder is removed by its name from the cache (a manifest's path):
// a folder on the way that is a link to the user's folder keeps the user's file.
TEST(CacheStorageTest, ARemovalBelowTheFolderPassesNoLinkOnTheWay)
{
    testsupport::CTempFolder Cache;
    testsupport::CTempFolder Documents;
    ASSERT_TRUE(testsupport::WriteFileBytes(Documents / "letter.txt", "Dear Quill"));
    ASSERT_TRUE(testsupport::MakeSymbolicLink(Cache / "data", Documents.Path(), true));
    ICacheStorage& System = ICacheStorage::System();
    EXPECT_FALSE(System.RemoveFile(Cache.Path(), "data\\letter.txt"));
    EXPECT_EQ(Zarn::cdwLinkRefused, ::GetLastError());
    EXPECT_EQ("Dear Quill", testsupport::ReadFileBytes(Documents / "letter.txt"));
    EXPECT_TRUE(testsupport::RemoveSymbolicLink(Cache / "data"));

    // Below a plain folder it goes.
    ASSERT_TRUE(::CreateDirectoryA((Cache / "data").c_str(), nullptr));
    ASSERT_TRUE(testsupport::WriteFileBytes(Cache / "data\\letter.txt", "ours"));
    EXPECT_TRUE(System.RemoveFile(Cache.Path(), "data\\letter.txt"));
    EXPECT_EQ(ICacheStorage::eMissing, System.GetPathKind(Cache / "data\\letter.txt"));
}

// A read-only cache file is removed through the one handle that was checked, its mark cleared
// there; one that stays (a program holds it without letting it go) keeps its mark.
TEST(CacheStorageTest, AReadOnlyFileIsRemovedThroughItsOwnHandle)
{
    testsupport::CTempFolder Cache;
    const std::string sPath = Cache / "zcache.zcf";
    ASSERT_TRUE(testsupport::WriteFileBytes(sPath, "damaged"));
    ASSERT_TRUE(::SetFileAttributesA(sPath.c_str(), FILE_ATTRIBUTE_READONLY));
    ICacheStorage& System = ICacheStorage::System();
    {
        const HANDLE hHeld =
            ::CreateFileA(sPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
        EXPECT_FALSE(System.RemoveFile(Cache.Path(), "zcache.zcf"));
        EXPECT_EQ(EACCES, errno);
        ::CloseHandle(hHeld);
    }
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_READONLY),
              ::GetFileAttributesA(sPath.c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ("damaged", testsupport::ReadFileBytes(sPath));

    EXPECT_TRUE(System.RemoveFile(Cache.Path(), "zcache.zcf"));
    EXPECT_EQ(ICacheStorage::eMissing, System.GetPathKind(sPath));
    EXPECT_FALSE(System.RemoveFile(Cache.Path(), "zcache.zcf"));
    EXPECT_EQ(ENOENT, errno);
}

TEST(CacheStorageTest, FaultsArriveAtTheChosenCall)
{
    CMemoryCacheStorage Memory;
    CFaultInjectingCacheStorage Storage(Memory);
    std::unique_ptr<ICacheFile> pFile = Storage.Open("f", ICacheStorage::eCreateExclusive);
    Storage.FailCall(CFaultInjectingCacheStorage::eWrite, 2);
    Storage.ShortWrite(3);
    EXPECT_EQ(2u, pFile->Write("ab", 2));
    errno = 0;
    EXPECT_EQ(0u, pFile->Write("cd", 2));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(2u, pFile->Write("efgh", 4));
    EXPECT_TRUE(pFile->HasError());
    EXPECT_EQ("abef", Memory.GetFileBytes("f"));
    Storage.FailCall(CFaultInjectingCacheStorage::eOpen, 2);
    EXPECT_TRUE(Storage.Open("f", ICacheStorage::eOpenRead) == nullptr);
}

TEST(CacheStorageTest, ACrashAfterAWriteKeepsEverythingLaterAway)
{
    CMemoryCacheStorage Memory;
    CFaultInjectingCacheStorage Storage(Memory);
    std::unique_ptr<ICacheFile> pFile = Storage.Open("f", ICacheStorage::eCreateExclusive);
    Storage.CrashAfterWrite(2);
    pFile->Write("one", 3);
    try
    {
        pFile->Write("two", 3);
        FAIL();
    }
    catch (const CSimulatedCrash& Crash)
    {
        EXPECT_EQ(2u, Crash.uWriteNumber);
    }
    EXPECT_TRUE(Storage.HasCrashed());
    // Clean-up code of the stopped writer still "succeeds", but reaches nothing.
    EXPECT_EQ(5u, pFile->Write("three", 5));
    EXPECT_TRUE(pFile->Seek(0, ICacheFile::eFromStart));
    EXPECT_TRUE(pFile->SetEndOfFile());
    EXPECT_EQ("onetwo", Memory.GetFileBytes("f"));
}

TAVON_CHILD_PROCESS(CacheWriterThatStops)
{
    // args: file path; the process ends right after its second write.
    CFaultInjectingCacheStorage Storage(ICacheStorage::System());
    Storage.CrashAfterWrite(2, CFaultInjectingCacheStorage::eEndProcess, 42);
    std::unique_ptr<ICacheFile> pFile = Storage.Open(vecArgs.at(0), ICacheStorage::eCreateExclusive);
    pFile->Write("one", 3);
    pFile->Write("two", 3);
    pFile->Write("three", 5);
    return 0;
}

TEST(CacheStorageTest, AWriterProcessCanStopRightAfterAWrite)
{
    testsupport::CTempFolder Folder;
    EXPECT_EQ(42, testsupport::RunChild("CacheWriterThatStops", {Folder / "f"}));
    EXPECT_EQ("onetwo", testsupport::ReadFileBytes(Folder / "f"));
}

} // namespace
