/*
 * Checks how a process gets its client registry from a blob file in the folder that
 * "TavonInstallPath" names: creation, sharing between calls, and what happens when the file is
 * damaged, unopenable or held. Cases that need a fresh process start a child, which runs OpenIn
 * and hands its result back as an exit code. The parent prepares the folder first and then
 * inspects what the child left: the blob file, the copies set aside next to it and, for damaged
 * files, the log. SetAsideFiles and ReadRootDir do that inspection without opening the client
 * registry in the parent.
 */
#include "MorvaneProto/Client/Src/ClientRegistry.h"

#include "Common/Registry/BlobRegistry.h"
#include "Common/Registry/RegistryExceptions.h"

#include "Support/BlobImageBytes.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using registry::RegistryHandle;
using testsupport::CTempFolder;

namespace {

// Each process opens the client registry once, in the folder "TavonInstallPath" names: every
// case that opens it runs in a child of its own.
enum EChildResult
{
    // The values double as exit codes of the children. OpenClientRegistryWhileHeld adds 10 to a
    // wrong first result and 20 to a wrong second one, so 10 means the first open succeeded
    // although the file was held, and 22 means it was still in use after the release.
    eOpened = 0,
    eInUse = 2,
    eOtherRegistryError = 3,
    eOtherError = 4,
    eUnexpected = 5
};

// Turns the outcome of one open into an exit code, because an exception cannot cross the process
// boundary. The in-use handler stands before the general registry one, so a held file is told
// apart from other registry failures.
int OpenIn(const std::string& sFolder, std::string* psError = nullptr)
{
    // Has to be set before GetClientRegistry, which takes its folder from this variable when it
    // opens the file.
    SetEnvironmentVariableA("TavonInstallPath", sFolder.c_str());
    try
    {
        RegistryHandle rcpRegistry = GetClientRegistry();
        // What start-up does first: the "Client" key and the cache root in it.
        rcpRegistry->CreateKey("Client", false);
        // This value is the mark the parent looks for: ReadRootDir finds "C:\Games" in the file
        // only if the child's open and its write both went through.
        rcpRegistry->SetStringValue("Client", "RootDir", "C:\\Games");
        return eOpened;
    }
    catch (const registry::CInUseException&)
    {
        return eInUse;
    }
    catch (const registry::CException& e)
    {
        if (psError)
            *psError = e.what();
        return eOtherRegistryError;
    }
    catch (const std::exception&)
    {
        return eOtherError;
    }
}

TAVON_CHILD_PROCESS(OpenClientRegistryOnce)
{
    return OpenIn(vecArgs.at(0));
}

// Fails while the parent holds the file, tells it so, and succeeds once the parent let go.
TAVON_CHILD_PROCESS(OpenClientRegistryWhileHeld)
{
    // The first attempt runs before the events are opened, so the parent's wait for hFailed covers
    // the whole time the registry spends waiting for the held file.
    const int nFirst = OpenIn(vecArgs.at(0));
    HANDLE hFailed = OpenEventA(EVENT_MODIFY_STATE, FALSE, vecArgs.at(1).c_str());
    HANDLE hReleased = OpenEventA(SYNCHRONIZE, FALSE, vecArgs.at(2).c_str());
    if (hFailed == nullptr || hReleased == nullptr)
        return eUnexpected;
    // Signalled before the result is judged, so a wrong first result does not leave the parent
    // waiting out its 30 seconds.
    SetEvent(hFailed);
    if (nFirst != eInUse)
        return 10 + nFirst;
    if (WaitForSingleObject(hReleased, 30000) != WAIT_OBJECT_0)
        return eUnexpected;
    const int nSecond = OpenIn(vecArgs.at(0));
    if (nSecond != eOpened)
        return 20 + nSecond;
    // The second open must show the holder's data. An empty registry put in place of the held file
    // would open as well, but would not contain "Kept".
    std::string sKept;
    GetClientRegistry()->GetStringValue("Client", "Kept", sKept);
    return sKept == "by the holder" ? eOpened : eUnexpected;
}

using blobimage::Blob;
using blobimage::EmptyKey;
using blobimage::One;
using blobimage::Two;

// The seed is fixed, so the same count gives the same bytes on every run and a failure can be
// repeated.
std::string RandomBytes(size_t uCount)
{
    std::mt19937 generator(5);
    std::string sBytes;
    for (size_t i = 0; i < uCount; ++i)
        sBytes += static_cast<char>(generator() & 0xFF);
    return sBytes;
}

// Lists the copies of a damaged file by their name pattern, as bare file names without the folder.
// With no match FindFirstFileA returns INVALID_HANDLE_VALUE, which must not reach FindClose, hence
// the early return of an empty list.
std::vector<std::string> SetAsideFiles(const CTempFolder& folder)
{
    std::vector<std::string> vecNames;
    WIN32_FIND_DATAA data;
    HANDLE hFind = FindFirstFileA((folder / "ClientRegistry.blob.damaged-*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
        return vecNames;
    do
        vecNames.push_back(data.cFileName);
    while (FindNextFileA(hFind, &data));
    FindClose(hFind);
    return vecNames;
}

// Opens the file through a registry object of its own. Going through GetClientRegistry would tie
// the test process to this one folder.
std::string ReadRootDir(const std::string& sPath)
{
    registry::CBlobRegistry registry(sPath, true, 1000);
    std::string sRootDir;
    registry.GetStringValue("Client", "RootDir", sRootDir);
    return sRootDir;
}

} // namespace

TEST(ClientRegistryTest, KeyPathsBuildOnTheirBase)
{
    // Each pair holds the built path first and the expected one second. 4294967295 is the largest
    // 32-bit id and would come out as -1 if it were formatted as signed.
    const std::pair<std::string, std::string> cases[] = {
        {GetUsersKeyName("Client"), "Client\\_Users"},
        {GetUserKeyName("Client", "bob"), "Client\\_Users\\bob"},
        {GetUserAppsKeyName("Client", "bob"), "Client\\_Users\\bob\\_Apps"},
        {GetAppsKeyName("Client"), "Client\\_Apps"},
        {GetUserAppKeyName("Client", "bob", 7), "Client\\_Users\\bob\\_Apps\\7"},
        {GetAppKeyName("Client", 0), "Client\\_Apps\\0"},
        {GetAppKeyName("Client", 4294967295u), "Client\\_Apps\\4294967295"},
        // A user's key as the base: the user's own application keys.
        {GetAppKeyName(GetUserKeyName("Client", "bob"), 7), GetUserAppKeyName("Client", "bob", 7)},
        // Nothing is checked: an empty part stays empty.
        {GetUserKeyName("Client", ""), "Client\\_Users\\"},
        {GetUsersKeyName(""), "\\_Users"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, c.first);
}

TEST(ClientRegistryTest, WithoutAFileAnEmptyTreeIsCreated)
{
    CTempFolder folder;
    CTempFolder reference;
    {
        // The braces destroy this registry before its file is read as the reference for an empty
        // tree.
        registry::CBlobRegistry empty(reference / "Empty.blob", false, 1000);
    }
    SetEnvironmentVariableA("TavonInstallPath", folder.Path().c_str());
    // Opened in the test process itself and not in a child, so this case needs a process in which
    // the client registry has not been opened yet.
    RegistryHandle rcpRegistry = GetClientRegistry();
    EXPECT_EQ(testsupport::ReadFileBytes(reference / "Empty.blob"),
              testsupport::ReadFileBytes(folder / "ClientRegistry.blob"));
    EXPECT_FALSE(rcpRegistry->KeyExists("Client"));
    EXPECT_TRUE(SetAsideFiles(folder).empty());
}

TEST(ClientRegistryTest, CallsShareTheOneRegistry)
{
    CTempFolder folder;
    SetEnvironmentVariableA("TavonInstallPath", folder.Path().c_str());
    // Every thread writes its own slot and the vector is not resized while they run, so no lock is
    // needed. The slots are read after the joins.
    std::vector<registry::IRegistry*> vecSeen(6, nullptr);
    std::vector<std::thread> vecThreads;
    for (size_t i = 0; i < vecSeen.size(); ++i)
        vecThreads.emplace_back([&vecSeen, i] { vecSeen[i] = GetClientRegistry().get(); });
    for (std::thread& thread : vecThreads)
        thread.join();
    // The temporary handles of the threads are gone by now. One reference of the process plus
    // these two gives the 3 expected below; a reference leaked by a racing first call would raise
    // it.
    RegistryHandle rcpFirst = GetClientRegistry();
    RegistryHandle rcpSecond = GetClientRegistry();
    EXPECT_EQ(rcpFirst.get(), rcpSecond.get());
    for (registry::IRegistry* pSeen : vecSeen)
        EXPECT_EQ(rcpFirst.get(), pSeen);
    // One object, held by the process and by our two references.
    EXPECT_EQ(3u, rcpFirst.GetRefCount());

    rcpFirst->CreateKey("Client", false);
    rcpSecond->SetStringValue("Client", "RootDir", "D:\\Cache");
    std::string sRootDir;
    GetClientRegistry()->GetStringValue("Client", "RootDir", sRootDir);
    EXPECT_EQ("D:\\Cache", sRootDir);
}

TEST(ClientRegistryTest, ADamagedFileIsSetAsideKeptAndReplaced)
{
    // The value "v" has an entry under Two but none under One. The outer levels are well formed,
    // so the damage shows only when the check goes down to the single value.
    const std::string sBadValue = Blob({{One, Blob({})}, {Two, Blob({{"v", Blob({{Two, "x"}})}})}});
    const struct
    {
        const char* szCase;
        std::string sBytes;
    } cases[] = {
        {"random bytes", RandomBytes(300)},
        {"a blob without TopKey", Blob({{"Other", EmptyKey}})},
        {"a value without its type", Blob({{"TopKey", sBadValue}})},
    };
    for (const auto& c : cases)
    {
        CTempFolder folder;
        const std::string sPath = folder / "ClientRegistry.blob";
        ASSERT_TRUE(testsupport::WriteFileBytes(sPath, c.sBytes));
        const std::string sLog = folder / "activity.log";
        ASSERT_TRUE(testsupport::WriteFileBytes(folder / "TavonApp.cfg",
                                                "ActivityLogEnable=enable\nActivityLogFile='" + sLog +
                                                    "'\nActivityLogFlushMode=flush\nActivityLogGroupRegistry=enable\n"
                                                    "ActivityLogContextRegistryRepair=enable\n"));
        // Set before the child starts, because the registry is opened, and the repair logged, in
        // that process.
        SetEnvironmentVariableA("DOVREL_CONFIG_FILE", (folder / "TavonApp.cfg").c_str());

        EXPECT_EQ(eOpened, testsupport::RunChild("OpenClientRegistryOnce", {folder.Path()})) << c.szCase;

        const std::vector<std::string> vecSetAside = SetAsideFiles(folder);
        // ASSERT rather than EXPECT, since the lines below index the first name.
        ASSERT_EQ(1u, vecSetAside.size()) << c.szCase;
        EXPECT_EQ(c.sBytes, testsupport::ReadFileBytes(folder / vecSetAside[0])) << c.szCase;
        EXPECT_EQ("C:\\Games", ReadRootDir(sPath)) << c.szCase;
        const std::string sLogText = testsupport::ReadFileBytes(sLog);
        EXPECT_NE(std::string::npos, sLogText.find(sPath + " failed its checks (")) << c.szCase << "\n" << sLogText;
        EXPECT_NE(std::string::npos,
                  sLogText.find("); kept as " + (folder / vecSetAside[0]) + " and replaced by an empty registry"))
            << c.szCase << "\n" << sLogText;
    }
    // A null value deletes the variable, so later cases in this process do not pick up the
    // configuration of the last folder.
    SetEnvironmentVariableA("DOVREL_CONFIG_FILE", nullptr);
}

// Another client process reads the file the moment it is found damaged: a read holds the file
// for that moment without the semaphore, so the setting aside waits it out rather than fail the
// start. The reader here reads in a tight loop, holding the file most of the time.
TEST(ClientRegistryTest, ADamagedFileIsSetAsideWhileAnotherProcessReadsIt)
{
    CTempFolder folder;
    const std::string sPath = folder / "ClientRegistry.blob";
    // This first child creates a sound file, which the reader is then opened on before the rounds
    // damage it.
    EXPECT_EQ(eOpened, testsupport::RunChild("OpenClientRegistryOnce", {folder.Path()}));
    registry::CBlobRegistry reader(sPath, true, 5000);
    const std::string sDamaged = RandomBytes(300);
    const int cnRounds = 8;
    for (int nRound = 0; nRound < cnRounds; ++nRound)
    {
        ASSERT_TRUE(testsupport::WriteFileBytes(sPath, sDamaged)) << nRound;
        std::atomic<bool> bStop(false);
        std::atomic<unsigned> uReads(0);
        std::thread readerThread([&] {
            while (!bStop)
            {
                try
                {
                    // The answer does not matter, only that the file gets read. Failures are
                    // expected here, since the file is damaged or being replaced under the reader.
                    reader.KeyExists("Client");
                }
                catch (const registry::CException&)
                {
                }
                ++uReads;
            }
        });
        const int nResult = testsupport::RunChild("OpenClientRegistryOnce", {folder.Path()});
        bStop = true;
        // Joined before the checks, because the thread works on locals of this round and
        // destroying a joinable std::thread ends the program.
        readerThread.join();
        EXPECT_EQ(eOpened, nResult) << nRound;
        EXPECT_GT(uReads.load(), 0u) << nRound;
        // Copies pile up over the rounds: 1 after round 0, 8 after round 7. A copy that overwrote
        // an earlier one would make the count fall short.
        EXPECT_EQ(static_cast<size_t>(nRound + 1), SetAsideFiles(folder).size()) << nRound;
        EXPECT_EQ("C:\\Games", ReadRootDir(sPath)) << nRound;
    }
    for (const std::string& sName : SetAsideFiles(folder))
        EXPECT_EQ(sDamaged, testsupport::ReadFileBytes(folder / sName)) << sName;
}

// Not being able to open or read the file says nothing about what it holds.
TEST(ClientRegistryTest, AFileThatCannotBeOpenedIsAnErrorAndStaysWhereItIs)
{
    {
        // A folder where the file should be.
        CTempFolder folder;
        ASSERT_TRUE(CreateDirectoryA((folder / "ClientRegistry.blob").c_str(), nullptr));
        ASSERT_TRUE(testsupport::WriteFileBytes(folder / "ClientRegistry.blob\\inside.txt", "mine"));
        // Must not be eInUse or eOpened: the name is taken by something that is no file, and it
        // has to stay there with its contents.
        EXPECT_EQ(eOtherRegistryError, testsupport::RunChild("OpenClientRegistryOnce", {folder.Path()}));
        EXPECT_EQ("mine", testsupport::ReadFileBytes(folder / "ClientRegistry.blob\\inside.txt"));
        EXPECT_TRUE(SetAsideFiles(folder).empty());
    }
    {
        // A good file that something outside the registry's scheme keeps open.
        CTempFolder folder;
        const std::string sPath = folder / "ClientRegistry.blob";
        EXPECT_EQ(eOpened, testsupport::RunChild("OpenClientRegistryOnce", {folder.Path()}));
        const std::string sBefore = testsupport::ReadFileBytes(sPath);
        // Share mode 0 makes other opens of the file fail until the handle is closed, although the
        // contents are sound.
        HANDLE hFile = CreateFileA(sPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, hFile);
        EXPECT_EQ(eOtherRegistryError, testsupport::RunChild("OpenClientRegistryOnce", {folder.Path()}));
        CloseHandle(hFile);
        EXPECT_EQ(sBefore, testsupport::ReadFileBytes(sPath));
        EXPECT_TRUE(SetAsideFiles(folder).empty());
        EXPECT_EQ("C:\\Games", ReadRootDir(sPath));
    }
}

// Held either by a registry with a key open (file and semaphore), or only through the semaphore,
// as a registry holds it while it replaces the file on writing it back.
TEST(ClientRegistryTest, AFileHeldPastTheWaitFailsTheCallAndSurvives)
{
    for (const bool bSemaphoreOnly : {true, false})
    {
        CTempFolder folder;
        const std::string sPath = folder / "ClientRegistry.blob";
        const std::string sFailed = testsupport::UniqueName("ClientRegistryFailed");
        const std::string sReleased = testsupport::UniqueName("ClientRegistryReleased");
        // Manual-reset events, so a signal stays set even if the other side starts waiting later.
        // They are created before the child starts because the child only opens them by name.
        HANDLE hFailed = CreateEventA(nullptr, TRUE, FALSE, sFailed.c_str());
        HANDLE hReleased = CreateEventA(nullptr, TRUE, FALSE, sReleased.c_str());
        ASSERT_TRUE(hFailed && hReleased);

        registry::CBlobRegistry holder(sPath, false, 1000);
        holder.CreateKey("Client", false);
        holder.SetStringValue("Client", "Kept", "by the holder");
        const std::string sBefore = testsupport::ReadFileBytes(sPath);
        HANDLE hSemaphore = nullptr;
        registry::KeyHandle rcpHeld;
        if (bSemaphoreOnly)
        {
            // Opened after the holder was constructed, since OpenSemaphoreA finds an existing
            // semaphore and does not create one.
            hSemaphore = OpenSemaphoreA(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE,
                                        registry::CBlobRegistry::SemaphoreName(sPath).c_str());
            ASSERT_NE(nullptr, hSemaphore);
            // A wait of 0 must succeed at once, which shows that the idle holder does not keep the
            // semaphore itself.
            ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hSemaphore, 0));
        }
        else
        {
            // A held key keeps the file loaded and every other process out.
            rcpHeld = holder.OpenKey("Client");
        }

        testsupport::CChild child("OpenClientRegistryWhileHeld", {folder.Path(), sFailed, sReleased});
        ASSERT_TRUE(child.Started());
        // The hold may end only after the child has reported its failed attempt. Releasing earlier
        // could let that attempt succeed.
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hFailed, 30000));
        if (hSemaphore)
        {
            // Closing the handle alone would not give the count back, and the child's second
            // attempt would stay locked out.
            ReleaseSemaphore(hSemaphore, 1, nullptr);
            CloseHandle(hSemaphore);
        }
        // Assigning an empty handle drops the held key and with it the file. In the semaphore case
        // the handle is empty already.
        rcpHeld = registry::KeyHandle();
        EXPECT_EQ(sBefore, testsupport::ReadFileBytes(sPath)) << bSemaphoreOnly;
        EXPECT_TRUE(SetAsideFiles(folder).empty()) << bSemaphoreOnly;

        // The child's next call opens the file as the holder left it.
        SetEvent(hReleased);
        EXPECT_EQ(static_cast<int>(eOpened), child.Wait(30000)) << bSemaphoreOnly;
        CloseHandle(hFailed);
        CloseHandle(hReleased);
        EXPECT_TRUE(SetAsideFiles(folder).empty()) << bSemaphoreOnly;
        EXPECT_EQ("C:\\Games", ReadRootDir(sPath)) << bSemaphoreOnly;
    }
}
