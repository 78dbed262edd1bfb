#include "Common/Misc/MultiFieldBlob.h"
#include "Common/Registry/BlobRegistry.h"
#include "Common/Registry/RegistryExceptions.h"

#include "Support/BlobImageBytes.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace registry;

namespace {

using blobimage::Blob;
using blobimage::EmptyKey;
using blobimage::Key;
using blobimage::One;
using blobimage::Two;
using blobimage::U32;

std::string File(const std::string& sTopKey)
{
    return Blob({{"TopKey", sTopKey}});
}

std::string ErrorText(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const CException& e)
    {
        return e.what();
    }
    return "(no registry error)";
}

// Whether the file's semaphore is free now (it is taken and given back to find out).
bool SemaphoreIsFree(const std::string& sPath)
{
    HANDLE h = OpenSemaphoreA(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, CBlobRegistry::SemaphoreName(sPath).c_str());
    if (h == nullptr)
        return true;
    const bool bFree = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    if (bFree)
        ReleaseSemaphore(h, 1, nullptr);
    CloseHandle(h);
    return bFree;
}

class BlobRegistryTest : public ::testing::Test
{
protected:
    testsupport::CTempFolder m_Folder;
    std::string m_sPath = m_Folder / "Registry.blob";
};

TEST_F(BlobRegistryTest, NewAndEmptyFilesBecomeAnEmptyTree)
{
    {
        CBlobRegistry registry(m_sPath, false, 1000);
    }
    EXPECT_EQ(File(EmptyKey), testsupport::ReadFileBytes(m_sPath));

    ASSERT_TRUE(testsupport::WriteFileBytes(m_sPath, ""));
    {
        CBlobRegistry registry(m_sPath, true, 1000);
        EXPECT_FALSE(registry.KeyExists("Client"));
    }
    EXPECT_EQ(File(EmptyKey), testsupport::ReadFileBytes(m_sPath));
}

TEST_F(BlobRegistryTest, MissingFileWithMustExistFails)
{
    EXPECT_EQ("Cannot open blob archive file " + m_sPath, ErrorText([&] { CBlobRegistry(m_sPath, true, 1000); }));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(m_sPath.c_str()));
    EXPECT_TRUE(SemaphoreIsFree(m_sPath));
}

TEST_F(BlobRegistryTest, ValuesAreWrittenInTheFileLayout)
{
    {
        CBlobRegistry registry(m_sPath, false, 1000);
        registry.CreateKey("Client", false);
        registry.SetStringValue("Client", "s", "abc");
        registry.SetUnsignedNumberValue("Client", "n", 258);
        const uint8_t bytes[] = {0x00, 0xFF, 0x10};
        registry.SetBinaryValue("Client", "b", bytes, 3);
    }
    const std::string sValues = Blob({{"b", Blob({{One, U32(2)}, {Two, std::string("\x00\xFF\x10", 3)}})},
                                      {"n", Blob({{One, U32(1)}, {Two, std::string("\x02\x01\x00\x00", 4)}})},
                                      {"s", Blob({{One, U32(0)}, {Two, std::string("abc\0", 4)}})}});
    const std::string sBytes = testsupport::ReadFileBytes(m_sPath);
    // Values appear in the order they were added; compare each value blob and the tree shape.
    common::CMultiFieldBlob root(common::CMultiFieldBlob::eCopyImmediately,
                                 reinterpret_cast<const uint8_t*>(sBytes.data()), static_cast<uint32_t>(sBytes.size()), 0, 0,
                                 nullptr);
    common::CMultiFieldBlob top(&root, "TopKey", 0, nullptr);
    common::CMultiFieldBlob subKeys(&top, 1u, 0, nullptr);
    common::CMultiFieldBlob client(&subKeys, "Client", 0, nullptr);
    common::CMultiFieldBlob values(&client, 2u, 0, nullptr);
    for (const char* szName : {"s", "n", "b"})
    {
        uint32_t uSize = 0;
        const uint8_t* p = values.GetFieldData(1, reinterpret_cast<const uint8_t*>(szName), &uSize);
        ASSERT_NE(nullptr, p) << szName;
        const std::string sExpected = std::string(szName) == "s"   ? Blob({{One, U32(0)}, {Two, std::string("abc\0", 4)}})
                                      : std::string(szName) == "n" ? Blob({{One, U32(1)}, {Two, std::string("\x02\x01\x00\x00", 4)}})
                                                                   : Blob({{One, U32(2)}, {Two, std::string("\x00\xFF\x10", 3)}});
        EXPECT_EQ(sExpected, std::string(reinterpret_cast<const char*>(p), uSize)) << szName;
    }

    // A file written by hand reads back the same.
    ASSERT_TRUE(testsupport::WriteFileBytes(m_sPath, File(Key(Blob({{"Client", Key(Blob({}), sValues)}}), Blob({})))));
    CBlobRegistry registry(m_sPath, true, 1000);
    std::string s;
    uint32_t u32 = 0;
    registry.GetStringValue("Client", "s", s);
    registry.GetUnsignedNumberValue("Client", "n", &u32);
    EXPECT_EQ("abc", s);
    EXPECT_EQ(258u, u32);
}

// The image of a tree that grows a key at a time grows with room to spare, which is the
// tree's own and never the file's: the file holds the tree's bytes and nothing after them, at
// every size on the way, whether written by a slot or by the last handle let go.
TEST_F(BlobRegistryTest, ATreeGrownKeyByKeyIsWrittenWithoutItsRoomToGrow)
{
    std::vector<std::pair<std::string, std::string>> vecKeys;
    {
        CBlobRegistry registry(m_sPath, false, 1000);
        KeyHandle rcpApps = registry.CreateKey("Apps", false);
        for (int i = 0; i < 300; ++i)
        {
            rcpApps->CreateSubKey("k" + std::to_string(i), false);
            vecKeys.push_back({"k" + std::to_string(i), EmptyKey});
        }
    }
    EXPECT_EQ(File(Key(Blob({{"Apps", Key(Blob(vecKeys), Blob({}))}}), Blob({}))), testsupport::ReadFileBytes(m_sPath));

    {
        CBlobRegistry registry(m_sPath, true, 1000);
        for (int i = 300; i < 310; ++i)
        {
            registry.CreateKey("Apps\\k" + std::to_string(i), false);
            vecKeys.push_back({"k" + std::to_string(i), EmptyKey});
            registry.SetUnsignedNumberValue("Apps", "n", static_cast<uint32_t>(i));
        }
    }
    const std::string sValues = Blob({{"n", Blob({{One, U32(1)}, {Two, U32(309)}})}});
    EXPECT_EQ(File(Key(Blob({{"Apps", Key(Blob(vecKeys), sValues)}}), Blob({}))), testsupport::ReadFileBytes(m_sPath));
}

TEST_F(BlobRegistryTest, SemaphoreIsNamedFromTheFullPathInLowerCase)
{
    EXPECT_EQ("blobregistrymutex_c:/dir/file.blob", CBlobRegistry::SemaphoreName("C:\\Dir\\File.blob"));

    CBlobRegistry registry(m_sPath, false, 1000);
    EXPECT_TRUE(SemaphoreIsFree(m_sPath));
    {
        KeyHandle rcpKey = registry.CreateKey("Client", false);
        // The real named semaphore is taken while a handle holds the file.
        HANDLE h = OpenSemaphoreA(SYNCHRONIZE, FALSE, CBlobRegistry::SemaphoreName(m_sPath).c_str());
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(h, 0));
        CloseHandle(h);
    }
    EXPECT_TRUE(SemaphoreIsFree(m_sPath));
}

TEST_F(BlobRegistryTest, APathOverItsLengthIsReportedAndNamedWhole)
{
    const std::string sPath = "C:\\" + std::string(120, 'D') + "\\" + std::string(130, 'F') + ".blob";
    testsupport::CExpectAssertions expect;
    EXPECT_EQ("blobregistrymutex_c:/" + std::string(120, 'd') + "/" + std::string(130, 'f') + ".blob",
              CBlobRegistry::SemaphoreName(sPath));
    ASSERT_GE(expect.Count(), 1u);
    EXPECT_EQ("dwRet <= (260-18)", expect.Records()[0].sExpression);
}

TEST_F(BlobRegistryTest, AHeldFileKeepsOthersOutAndAnUntakenSemaphoreIsNeverReleased)
{
    CBlobRegistry holder(m_sPath, false, 1000);
    // Another letter case names the same file and the same semaphore.
    std::string sOtherCase = m_sPath;
    for (char& c : sOtherCase)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    CBlobRegistry second(sOtherCase, true, 1000);
    CBlobRegistry third(m_sPath, true, 50);
    {
        KeyHandle rcpKey = holder.CreateKey("Client", false);
        rcpKey->SetStringValue("v", "held");
        const std::string sInUse = "The registry is in use by another process, timeout expired";
        EXPECT_EQ(sInUse, ErrorText([&] { second.KeyExists("Client"); }));
        // Had the failed wait released the semaphore, this one would take it and then fail
        // on the file instead.
        EXPECT_EQ(sInUse, ErrorText([&] { third.KeyExists("Client"); }));
        EXPECT_EQ(sInUse, ErrorText([&] { third.KeyExists("Client"); }));
    }
    std::string s;
    second.GetStringValue("Client", "v", s);
    EXPECT_EQ("held", s);
    EXPECT_TRUE(SemaphoreIsFree(m_sPath));
}

TEST_F(BlobRegistryTest, DamagedFilesAreRefusedWithTheirErrorAndLeftAlone)
{
    const std::string sBadValue = Key(Blob({}), Blob({{"v", Blob({{Two, "x"}})}}));
    const std::string sBadNumber = Key(Blob({}), Blob({{"v", Blob({{One, U32(1)}, {Two, "xy"}})}}));
    const std::string sBadString = Key(Blob({}), Blob({{"v", Blob({{One, U32(0)}, {Two, "xy"}})}}));
    const std::string sBadType = Key(Blob({}), Blob({{"v", Blob({{One, U32(7)}, {Two, "xy"}})}}));
    const struct
    {
        const char* szCase;
        std::string sBytes;
        std::string sText;
    } cases[] = {
        {"not a blob", "garbage bytes here", "CMultiFieldBlob(pSerialized): Invalid BinaryFormatCode"},
        {"sizes disagree", File(EmptyKey).substr(0, 20),
         "CMultiFieldBlob(pSerialized): Bad BlobHeader doesn't match ExpectedSizeOfSerializedImage"},
        {"no TopKey", Blob({{"Other", EmptyKey}}), "CMultiFieldBlob(pParent,FieldName): Field does not exist"},
        {"no values field", File(Blob({{One, Blob({})}})), "CMultiFieldBlob(pParent,FieldName): Field does not exist"},
        {"value without type", File(sBadValue), "Failed to query key v for value info"},
        {"number of 2 bytes", File(sBadNumber), "Failed to query key v for value info"},
        {"string without zero", File(sBadString), "Failed to query key v for value info"},
        {"unknown type", File(sBadType), "Failed to query key v for value info"},
        {"sub-key not a blob", File(Key(Blob({{"A", "zz"}}), Blob({}))),
         "Failed to open key TopKey\\A\nDetails: CMultiFieldBlob(pSerialized): Invalid ExpectedSizeOfSerializedImage"},
        {"sub-key without values", File(Key(Blob({{"A", Blob({{One, Blob({})}})}}), Blob({}))),
         "Failed to open key TopKey\\A\nDetails: CMultiFieldBlob(pParent,FieldName): Field does not exist"},
        {"empty sub-key name", File(Key(Blob({{"", EmptyKey}}), Blob({}))),
         "Failed to open key TopKey\\\nDetails: invalid key name in registry file"},
        // "A\B" would otherwise open the sub-key B of the key A.
        {"separator in a sub-key name", File(Key(Blob({{"A", Key(Blob({{"B", EmptyKey}}), Blob({}))}, {"A\\B", EmptyKey}}), Blob({}))),
         "Failed to open key TopKey\\A\\B\nDetails: invalid key name in registry file"},
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE(testsupport::WriteFileBytes(m_sPath, c.sBytes));
        try
        {
            CBlobRegistry registry(m_sPath, true, 1000);
            ADD_FAILURE() << c.szCase << ": accepted";
        }
        catch (const CDamagedFileException& e)
        {
            EXPECT_EQ(c.sText, e.what()) << c.szCase;
        }
        EXPECT_EQ(c.sBytes, testsupport::ReadFileBytes(m_sPath)) << c.szCase;
        EXPECT_TRUE(SemaphoreIsFree(m_sPath)) << c.szCase;
    }
}

// A file the opening's quick pass does not read (a key or list of sub-keys stored packed,
// which a key unpacks where it reads it) is checked key by key, and opens as before.
TEST_F(BlobRegistryTest, AFileInAFormTheQuickCheckDoesNotReadIsCheckedKeyByKey)
{
    const std::string sLong(300, 'q');
    const std::string sValues = Blob({{"v", Blob({{One, U32(0)}, {Two, sLong + std::string(1, '\0')}})}});
    auto Packed = [](const std::string& sPlain) {
        common::CMultiFieldBlob blob(common::CMultiFieldBlob::eCopyImmediately, reinterpret_cast<const uint8_t*>(sPlain.data()),
                                     static_cast<uint32_t>(sPlain.size()), 0, 0, nullptr);
        blob.SetAutoPreprocessZLib(9);
        uint32_t uSize = 0;
        const uint8_t* p = blob.GetSerializedVersion(&uSize);
        return std::string(reinterpret_cast<const char*>(p), uSize);
    };
    const struct
    {
        const char* szCase;
        std::string sTopKey;
    } cases[] = {
        {"a sub-key packed", Key(Blob({{"A", Packed(Key(Blob({}), sValues))}}), Blob({}))},
        {"a list of sub-keys packed", Key(Packed(Blob({{"A", Key(Blob({}), sValues)}})), Blob({}))},
    };
    for (const auto& c : cases)
    {
        ASSERT_NE(std::string::npos, c.sTopKey.find("\x01" "C")) << c.szCase << ": nothing packed";
        const std::string sFile = File(c.sTopKey);
        ASSERT_TRUE(testsupport::WriteFileBytes(m_sPath, sFile));
        std::string sValue;
        try
        {
            CBlobRegistry registry(m_sPath, true, 1000);
            registry.GetStringValue("A", "v", sValue);
        }
        catch (const CException& e)
        {
            ADD_FAILURE() << c.szCase << ": " << e.what();
        }
        EXPECT_EQ(sLong, sValue) << c.szCase;
        EXPECT_EQ(sFile, testsupport::ReadFileBytes(m_sPath)) << c.szCase;
    }
}

// File operations that fail on request.
class CFailingFileSystem : public CBlobRegistry::IFileSystem
{
public:
    bool m_bFailSize = false;
    bool m_bFailWriteHalfway = false;
    bool m_bFailReplace = false;
    // Key locks made before they run out for good; negative: never.
    int m_nKeyLocksLeft = -1;
    // What reached the disk through the registry.
    int m_nWrites = 0;
    int m_nFlushes = 0;
    int m_nReplaces = 0;

    bool GetSize(HANDLE hFile, uint64_t* pu64Size) override
    {
        if (m_bFailSize)
            return false;
        return IFileSystem::GetSize(hFile, pu64Size);
    }
    bool Write(HANDLE hFile, const uint8_t* pu8Data, uint32_t uBytes) override
    {
        ++m_nWrites;
        if (!m_bFailWriteHalfway)
            return IFileSystem::Write(hFile, pu8Data, uBytes);
        IFileSystem::Write(hFile, pu8Data, uBytes / 2);
        return false;
    }
    bool Flush(HANDLE hFile) override
    {
        ++m_nFlushes;
        return IFileSystem::Flush(hFile);
    }
    bool Replace(const std::string& sFrom, const std::string& sTo) override
    {
        ++m_nReplaces;
        if (m_bFailReplace)
        {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        return IFileSystem::Replace(sFrom, sTo);
    }
    HANDLE CreateKeyLock() override
    {
        if (m_nKeyLocksLeft == 0)
        {
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return nullptr;
        }
        if (m_nKeyLocksLeft > 0)
            --m_nKeyLocksLeft;
        return IFileSystem::CreateKeyLock();
    }
};

// Every key object takes a lock from the system; when the system has none left to give, the
// file is as healthy as before and must not be taken for damaged (its owner would set it aside
// and start empty). The opening needs the top key's lock; a sound file's check makes no other
// key object, so the locks of A and B are first asked for when a slot reaches them.
TEST_F(BlobRegistryTest, KeyLocksThatCannotBeMadeAreNoDamage)
{
    const std::string sFile = File(Key(Blob({{"A", Key(Blob({{"B", EmptyKey}}), Blob({}))}}), Blob({})));
    ASSERT_TRUE(testsupport::WriteFileBytes(m_sPath, sFile));
    auto NoLockIsNoDamage = [&](int nLocksLeft, const std::function<void(CFailingFileSystem&)>& use) {
        CFailingFileSystem fileSystem;
        fileSystem.m_nKeyLocksLeft = nLocksLeft;
        try
        {
            use(fileSystem);
            ADD_FAILURE() << nLocksLeft << ": A\\B reached without a key lock";
        }
        catch (const CDamagedFileException& e)
        {
            ADD_FAILURE() << nLocksLeft << ": taken for damage: " << e.what();
        }
        catch (const CBlobException& e)
        {
            EXPECT_NE(std::string::npos, std::string(e.what()).find("Could not create key mutex")) << e.what();
        }
        EXPECT_EQ(sFile, testsupport::ReadFileBytes(m_sPath)) << nLocksLeft;
        EXPECT_TRUE(SemaphoreIsFree(m_sPath)) << nLocksLeft;
    };
    // No lock for the top key: the opening fails.
    NoLockIsNoDamage(0, [&](CFailingFileSystem& fileSystem) { CBlobRegistry registry(m_sPath, true, 1000, &fileSystem); });
    // The top key's lock alone, or A's as well: the opening succeeds, the slot that reaches B fails.
    for (int nLocksLeft : {1, 2})
    {
        NoLockIsNoDamage(nLocksLeft, [&](CFailingFileSystem& fileSystem) {
            std::unique_ptr<CBlobRegistry> pRegistry;
            try
            {
                pRegistry.reset(new CBlobRegistry(m_sPath, true, 1000, &fileSystem));
            }
            catch (const CException& e)
            {
                ADD_FAILURE() << nLocksLeft << ": the opening asked for a lock below the top key: " << e.what();
                throw;
            }
            pRegistry->OpenKey("A\\B");
        });
    }
    CFailingFileSystem fileSystem;
    CBlobRegistry registry(m_sPath, true, 1000, &fileSystem);
    EXPECT_TRUE(registry.KeyExists("A\\B"));
}

TEST_F(BlobRegistryTest, AFailedSizeReadIsAnErrorAndWritesNothing)
{
    {
        CBlobRegistry registry(m_sPath, false, 1000);
        registry.CreateKey("Client", false);
    }
    const std::string sBefore = testsupport::ReadFileBytes(m_sPath);
    CFailingFileSystem fileSystem;
    fileSystem.m_bFailSize = true;
    EXPECT_EQ("Error reading blob archive file " + m_sPath,
              ErrorText([&] { CBlobRegistry registry(m_sPath, true, 1000, &fileSystem); }));
    // A file that could not be read is not known to be damaged.
    try
    {
        CBlobRegistry registry(m_sPath, true, 1000, &fileSystem);
    }
    catch (const CDamagedFileException&)
    {
        ADD_FAILURE() << "a failed read taken for damage";
    }
    catch (const CBlobException&)
    {
    }
    EXPECT_EQ(sBefore, testsupport::ReadFileBytes(m_sPath));
    EXPECT_TRUE(SemaphoreIsFree(m_sPath));

    fileSystem.m_bFailSize = false;
    CBlobRegistry registry(m_sPath, true, 1000, &fileSystem);
    fileSystem.m_bFailSize = true;
    EXPECT_EQ("Error reading blob archive file " + m_sPath, ErrorText([&] { registry.KeyExists("Client"); }));
    EXPECT_EQ(sBefore, testsupport::ReadFileBytes(m_sPath));
    fileSystem.m_bFailSize = false;
    EXPECT_TRUE(registry.KeyExists("Client"));
}

// A write-back that fails (the new file cannot be written, or cannot be moved over the old one)
// leaves the previous file whole and tells the caller; the change stays in memory, but not the
// file or the semaphore: other registries go on at once. The next slot writes the kept change,
// and so does the destructor, as a last try.
TEST_F(BlobRegistryTest, AFailedWriteBackKeepsThePreviousFileAndItsChangeAndLetsOthersIn)
{
    {
        CBlobRegistry registry(m_sPath, false, 1000);
        registry.CreateKey("Client", false);
        registry.SetStringValue("Client", "v", "old");
    }
    const std::string sBefore = testsupport::ReadFileBytes(m_sPath);

    CFailingFileSystem fileSystem;
    const struct
    {
        const char* szCase;
        bool* pbFault;
        std::string sText;
    } cases[] = {
        {"the new file written half", &fileSystem.m_bFailWriteHalfway, "Unable to flush the data to disk"},
        {"the move refused", &fileSystem.m_bFailReplace,
         "Unable to save the registry: the file " + m_sPath +
             " cannot be replaced (error 5); the change is kept and saved with the next one"},
    };
    for (const auto& c : cases)
    {
        for (const bool bNextSlot : {true, false})
        {
            ASSERT_TRUE(testsupport::WriteFileBytes(m_sPath, sBefore));
            {
                CBlobRegistry registry(m_sPath, true, 1000, &fileSystem);
                *c.pbFault = true;
                EXPECT_EQ(c.sText, ErrorText([&] { registry.SetStringValue("Client", "v", "new"); })) << c.szCase;
                *c.pbFault = false;
                EXPECT_EQ(sBefore, testsupport::ReadFileBytes(m_sPath)) << c.szCase;
                EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((m_sPath + ".new").c_str())) << c.szCase;
                // Nothing held meanwhile: another registry reads the file as it is.
                EXPECT_TRUE(SemaphoreIsFree(m_sPath)) << c.szCase;
                std::string s;
                CBlobRegistry(m_sPath, true, 50).GetStringValue("Client", "v", s);
                EXPECT_EQ("old", s) << c.szCase;
                if (bNextSlot)
                {
                    // The registry's own read sees its change, and writes it.
                    registry.GetStringValue("Client", "v", s);
                    EXPECT_EQ("new", s) << c.szCase;
                    EXPECT_NE(sBefore, testsupport::ReadFileBytes(m_sPath)) << c.szCase;
                    EXPECT_EQ("", registry.SaveKeptAndTellUnsaved()) << c.szCase;
                }
                // Otherwise the destructor's last try writes it.
            }
            std::string s;
            CBlobRegistry(m_sPath, true, 1000).GetStringValue("Client", "v", s);
            EXPECT_EQ("new", s) << c.szCase << (bNextSlot ? ", by the next slot" : ", at the end");
            EXPECT_TRUE(SemaphoreIsFree(m_sPath)) << c.szCase;
        }
    }
}

// The file's last write time, or 0.
uint64_t WriteTime(const std::string& sPath)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(sPath.c_str(), GetFileExInfoStandard, &data))
        return 0;
    return (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
}

// A file with a little of everything: keys on a path, values of each type.
std::string SampleFile()
{
    const std::string sAppValues = Blob({{"b", Blob({{One, U32(2)}, {Two, std::string("\x00\xFF\x10", 3)}})},
                                         {"n", Blob({{One, U32(1)}, {Two, U32(7)}})},
                                         {"s", Blob({{One, U32(0)}, {Two, std::string("abc\0", 4)}})}});
    const std::string sApps = Blob({{"7", Key(Blob({}), sAppValues)}, {"8", EmptyKey}});
    return File(Key(Blob({{"Client", Key(Blob({{"Apps", Key(sApps, Blob({}))}}), Blob({}))}}), Blob({})));
}

// The sample file written afresh, with an old write time so that a rewrite shows even on a
// coarse clock; false where either failed.
bool WriteOldSampleFile(const std::string& sPath)
{
    if (!testsupport::WriteFileBytes(sPath, SampleFile()))
        return false;
    HANDLE h = CreateFileA(sPath.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const FILETIME old = {0x12345678u, 0x01C00000u};
    const bool bSet = SetFileTime(h, nullptr, nullptr, &old) != FALSE;
    CloseHandle(h);
    return bSet;
}

// Reading, or a change that fails or finds nothing to do, leaves the file as it was found: no
// write, no flush, no new file beside it, not even the same bytes again. Every read of a
// launch's start and of the main window's refresh is such a slot.
// A writer in another process holds the semaphore from its load to the moment its new file is
// moved over the old one, and holds the file itself all that while but for that last moment. A
// read needs only the file: it reads the one whole file there is, however long the writer takes,
// while a change still waits for the writer and is refused past its wait, writing nothing.
TEST_F(BlobRegistryTest, AReadWhileAWriterHoldsOnlyTheSemaphoreReadsTheWholeFileAtOnce)
{
    {
        CBlobRegistry writer(m_sPath, false, 1000);
        KeyHandle rcpKey = writer.CreateKey("Client", false);
        rcpKey->SetStringValue("s", "saved");
        rcpKey->SetUnsignedNumberValue("n", 7);
        const uint8_t abBytes[3] = {1, 2, 3};
        rcpKey->SetBinaryValue("b", abBytes, 3);
    }
    const std::string sFile = testsupport::ReadFileBytes(m_sPath);
    CBlobRegistry registry(m_sPath, true, 300);
    HANDLE hSemaphore =
        OpenSemaphoreA(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, CBlobRegistry::SemaphoreName(m_sPath).c_str());
    ASSERT_NE(nullptr, hSemaphore);
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hSemaphore, 0));
    const struct
    {
        const char* szCase;
        std::function<void()> read;
    } reads[] = {
        {"GetStringValue",
         [&] {
             std::string s;
             registry.GetStringValue("Client", "s", s);
             EXPECT_EQ("saved", s);
         }},
        {"GetUnsignedNumberValue",
         [&] {
             uint32_t u32 = 0;
             registry.GetUnsignedNumberValue("Client", "n", &u32);
             EXPECT_EQ(7u, u32);
         }},
        {"GetBinaryValue",
         [&] {
             uint8_t ab[8] = {};
             uint32_t uRead = 0;
             registry.GetBinaryValue("Client", "b", ab, sizeof(ab), &uRead);
             EXPECT_EQ(3u, uRead);
             EXPECT_EQ(3, ab[2]);
         }},
        {"ValueExists", [&] { EXPECT_TRUE(registry.ValueExists("Client", "s")); }},
        {"KeyExists", [&] { EXPECT_FALSE(registry.KeyExists("Client\\None")); }},
        {"a read of a value the file does not hold",
         [&] {
             std::string s;
             registry.GetStringValue("Client", "none", s);
         }},
    };
    for (const auto& r : reads)
    {
        // The file's own answer, never the semaphore's wait given up.
        const bool bMissing = std::string(r.szCase).find("not hold") != std::string::npos;
        EXPECT_EQ(bMissing ? "Value \"Client\\none\" does not exist" : "(no registry error)", ErrorText(r.read))
            << r.szCase;
    }
    const std::string sInUse = "The registry is in use by another process, timeout expired";
    EXPECT_EQ(sInUse, ErrorText([&] { registry.SetStringValue("Client", "s", "changed"); }));
    EXPECT_EQ(sInUse, ErrorText([&] { registry.OpenKey("Client"); }));
    EXPECT_EQ(sFile, testsupport::ReadFileBytes(m_sPath));
    ReleaseSemaphore(hSemaphore, 1, nullptr);
    CloseHandle(hSemaphore);
    EXPECT_TRUE(SemaphoreIsFree(m_sPath));
    registry.SetStringValue("Client", "s", "changed");
    std::string s;
    registry.GetStringValue("Client", "s", s);
    EXPECT_EQ("changed", s);
}

// Another program empties the file between two uses: a read finds no key and no value, and
// writes nothing, not even the empty tree it read (only the opening makes a new file's tree).
TEST_F(BlobRegistryTest, AReadOfAFileEmptiedMeanwhileWritesNothing)
{
    ASSERT_TRUE(testsupport::WriteFileBytes(m_sPath, SampleFile()));
    CBlobRegistry registry(m_sPath, true, 1000);
    ASSERT_TRUE(testsupport::WriteFileBytes(m_sPath, ""));
    const struct
    {
        const char* szCase;
        std::function<void()> read;
    } reads[] = {
        {"KeyExists", [&] { EXPECT_FALSE(registry.KeyExists("Client")); }},
        {"ValueExists", [&] { EXPECT_FALSE(registry.ValueExists("", "n")); }},
        {"GetStringValue",
         [&] {
             std::string s;
             EXPECT_NE("(no registry error)", ErrorText([&] { registry.GetStringValue("Client", "s", s); }));
         }},
    };
    for (const auto& r : reads)
    {
        r.read();
        EXPECT_EQ("", testsupport::ReadFileBytes(m_sPath)) << r.szCase;
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((m_sPath + ".new").c_str())) << r.szCase;
        EXPECT_TRUE(SemaphoreIsFree(m_sPath)) << r.szCase;
    }
}

TEST_F(BlobRegistryTest, ASlotThatChangesNothingLeavesTheFileUntouched)
{
    const std::string sFile = SampleFile();
    ASSERT_TRUE(WriteOldSampleFile(m_sPath));
    const uint64_t u64Time = WriteTime(m_sPath);
    CFailingFileSystem fileSystem;
    std::unique_ptr<CBlobRegistry> pRegistry;
    const std::string sApp = "Client\\Apps\\7";
    const struct
    {
        const char* szCase;
        std::function<void(CBlobRegistry&)> slot;
        bool bOpening;
    } cases[] = {
        {"opening, which checks every key and value", nullptr, true},
        {"KeyExists", [&](CBlobRegistry& r) { EXPECT_TRUE(r.KeyExists(sApp)); }, false},
        {"ValueExists", [&](CBlobRegistry& r) { EXPECT_TRUE(r.ValueExists(sApp, "n")); }, false},
        {"ValueExists on a missing key", [&](CBlobRegistry& r) { EXPECT_FALSE(r.ValueExists("Client\\None", "n")); }, false},
        {"GetStringValue",
         [&](CBlobRegistry& r) {
             std::string s;
             r.GetStringValue(sApp, "s", s);
             EXPECT_EQ("abc", s);
         }, false},
        {"GetUnsignedNumberValue",
         [&](CBlobRegistry& r) {
             uint32_t u32 = 0;
             r.GetUnsignedNumberValue(sApp, "n", &u32);
             EXPECT_EQ(7u, u32);
         }, false},
        {"GetBinaryValue",
         [&](CBlobRegistry& r) {
             uint8_t bytes[8] = {};
             uint32_t uRead = 0;
             r.GetBinaryValue(sApp, "b", bytes, sizeof(bytes), &uRead);
             EXPECT_EQ(3u, uRead);
         }, false},
        {"a read that fails",
         [&](CBlobRegistry& r) {
             std::string s;
             EXPECT_NE("(no registry error)", ErrorText([&] { r.GetStringValue(sApp, "none", s); }));
         }, false},
        {"CreateKey of a key that exists",
         [&](CBlobRegistry& r) { EXPECT_EQ("7", r.CreateKey(sApp, false)->GetName()); }, false},
        {"DeleteKeyNoThrow of a missing key", [&](CBlobRegistry& r) { r.DeleteKeyNoThrow("Client\\None"); }, false},
        {"DeleteValueNoThrow of a missing value", [&](CBlobRegistry& r) { r.DeleteValueNoThrow(sApp, "none"); }, false},
        {"a key handle read directly and walked",
         [&](CBlobRegistry& r) {
             KeyHandle rcpApps = r.OpenKey("Client\\Apps");
             EXPECT_TRUE(rcpApps->SubKeyExists("8"));
             KeyHandle rcpApp = rcpApps->OpenSubKey("7");
             std::string s;
             rcpApp->GetStringValue("s", s);
             int nValues = 0;
             for (CValueIterator it = rcpApp->ValuesBegin(), end = rcpApp->ValuesEnd(); it != end; ++it)
                 ++nValues;
             EXPECT_EQ(3, nValues);
         }, false},
    };
    for (const auto& c : cases)
    {
        fileSystem.m_nWrites = fileSystem.m_nFlushes = fileSystem.m_nReplaces = 0;
        if (c.bOpening)
            pRegistry.reset(new CBlobRegistry(m_sPath, true, 1000, &fileSystem));
        else
            c.slot(*pRegistry);
        EXPECT_EQ(0, fileSystem.m_nWrites) << c.szCase;
        EXPECT_EQ(0, fileSystem.m_nFlushes) << c.szCase;
        EXPECT_EQ(0, fileSystem.m_nReplaces) << c.szCase;
        EXPECT_EQ(sFile, testsupport::ReadFileBytes(m_sPath)) << c.szCase;
        EXPECT_EQ(u64Time, WriteTime(m_sPath)) << c.szCase;
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((m_sPath + ".new").c_str())) << c.szCase;
        EXPECT_TRUE(SemaphoreIsFree(m_sPath)) << c.szCase;
    }
}

// Every kind of change reaches the file, through the new file and its flush, by the slot or
// the last handle that made it: a second registry reads it back.
TEST_F(BlobRegistryTest, EveryKindOfChangeIsWrittenAndReadBack)
{
    const std::string sApp = "Client\\Apps\\7";
    auto Number = [&](CBlobRegistry& r, const std::string& sKey, const char* szName) {
        uint32_t u32 = 0;
        r.GetUnsignedNumberValue(sKey, szName, &u32);
        return u32;
    };
    auto String = [&](CBlobRegistry& r, const std::string& sKey, const char* szName) {
        std::string s;
        r.GetStringValue(sKey, szName, s);
        return s;
    };
    const struct
    {
        const char* szCase;
        std::string sFile;
        std::function<void(CBlobRegistry&)> change;
        std::function<void(CBlobRegistry&)> check;
    } cases[] = {
        {"a number set to another of the same size", SampleFile(),
         [&](CBlobRegistry& r) { r.SetUnsignedNumberValue(sApp, "n", 8); },
         [&](CBlobRegistry& r) { EXPECT_EQ(8u, Number(r, sApp, "n")); }},
        {"a string set", SampleFile(), [&](CBlobRegistry& r) { r.SetStringValue(sApp, "s", "abd"); },
         [&](CBlobRegistry& r) { EXPECT_EQ("abd", String(r, sApp, "s")); }},
        {"a binary value added", SampleFile(),
         [&](CBlobRegistry& r) {
             const uint8_t bytes[] = {1, 2};
             r.SetBinaryValue(sApp, "c", bytes, 2);
         },
         [&](CBlobRegistry& r) { EXPECT_TRUE(r.ValueExists(sApp, "c")); }},
        {"a value set through a key handle", SampleFile(),
         [&](CBlobRegistry& r) { r.OpenKey(sApp)->SetUnsignedNumberValue("n", 9); },
         [&](CBlobRegistry& r) { EXPECT_EQ(9u, Number(r, sApp, "n")); }},
        {"a value set through a sub-key of a held handle", SampleFile(),
         [&](CBlobRegistry& r) {
             KeyHandle rcpClient = r.OpenKey("Client");
             rcpClient->OpenSubKey("Apps\\8")->SetStringValue("s", "x");
             EXPECT_TRUE(r.KeyExists("Client"));
         },
         [&](CBlobRegistry& r) { EXPECT_EQ("x", String(r, "Client\\Apps\\8", "s")); }},
        {"a value deleted", SampleFile(), [&](CBlobRegistry& r) { r.DeleteValue(sApp, "s"); },
         [&](CBlobRegistry& r) { EXPECT_FALSE(r.ValueExists(sApp, "s")); }},
        {"a value deleted through a key handle", SampleFile(),
         [&](CBlobRegistry& r) { r.OpenKey(sApp)->DeleteValueNoThrow("b"); },
         [&](CBlobRegistry& r) { EXPECT_FALSE(r.ValueExists(sApp, "b")); }},
        {"a key added", SampleFile(), [&](CBlobRegistry& r) { r.CreateKey("Client\\Users\\u", false); },
         [&](CBlobRegistry& r) { EXPECT_TRUE(r.KeyExists("Client\\Users\\u")); }},
        {"a key added through a key handle", SampleFile(),
         [&](CBlobRegistry& r) { r.OpenKey("Client\\Apps")->CreateSubKey("9", true); },
         [&](CBlobRegistry& r) { EXPECT_TRUE(r.KeyExists("Client\\Apps\\9")); }},
        {"a key deleted", SampleFile(), [&](CBlobRegistry& r) { r.DeleteKey("Client\\Apps\\8"); },
         [&](CBlobRegistry& r) { EXPECT_FALSE(r.KeyExists("Client\\Apps\\8")); }},
        {"a key tree deleted", SampleFile(), [&](CBlobRegistry& r) { r.DeleteKeyTree("Client\\Apps"); },
         [&](CBlobRegistry& r) { EXPECT_FALSE(r.KeyExists("Client\\Apps")); }},
        {"a key deleted through a key handle", SampleFile(),
         [&](CBlobRegistry& r) { r.OpenKey("Client")->DeleteSubKeyTreeNoThrow("Apps\\7"); },
         [&](CBlobRegistry& r) {
             EXPECT_FALSE(r.KeyExists(sApp));
             EXPECT_TRUE(r.KeyExists("Client\\Apps\\8"));
         }},
        // The opening check's own mend: an empty file becomes the empty tree.
        {"an empty file mended at opening", "", [&](CBlobRegistry&) {},
         [&](CBlobRegistry&) { EXPECT_EQ(File(EmptyKey), testsupport::ReadFileBytes(m_sPath)); }},
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE(testsupport::WriteFileBytes(m_sPath, c.sFile)) << c.szCase;
        CFailingFileSystem fileSystem;
        {
            CBlobRegistry registry(m_sPath, true, 1000, &fileSystem);
            c.change(registry);
            EXPECT_TRUE(SemaphoreIsFree(m_sPath)) << c.szCase;
        }
        EXPECT_LE(1, fileSystem.m_nWrites) << c.szCase;
        EXPECT_LE(1, fileSystem.m_nFlushes) << c.szCase;
        EXPECT_LE(1, fileSystem.m_nReplaces) << c.szCase;
        EXPECT_NE(c.sFile, testsupport::ReadFileBytes(m_sPath)) << c.szCase;
        CBlobRegistry reader(m_sPath, true, 1000);
        SCOPED_TRACE(c.szCase);
        c.check(reader);
    }
}

// A value set to what it holds already changes nothing: the file is not written, not even with
// the same bytes (a start that sets the recent user to the user it holds writes nothing). A
// value set to other bytes, or to the same bytes as another type, is a change.
TEST_F(BlobRegistryTest, AValueSetToWhatItHoldsIsNoChange)
{
    const std::string sApp = "Client\\Apps\\7";
    const uint8_t abSame[] = {0x00, 0xFF, 0x10};
    const uint8_t abOther[] = {0x00, 0xFF, 0x11};
    const uint8_t abText[] = {'a', 'b', 'c', 0};
    const struct
    {
        const char* szCase;
        std::function<void(CBlobRegistry&)> set;
        bool bChange;
    } cases[] = {
        {"a string", [&](CBlobRegistry& r) { r.SetStringValue(sApp, "s", "abc"); }, false},
        {"a number", [&](CBlobRegistry& r) { r.SetUnsignedNumberValue(sApp, "n", 7); }, false},
        {"binary bytes", [&](CBlobRegistry& r) { r.SetBinaryValue(sApp, "b", abSame, 3); }, false},
        {"a string through a key handle", [&](CBlobRegistry& r) { r.OpenKey(sApp)->SetStringValue("s", "abc"); }, false},
        {"each value again through one handle",
         [&](CBlobRegistry& r) {
             KeyHandle rcpApp = r.OpenKey(sApp);
             rcpApp->SetUnsignedNumberValue("n", 7);
             rcpApp->SetBinaryValue("b", abSame, 3);
             rcpApp->SetStringValue("s", "abc");
         }, false},
        {"another string", [&](CBlobRegistry& r) { r.SetStringValue(sApp, "s", "abd"); }, true},
        {"a string cut short", [&](CBlobRegistry& r) { r.SetStringValue(sApp, "s", "ab"); }, true},
        {"another number", [&](CBlobRegistry& r) { r.SetUnsignedNumberValue(sApp, "n", 8); }, true},
        {"other bytes", [&](CBlobRegistry& r) { r.SetBinaryValue(sApp, "b", abOther, 3); }, true},
        {"a string's bytes as binary", [&](CBlobRegistry& r) { r.SetBinaryValue(sApp, "s", abText, 4); }, true},
        {"a new value", [&](CBlobRegistry& r) { r.SetStringValue(sApp, "t", "abc"); }, true},
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE(WriteOldSampleFile(m_sPath)) << c.szCase;
        const uint64_t u64Time = WriteTime(m_sPath);
        CFailingFileSystem fileSystem;
        {
            CBlobRegistry registry(m_sPath, true, 1000, &fileSystem);
            c.set(registry);
        }
        EXPECT_EQ(c.bChange ? 1 : 0, fileSystem.m_nReplaces) << c.szCase;
        EXPECT_EQ(c.bChange, SampleFile() != testsupport::ReadFileBytes(m_sPath)) << c.szCase;
        EXPECT_EQ(c.bChange, u64Time != WriteTime(m_sPath)) << c.szCase;
    }
}

TEST_F(BlobRegistryTest, ThreadsChangingDifferentKeysThroughHandlesKeepTheImageWhole)
{
    CBlobRegistry registry(m_sPath, false, 5000);
    KeyHandle rcpTop = registry.OpenKey("");
    const int nThreads = 4, nRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t)
        threads.emplace_back([&, t] {
            KeyHandle rcpKey = rcpTop->CreateSubKey("Thread" + std::to_string(t), false);
            for (int i = 0; i < nRounds; ++i)
            {
                rcpKey->SetUnsignedNumberValue("Count", static_cast<uint32_t>(i + 1));
                rcpKey->SetStringValue("Text" + std::to_string(i % 7), std::string(static_cast<size_t>(i % 50 + 1), 'x'));
                KeyHandle rcpSub = rcpKey->CreateSubKey("Sub" + std::to_string(i % 5), false);
                rcpSub->SetUnsignedNumberValue("n", static_cast<uint32_t>(i));
            }
        });
    for (auto& thread : threads)
        thread.join();
    rcpTop = KeyHandle();

    CBlobRegistry reread(m_sPath, true, 1000);
    for (int t = 0; t < nThreads; ++t)
    {
        uint32_t u32 = 0;
        reread.GetUnsignedNumberValue("Thread" + std::to_string(t), "Count", &u32);
        EXPECT_EQ(static_cast<uint32_t>(nRounds), u32);
    }
}

// Tells when a wait for a key starts, and counts the waits that ended by their answer. A wait
// may be held back: the wait begun as number m_nHeldBack (0 is the first) starts waiting for
// its key only once another wait has been handed its key, so that when both wait for one key
// the other one gets it first, whatever order the system would choose.
class CWatchedKeyWaits : public CBlobRegistry::IFileSystem
{
public:
    CWatchedKeyWaits()
        : m_hWaitsBegun(CreateSemaphoreA(nullptr, 0, 1000, nullptr)), m_hHandedOver(CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
    }
    ~CWatchedKeyWaits() override
    {
        CloseHandle(m_hWaitsBegun);
        CloseHandle(m_hHandedOver);
    }
    DWORD WaitForKeyLock(HANDLE hLock, uint32_t u32Ms) override
    {
        const int nIndex = m_nBegun++;
        ReleaseSemaphore(m_hWaitsBegun, 1, nullptr);
        if (nIndex == m_nHeldBack)
            WaitForSingleObject(m_hHandedOver, 60000);
        const DWORD dwWait = IFileSystem::WaitForKeyLock(hLock, u32Ms);
        if (dwWait == WAIT_OBJECT_0)
        {
            ++m_nHandedOver;
            SetEvent(m_hHandedOver);
        }
        else
        {
            ++m_nGivenUp;
        }
        return dwWait;
    }

    // Counts the waits begun.
    const HANDLE m_hWaitsBegun;
    const HANDLE m_hHandedOver;
    std::atomic<int> m_nBegun{0};
    int m_nHeldBack = -1;
    std::atomic<int> m_nHandedOver{0};
    std::atomic<int> m_nGivenUp{0};
};

// Waits (bounded) until one more wait for a key has begun.
::testing::AssertionResult AWaitBegins(CWatchedKeyWaits& fileSystem)
{
    if (WaitForSingleObject(fileSystem.m_hWaitsBegun, 60000) == WAIT_OBJECT_0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no wait for a key began within a minute";
}

// What the holder of a key does through its handle, as text: its values, its sub-keys (each
// opened through the walk) with their values, then a change of "v" read back.
std::string ReadAndChangeThrough(const KeyHandle& rcpKey)
{
    std::string sText;
    try
    {
        for (CValueIterator it = rcpKey->ValuesBegin(); it != rcpKey->ValuesEnd(); ++it)
        {
            std::string sValue;
            it.ToString(sValue);
            sText += it.GetValueName() + "=" + sValue + " ";
        }
        sText += "|";
        for (CSubKeyIterator it = rcpKey->SubKeysBegin(); it != rcpKey->SubKeysEnd(); ++it)
        {
            KeyHandle rcpSub = it.OpenSubKey();
            sText += " " + it.GetSubKeyName() + "{";
            for (CValueIterator itValue = rcpSub->ValuesBegin(); itValue != rcpSub->ValuesEnd(); ++itValue)
                sText += itValue.GetValueName();
            sText += "}";
        }
        rcpKey->SetStringValue("v", "new");
        std::string s;
        rcpKey->GetStringValue("v", s);
        sText += " | v=" + s;
    }
    catch (const std::exception& e)
    {
        sText += std::string(" error: ") + e.what();
    }
    return sText;
}

// Thread A holds a key and reads, walks and changes it through its handle while thread B runs
// a slot that wants that key. B's wait must leave the image to A: A's reads end while B still
// waits, and B gets the key as soon as A lets go of it, and sees what A wrote; what both wrote
// reaches the file. A slot on a key below the held one does not wait at all.
TEST_F(BlobRegistryTest, AHeldKeyIsUsedOnWhileAnotherThreadWaitsForItAndHandedOverAfter)
{
    const std::string sWalkK = "n=Number: 0x00000001 v=String: old | S1{x} S2{} | v=new";
    const struct
    {
        const char* szCase;
        const char* szHeld;
        bool bWaits;
        // B's slot; its outcome as text.
        std::function<std::string(CBlobRegistry&)> slot;
        std::string sSlotResult;
        std::string sWalk;
        // The file afterwards, through a second registry.
        std::function<void(CBlobRegistry&)> check;
    } cases[] = {
        {"a read of the held key", "P\\K", true,
         [](CBlobRegistry& r) {
             std::string s;
             r.GetStringValue("P\\K", "v", s);
             return s;
         },
         "new", sWalkK, [](CBlobRegistry&) {}},
        {"a change of the held key", "P\\K", true,
         [](CBlobRegistry& r) {
             r.SetStringValue("P\\K", "w", "from B");
             return std::string("set");
         },
         "set", sWalkK,
         [](CBlobRegistry& r) {
             std::string sV, sW;
             EXPECT_EQ("(no registry error)", ErrorText([&] {
                 r.GetStringValue("P\\K", "v", sV);
                 r.GetStringValue("P\\K", "w", sW);
             }));
             EXPECT_EQ("new", sV);
             EXPECT_EQ("from B", sW);
         }},
        {"a handle opened on the held key", "P\\K", true,
         [](CBlobRegistry& r) {
             KeyHandle rcpKey = r.OpenKey("P\\K");
             std::string s;
             rcpKey->GetStringValue("v", s);
             return s;
         },
         "new", sWalkK, [](CBlobRegistry&) {}},
        {"the top key's handle opening the held key", "P\\K", true,
         [](CBlobRegistry& r) {
             std::string s;
             r.OpenKey("")->OpenSubKey("P\\K")->GetStringValue("v", s);
             return s;
         },
         "new", sWalkK, [](CBlobRegistry&) {}},
        {"a delete of the held key", "P\\K\\S1", true,
         [](CBlobRegistry& r) {
             r.DeleteKey("P\\K\\S1");
             return std::string("deleted");
         },
         "deleted", "x=String: s1 | | v=new", [](CBlobRegistry& r) { EXPECT_FALSE(r.KeyExists("P\\K\\S1")); }},
        {"a tree delete above the held key", "P\\K", true,
         [](CBlobRegistry& r) {
             r.DeleteKeyTree("P");
             return std::string("deleted");
         },
         "deleted", sWalkK, [](CBlobRegistry& r) { EXPECT_FALSE(r.KeyExists("P")); }},
        {"a read below the held key", "P\\K", false,
         [](CBlobRegistry& r) {
             std::string s;
             r.GetStringValue("P\\K\\S1", "x", s);
             return s + (r.KeyExists("P\\K\\S2") ? " S2" : "");
         },
         "s1 S2", sWalkK, [](CBlobRegistry&) {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szCase);
        DeleteFileA(m_sPath.c_str());
        CWatchedKeyWaits fileSystem;
        std::unique_ptr<CBlobRegistry> pRegistry(new CBlobRegistry(m_sPath, false, 5000, &fileSystem));
        pRegistry->CreateKey("P\\K\\S1", false)->SetStringValue("x", "s1");
        pRegistry->CreateKey("P\\K\\S2", false);
        pRegistry->SetStringValue("P\\K", "v", "old");
        pRegistry->SetUnsignedNumberValue("P\\K", "n", 1);

        KeyHandle rcpHeld = pRegistry->OpenKey(c.szHeld);
        HANDLE hSlotDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(nullptr, hSlotDone);
        std::string sSlotResult, sSlotError;
        std::thread slot([&] {
            try
            {
                sSlotResult = c.slot(*pRegistry);
            }
            catch (const std::exception& e)
            {
                sSlotError = e.what();
            }
            SetEvent(hSlotDone);
        });
        std::string sWalk;
        if (c.bWaits)
        {
            // Bounded waits only: the slot's own wait ends after 5 s at most.
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(fileSystem.m_hWaitsBegun, 60000));
            sWalk = ReadAndChangeThrough(rcpHeld);
            // Nothing of A's waited for the end of B's wait: B still waits.
            EXPECT_EQ(0, fileSystem.m_nHandedOver.load() + fileSystem.m_nGivenUp.load());
            EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(hSlotDone, 0));
        }
        else
        {
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hSlotDone, 60000));
            sWalk = ReadAndChangeThrough(rcpHeld);
        }
        rcpHeld = KeyHandle();
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hSlotDone, 60000));
        slot.join();
        CloseHandle(hSlotDone);
        EXPECT_EQ("", sSlotError);
        EXPECT_EQ(c.sSlotResult, sSlotResult);
        EXPECT_EQ(c.sWalk, sWalk);
        EXPECT_EQ(c.bWaits ? 1 : 0, fileSystem.m_nHandedOver.load());
        EXPECT_EQ(0, fileSystem.m_nGivenUp.load());
        pRegistry.reset();
        CBlobRegistry reader(m_sPath, true, 1000);
        // What A wrote reached the file, unless B deleted the key after.
        if (reader.KeyExists(c.szHeld))
        {
            std::string sV;
            EXPECT_EQ("(no registry error)", ErrorText([&] { reader.GetStringValue(c.szHeld, "v", sV); }));
            EXPECT_EQ("new", sV);
        }
        c.check(reader);
    }
}

// Two threads wait for one held key, one to read it and one to delete it. Whichever gets it
// first, the reader reads what the holder wrote: either the delete comes after the read, or it
// finds the reader waiting for the very key object it would destroy and is refused. Both start
// orders, each with the key handed to either waiter first.
TEST_F(BlobRegistryTest, AKeyTwoThreadsWaitForGoesToEachInTurnOrItsDeleteIsRefused)
{
    const char* const szRefused = "Failed to delete key P\\K\nDetails: Unable to open sub key already in use";
    const struct
    {
        bool bReaderFirst;
        bool bReaderGetsItFirst;
        bool bDeleted;
    } cases[] = {
        {true, true, true},
        {true, false, false},
        {false, true, true},
        {false, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.bReaderFirst ? "reader" : "deleter") + " waits first, " +
                     (c.bReaderGetsItFirst ? "reader" : "deleter") + " gets the key first");
        DeleteFileA(m_sPath.c_str());
        CWatchedKeyWaits fileSystem;
        // The waits begin in the start order; the one that must not get the key first is held back.
        fileSystem.m_nHeldBack = (c.bReaderFirst == c.bReaderGetsItFirst) ? 1 : 0;
        std::unique_ptr<CBlobRegistry> pRegistry(new CBlobRegistry(m_sPath, false, 5000, &fileSystem));
        pRegistry->CreateKey("P\\K", false);
        pRegistry->SetStringValue("P\\K", "v", "old");
        KeyHandle rcpHeld = pRegistry->OpenKey("P\\K");

        std::string sRead, sReadError, sDeleteError;
        auto read = [&] {
            try
            {
                pRegistry->GetStringValue("P\\K", "v", sRead);
            }
            catch (const std::exception& e)
            {
                sReadError = e.what();
            }
        };
        auto erase = [&] {
            try
            {
                pRegistry->DeleteKey("P\\K");
            }
            catch (const std::exception& e)
            {
                sDeleteError = e.what();
            }
        };
        // The second starts only once the first waits. Bounded: each slot's own wait ends
        // after 5 s at most.
        std::thread first(c.bReaderFirst ? std::function<void()>(read) : std::function<void()>(erase));
        EXPECT_TRUE(AWaitBegins(fileSystem));
        std::thread second(c.bReaderFirst ? std::function<void()>(erase) : std::function<void()>(read));
        EXPECT_TRUE(AWaitBegins(fileSystem));
        rcpHeld->SetStringValue("v", "new");
        EXPECT_EQ(0, fileSystem.m_nHandedOver.load() + fileSystem.m_nGivenUp.load());
        rcpHeld = KeyHandle();
        first.join();
        second.join();
        EXPECT_EQ("", sReadError);
        EXPECT_EQ("new", sRead);
        EXPECT_EQ(0, fileSystem.m_nGivenUp.load());
        if (c.bDeleted)
        {
            EXPECT_EQ("", sDeleteError);
            EXPECT_FALSE(pRegistry->KeyExists("P\\K"));
        }
        else
        {
            EXPECT_EQ(szRefused, sDeleteError);
            std::string s;
            EXPECT_EQ("(no registry error)", ErrorText([&] { pRegistry->GetStringValue("P\\K", "v", s); }));
            EXPECT_EQ("new", s);
        }
    }
}

// What the file holds of the tree P (secret), P\J (x), P\K (v), P\K\S: "whole", "gone", or
// what is left of it.
std::string TreeInFile(const std::string& sPath)
{
    CBlobRegistry reader(sPath, true, 1000);
    if (!reader.KeyExists("P"))
        return "gone";
    std::string sText;
    for (const char* szKey : {"P", "P\\J", "P\\K", "P\\K\\S"})
        sText += reader.KeyExists(szKey) ? std::string(szKey) + " " : std::string();
    std::string sSecret, sX, sV;
    const std::string sError = ErrorText([&] {
        reader.GetStringValue("P", "secret", sSecret);
        reader.GetStringValue("P\\J", "x", sX);
        reader.GetStringValue("P\\K", "v", sV);
    });
    if (sText == "P P\\J P\\K P\\K\\S " && sError == "(no registry error)" && sSecret == "s" && sX == "j" && sV == "k")
        return "whole";
    return sText + sError;
}

// A holder keeps P\K, a tree delete of P and a reader (of P itself, of the held P\K or of P\J)
// both want keys of the tree, in both start orders and, where both wait for P\K, with either
// handed it first. The delete either deletes the whole tree, after the read, or finds the
// reader waiting for a key it took and refuses: the file then holds the whole tree, never a
// part of it.
TEST_F(BlobRegistryTest, ATreeDeleteDeletesTheWholeTreeOrNothingWhoeverWaitsMeanwhile)
{
    const char* const szRefused = "Failed to delete key TopKey\\P\nDetails: Unable to open sub key already in use";
    const struct
    {
        const char* szCase;
        const char* szRead;
        const char* szValue;
        const char* szExpected;
        bool bReaderFirst;
        // Whether the first to start waits (a reader of a free key reads at once).
        bool bFirstWaits;
        // Which wait (in the order begun) is held back until the other has its key; -1: none.
        int nHeldBack;
        bool bDeleted;
    } cases[] = {
        {"deleter first, reader of P", "P", "secret", "s", false, true, -1, false},
        {"deleter first, reader of P\\J", "P\\J", "x", "j", false, true, -1, false},
        {"deleter first, reader of P\\K, deleter handed P\\K first", "P\\K", "v", "k", false, true, 1, false},
        {"deleter first, reader of P\\K, reader handed P\\K first", "P\\K", "v", "k", false, true, 0, true},
        {"reader of P\\K first, reader handed P\\K first", "P\\K", "v", "k", true, true, 1, true},
        {"reader of P\\K first, deleter handed P\\K first", "P\\K", "v", "k", true, true, 0, false},
        {"reader of P first", "P", "secret", "s", true, false, -1, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szCase);
        DeleteFileA(m_sPath.c_str());
        CWatchedKeyWaits fileSystem;
        fileSystem.m_nHeldBack = c.nHeldBack;
        std::unique_ptr<CBlobRegistry> pRegistry(new CBlobRegistry(m_sPath, false, 5000, &fileSystem));
        pRegistry->CreateKey("P", false)->SetStringValue("secret", "s");
        pRegistry->CreateKey("P\\J", false)->SetStringValue("x", "j");
        pRegistry->CreateKey("P\\K", false)->SetStringValue("v", "k");
        pRegistry->CreateKey("P\\K\\S", false);
        KeyHandle rcpHeld = pRegistry->OpenKey("P\\K");

        std::string sRead, sReadError, sDeleteError;
        auto read = [&] {
            try
            {
                pRegistry->GetStringValue(c.szRead, c.szValue, sRead);
            }
            catch (const std::exception& e)
            {
                sReadError = e.what();
            }
        };
        auto erase = [&] {
            try
            {
                pRegistry->DeleteKeyTree("P");
            }
            catch (const std::exception& e)
            {
                sDeleteError = e.what();
            }
        };
        std::thread first(c.bReaderFirst ? std::function<void()>(read) : std::function<void()>(erase));
        if (c.bFirstWaits)
            EXPECT_TRUE(AWaitBegins(fileSystem));
        else
            first.join();
        std::thread second(c.bReaderFirst ? std::function<void()>(erase) : std::function<void()>(read));
        EXPECT_TRUE(AWaitBegins(fileSystem));
        rcpHeld = KeyHandle();
        if (first.joinable())
            first.join();
        second.join();
        EXPECT_EQ("", sReadError);
        EXPECT_EQ(c.szExpected, sRead);
        EXPECT_EQ(0, fileSystem.m_nGivenUp.load());
        EXPECT_EQ(c.bDeleted ? "" : szRefused, sDeleteError);
        pRegistry.reset();
        EXPECT_EQ(c.bDeleted ? "gone" : "whole", TreeInFile(m_sPath));
    }
}

// The names of a key's sub-keys as a walk of its handle meets them, each opened on the way;
// after each, onStep may change the tree. An error ends the text.
std::string WalkSubKeys(const KeyHandle& rcpKey, const std::function<void(const std::string&)>& onStep)
{
    std::string sText;
    try
    {
        for (CSubKeyIterator it = rcpKey->SubKeysBegin(); it != rcpKey->SubKeysEnd(); ++it)
        {
            KeyHandle rcpSub = it.OpenSubKey();
            sText += it.GetSubKeyName() + " ";
            rcpSub = KeyHandle();
            onStep(it.GetSubKeyName());
        }
    }
    catch (const std::exception& e)
    {
        sText += std::string("error: ") + e.what();
    }
    return sText;
}

// A walk holds P, whose sub-keys K0, K1, K2 other threads delete or add to between two of its
// steps, and its holder deletes what it stands on: each step goes on from the name the walk
// stood on, to the sub-keys as they are then.
TEST_F(BlobRegistryTest, AWalkGoesOnFromWhereItStoodWhateverIsDeletedBetweenTwoSteps)
{
    const struct
    {
        const char* szCase;
        const char* szAt;
        std::function<void(CBlobRegistry&, const KeyHandle&)> change;
        const char* szWalk;
        const char* szLeft;
    } cases[] = {
        {"the key stood on and the next deleted", "K0",
         [](CBlobRegistry& r, const KeyHandle&) {
             r.DeleteKeyTree("P\\K0");
             r.DeleteKeyTree("P\\K1");
         },
         "K0 K2 ", "K2 "},
        {"every key after it deleted", "K0",
         [](CBlobRegistry& r, const KeyHandle&) {
             r.DeleteKeyTree("P\\K1");
             r.DeleteKeyTree("P\\K2");
         },
         "K0 ", "K0 "},
        {"the keys before it deleted and one added after", "K1",
         [](CBlobRegistry& r, const KeyHandle&) {
             r.DeleteKeyTree("P\\K0");
             r.CreateKey("P\\K3", false);
         },
         "K0 K1 K2 K3 ", "K1 K2 K3 "},
        {"one added before it", "K1", [](CBlobRegistry& r, const KeyHandle&) { r.CreateKey("P\\A", false); },
         "K0 K1 K2 ", "A K0 K1 K2 "},
        {"each key deleted by the walk's own handle once met", nullptr,
         [](CBlobRegistry&, const KeyHandle&) {}, "K0 K1 K2 ", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szCase);
        DeleteFileA(m_sPath.c_str());
        CBlobRegistry registry(m_sPath, false, 5000);
        for (const char* szKey : {"P\\K0", "P\\K1", "P\\K2"})
            registry.CreateKey(szKey, false)->SetUnsignedNumberValue("n", 1);
        KeyHandle rcpP = registry.OpenKey("P");
        const std::string sWalk = WalkSubKeys(rcpP, [&](const std::string& sName) {
            if (c.szAt == nullptr)
            {
                rcpP->DeleteSubKeyTree(sName);
            }
            else if (sName == c.szAt)
            {
                // Another thread, as in the client; the walk's thread waits for it.
                std::thread other([&] { c.change(registry, rcpP); });
                other.join();
            }
        });
        EXPECT_EQ(c.szWalk, sWalk);
        EXPECT_EQ(c.szLeft, WalkSubKeys(rcpP, [](const std::string&) {}));
    }
}

// The same while the walk waits for a held sub-key: its OpenSubKey lets go of the image, and
// the siblings before it are deleted meanwhile.
TEST_F(BlobRegistryTest, AWalkGoesOnFromWhereItStoodWhateverIsDeletedWhileItWaits)
{
    CWatchedKeyWaits fileSystem;
    CBlobRegistry registry(m_sPath, false, 5000, &fileSystem);
    for (const char* szKey : {"P\\K0", "P\\K1", "P\\K2"})
        registry.CreateKey(szKey, false)->SetUnsignedNumberValue("n", 1);
    KeyHandle rcpHeld = registry.OpenKey("P\\K2");
    std::string sWalk, sDeleteError;
    std::thread walker([&] {
        KeyHandle rcpP = registry.OpenKey("P");
        sWalk = WalkSubKeys(rcpP, [](const std::string&) {});
    });
    EXPECT_TRUE(AWaitBegins(fileSystem));
    sDeleteError = ErrorText([&] {
        registry.DeleteKeyTree("P\\K0");
        registry.DeleteKeyTree("P\\K1");
    });
    rcpHeld = KeyHandle();
    walker.join();
    EXPECT_EQ("(no registry error)", sDeleteError);
    EXPECT_EQ("K0 K1 K2 ", sWalk);
    EXPECT_EQ(1, fileSystem.m_nHandedOver.load());
}

// A value walk through the key's own handle, which deletes values on the way: every value is
// met once, and a value deleted where the walk stands is missing, not another one.
TEST_F(BlobRegistryTest, AValueWalkGoesOnFromWhereItStoodWhenValuesAreDeleted)
{
    CBlobRegistry registry(m_sPath, false, 5000);
    KeyHandle rcpKey = registry.CreateKey("P", false);
    for (const char* szName : {"a", "b", "c", "d"})
        rcpKey->SetStringValue(szName, std::string("value of ") + szName);
    std::string sWalk;
    for (CValueIterator it = rcpKey->ValuesBegin(); it != rcpKey->ValuesEnd(); ++it)
    {
        const std::string sName = it.GetValueName();
        sWalk += sName + " ";
        if (sName == "b")
        {
            rcpKey->DeleteValue("b");
            rcpKey->DeleteValue("c");
            sWalk += "(" + ErrorText([&] { it.GetValue(); }) + ") ";
        }
        else
        {
            std::string sValue;
            it.ToString(sValue);
            sWalk += "(" + sValue + ") ";
        }
    }
    EXPECT_EQ("a (String: value of a) b (Value \"P\\b\" does not exist) d (String: value of d) ", sWalk);
}

// Each call that waits for a held key lets go of the image, and the tree changes meanwhile:
// keys deleted and added beside the one waited for, a value beside it grown so that the image
// moves, and, for a tree delete, a key added below the tree and held. Each call still ends as
// it would have without the changes, and the file holds both.
TEST_F(BlobRegistryTest, EveryCallThatWaitsForAKeyFindsTheTreeAgainAfterItWasChangedMeanwhile)
{
    const std::string sBig(3000, 'z');
    const struct
    {
        const char* szCase;
        const char* szHeld;
        std::function<std::string(CBlobRegistry&)> call;
        std::string sResult;
        // Added below the tree while the call waits, and held until the call waits for it.
        const char* szAddHeld;
        std::function<void(CBlobRegistry&)> check;
    } cases[] = {
        {"a handle opening a held sub-key", "P\\K",
         [](CBlobRegistry& r) {
             std::string s;
             r.OpenKey("P")->OpenSubKey("K")->GetStringValue("v", s);
             return s;
         },
         "k", nullptr, [](CBlobRegistry&) {}},
        {"a handle creating a held sub-key", "P\\K",
         [](CBlobRegistry& r) {
             std::string s;
             r.OpenKey("P")->CreateSubKey("K", false)->GetStringValue("v", s);
             return s;
         },
         "k", nullptr, [](CBlobRegistry&) {}},
        {"a slot reading a held key", "P\\K",
         [](CBlobRegistry& r) {
             std::string s;
             r.GetStringValue("P\\K", "v", s);
             return s;
         },
         "k", nullptr, [](CBlobRegistry&) {}},
        {"a handle on the held top key", "",
         [](CBlobRegistry& r) { return std::string(r.OpenKey("")->SubKeyExists("P\\B") ? "B there" : "no B"); },
         "B there", nullptr, [](CBlobRegistry&) {}},
        {"a delete of a held key", "P\\K\\S",
         [](CBlobRegistry& r) {
             r.DeleteKey("P\\K\\S");
             return std::string("deleted");
         },
         "deleted", nullptr,
         [](CBlobRegistry& r) {
             EXPECT_FALSE(r.KeyExists("P\\K\\S"));
             EXPECT_TRUE(r.KeyExists("P\\K"));
         }},
        {"a tree delete meeting a held key, and one added and held below it meanwhile", "P\\K\\S",
         [](CBlobRegistry& r) {
             r.DeleteKeyTree("P\\K");
             return std::string("deleted");
         },
         "deleted", "P\\K\\New",
         [](CBlobRegistry& r) {
             EXPECT_FALSE(r.KeyExists("P\\K"));
             EXPECT_TRUE(r.KeyExists("P"));
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szCase);
        DeleteFileA(m_sPath.c_str());
        CWatchedKeyWaits fileSystem;
        std::unique_ptr<CBlobRegistry> pRegistry(new CBlobRegistry(m_sPath, false, 5000, &fileSystem));
        pRegistry->CreateKey("P\\A", false)->SetStringValue("a", "a");
        pRegistry->CreateKey("P\\K", false)->SetStringValue("v", "k");
        pRegistry->CreateKey("P\\K\\S", false);
        pRegistry->CreateKey("P\\Z", false)->SetStringValue("z", "z");
        KeyHandle rcpHeld = pRegistry->OpenKey(c.szHeld);
        HANDLE hDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(nullptr, hDone);
        std::string sResult;
        std::thread caller([&] {
            try
            {
                sResult = c.call(*pRegistry);
            }
            catch (const std::exception& e)
            {
                sResult = std::string("error: ") + e.what();
            }
            SetEvent(hDone);
        });
        EXPECT_TRUE(AWaitBegins(fileSystem));
        EXPECT_EQ("(no registry error)", ErrorText([&] {
            pRegistry->DeleteKeyTree("P\\A");
            pRegistry->CreateKey("P\\B", false)->SetStringValue("b", "b");
            pRegistry->SetStringValue("P\\Z", "z", sBig);
        }));
        KeyHandle rcpAdded;
        if (c.szAddHeld)
            rcpAdded = pRegistry->CreateKey(c.szAddHeld, false);
        rcpHeld = KeyHandle();
        if (c.szAddHeld)
        {
            // The call must wait for the key added below before anything goes.
            HANDLE h[2] = {fileSystem.m_hWaitsBegun, hDone};
            EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, h, FALSE, 60000))
                << "the call ended without waiting for the held key added below: " << sResult;
            rcpAdded = KeyHandle();
        }
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hDone, 60000));
        caller.join();
        CloseHandle(hDone);
        EXPECT_EQ(c.sResult, sResult);
        EXPECT_EQ(0, fileSystem.m_nGivenUp.load());
        pRegistry.reset();
        CBlobRegistry reader(m_sPath, true, 1000);
        std::string sB, sZ;
        EXPECT_EQ("(no registry error)", ErrorText([&] {
            reader.GetStringValue("P\\B", "b", sB);
            reader.GetStringValue("P\\Z", "z", sZ);
        }));
        EXPECT_EQ("b", sB);
        EXPECT_EQ(sBig, sZ);
        EXPECT_FALSE(reader.KeyExists("P\\A"));
        c.check(reader);
    }
}

// One of two processes. Once both are ready it increments its own and the shared counter, each
// under one handle, and writes down every shared count it read: a gap between two of its reads
// shows that the other process changed the file in between. It goes on past its rounds until it
// has seen such a gap or the other process is done, so that a start in turn still interleaves.
TAVON_CHILD_PROCESS(IncrementCounters)
{
    const std::string& sPath = vecArgs.at(0);
    const std::string sOwnKey = vecArgs.at(1);
    const int nRounds = std::atoi(vecArgs.at(2).c_str());
    HANDLE hReady = OpenEventA(EVENT_MODIFY_STATE, FALSE, vecArgs.at(3).c_str());
    HANDLE hStart = OpenEventA(SYNCHRONIZE, FALSE, vecArgs.at(4).c_str());
    HANDLE hDone = OpenEventA(EVENT_MODIFY_STATE, FALSE, vecArgs.at(5).c_str());
    HANDLE hOtherDone = OpenEventA(SYNCHRONIZE, FALSE, vecArgs.at(6).c_str());
    const std::string& sReport = vecArgs.at(7);
    if (!hReady || !hStart || !hDone || !hOtherDone)
        return 2;
    std::vector<uint32_t> vecSeen;
    int nDone = 0;
    try
    {
        CBlobRegistry registry(sPath, false, 30000);
        SetEvent(hReady);
        if (WaitForSingleObject(hStart, 60000) != WAIT_OBJECT_0)
            return 3;
        bool bGap = false;
        for (; nDone < nRounds || (!bGap && nDone < 50 * nRounds && WaitForSingleObject(hOtherDone, 0) == WAIT_TIMEOUT);
             ++nDone)
        {
            for (const std::string& sKey : {sOwnKey, std::string("Shared")})
            {
                KeyHandle rcpKey = registry.CreateKey(sKey, false);
                uint32_t u32 = 0;
                if (rcpKey->ValueExists("Count"))
                    rcpKey->GetUnsignedNumberValue("Count", &u32);
                if (sKey == "Shared")
                {
                    bGap = bGap || (!vecSeen.empty() && u32 != vecSeen.back() + 1);
                    vecSeen.push_back(u32);
                }
                rcpKey->SetUnsignedNumberValue("Count", u32 + 1);
            }
        }
    }
    catch (const std::exception& e)
    {
        SetEvent(hDone);
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    SetEvent(hDone);
    std::string sText = std::to_string(nDone);
    for (uint32_t u : vecSeen)
        sText += " " + std::to_string(u);
    return testsupport::WriteFileBytes(sReport, sText) ? 0 : 4;
}

TEST_F(BlobRegistryTest, TwoProcessesInterleaveAndLoseNoChange)
{
    const int nRounds = 60;
    const std::string sReady[2] = {testsupport::UniqueName("CountersReady0"), testsupport::UniqueName("CountersReady1")};
    const std::string sDone[2] = {testsupport::UniqueName("CountersDone0"), testsupport::UniqueName("CountersDone1")};
    const std::string sStart = testsupport::UniqueName("CountersStart");
    HANDLE hReady[2], hDone[2];
    for (int i = 0; i < 2; ++i)
    {
        hReady[i] = CreateEventA(nullptr, TRUE, FALSE, sReady[i].c_str());
        hDone[i] = CreateEventA(nullptr, TRUE, FALSE, sDone[i].c_str());
    }
    HANDLE hStart = CreateEventA(nullptr, TRUE, FALSE, sStart.c_str());
    ASSERT_TRUE(hReady[0] && hReady[1] && hDone[0] && hDone[1] && hStart);
    {
        std::unique_ptr<testsupport::CChild> pChildren[2];
        for (int i = 0; i < 2; ++i)
        {
            pChildren[i].reset(new testsupport::CChild(
                "IncrementCounters", {m_sPath, "Process" + std::to_string(i), std::to_string(nRounds), sReady[i], sStart,
                                      sDone[i], sDone[1 - i], m_Folder / ("Seen" + std::to_string(i) + ".txt")}));
            ASSERT_TRUE(pChildren[i]->Started());
        }
        ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, hReady, TRUE, 60000));
        SetEvent(hStart);
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(0, pChildren[i]->Wait(120000)) << i;
    }
    for (HANDLE h : {hReady[0], hReady[1], hDone[0], hDone[1], hStart})
        CloseHandle(h);

    uint32_t uRounds[2] = {0, 0};
    std::vector<uint32_t> vecAll;
    bool bInterleaved = false;
    for (int i = 0; i < 2; ++i)
    {
        std::istringstream report(testsupport::ReadFileBytes(m_Folder / ("Seen" + std::to_string(i) + ".txt")));
        report >> uRounds[i];
        std::vector<uint32_t> vecSeen;
        for (uint32_t u; report >> u;)
            vecSeen.push_back(u);
        EXPECT_EQ(uRounds[i], vecSeen.size()) << i;
        EXPECT_GE(uRounds[i], static_cast<uint32_t>(nRounds)) << i;
        for (size_t k = 1; k < vecSeen.size(); ++k)
            bInterleaved = bInterleaved || vecSeen[k] != vecSeen[k - 1] + 1;
        vecAll.insert(vecAll.end(), vecSeen.begin(), vecSeen.end());
    }
    EXPECT_TRUE(bInterleaved) << "each process ran alone; the test proved nothing about sharing";
    // Every count was read by exactly one process: a lost update would be read twice.
    std::sort(vecAll.begin(), vecAll.end());
    for (size_t k = 0; k < vecAll.size(); ++k)
        ASSERT_EQ(k, vecAll[k]) << "a count read twice or never";

    CBlobRegistry registry(m_sPath, true, 1000);
    uint32_t u32 = 0;
    registry.GetUnsignedNumberValue("Shared", "Count", &u32);
    EXPECT_EQ(uRounds[0] + uRounds[1], u32);
    for (int i = 0; i < 2; ++i)
    {
        registry.GetUnsignedNumberValue("Process" + std::to_string(i), "Count", &u32);
        EXPECT_EQ(uRounds[i], u32) << i;
    }
}

// Reads "Client"/"Count" through a registry of its own as fast as it can until told to stop:
// every read must find the file whole and a count no lower than the one before. Reports the
// number of reads, the number that went back, and the first error, if any.
TAVON_CHILD_PROCESS(ReadCountUntilStopped)
{
    const std::string& sPath = vecArgs.at(0);
    HANDLE hReady = OpenEventA(EVENT_MODIFY_STATE, FALSE, vecArgs.at(1).c_str());
    HANDLE hStop = OpenEventA(SYNCHRONIZE, FALSE, vecArgs.at(2).c_str());
    const std::string& sReport = vecArgs.at(3);
    if (!hReady || !hStop)
        return 2;
    unsigned uReads = 0, uBack = 0, uErrors = 0;
    std::string sFirstError;
    try
    {
        CBlobRegistry registry(sPath, true, vecArgs.size() > 4 ? static_cast<uint32_t>(std::atoi(vecArgs[4].c_str())) : 30000);
        uint32_t u32Last = 0;
        // Bounded by the parent's time as well: it sets the event once its saves are done.
        const DWORD dwStart = GetTickCount();
        while (WaitForSingleObject(hStop, 0) == WAIT_TIMEOUT && GetTickCount() - dwStart < 120000)
        {
            try
            {
                uint32_t u32 = 0;
                registry.GetUnsignedNumberValue("Client", "Count", &u32);
                uBack += u32 < u32Last ? 1 : 0;
                u32Last = u32;
            }
            catch (const std::exception& e)
            {
                if (uErrors++ == 0)
                    sFirstError = e.what();
            }
            if (uReads++ == 0)
                SetEvent(hReady);
        }
    }
    catch (const std::exception& e)
    {
        sFirstError = std::string("opening: ") + e.what();
        ++uErrors;
    }
    SetEvent(hReady);
    const std::string sText = std::to_string(uReads) + " " + std::to_string(uBack) + " " + std::to_string(uErrors) +
                              " " + sFirstError;
    return testsupport::WriteFileBytes(sReport, sText) ? 0 : 4;
}

// Other processes read the file in tight loops, each through a registry that waits u32WaitMs,
// while this one saves it again and again through one that waits as long: every save lands in
// its turn (a reader holds the file only for a moment, and a save waits that out), and each
// read finds one whole file, never a count older than one it read before, and never fails
// (a read that finds the file held waits for the semaphore as long as its holder may wait out
// the other readers).
void SavesLandWhileReadersRead(const testsupport::CTempFolder& folder, const std::string& sPath, int nReaders,
                               uint32_t u32WaitMs)
{
    CBlobRegistry registry(sPath, false, u32WaitMs);
    registry.CreateKey("Client", false);
    registry.SetUnsignedNumberValue("Client", "Count", 0);
    std::vector<std::string> vecReadyNames;
    std::vector<HANDLE> vecReady;
    const std::string sStop = testsupport::UniqueName("ReadersStop");
    for (int i = 0; i < nReaders; ++i)
    {
        vecReadyNames.push_back(testsupport::UniqueName("ReaderReady" + std::to_string(i)));
        vecReady.push_back(CreateEventA(nullptr, TRUE, FALSE, vecReadyNames.back().c_str()));
        ASSERT_NE(nullptr, vecReady.back());
    }
    HANDLE hStop = CreateEventA(nullptr, TRUE, FALSE, sStop.c_str());
    ASSERT_NE(nullptr, hStop);
    const uint32_t cuSaves = 300;
    uint32_t uLanded = 0;
    std::string sFirstLost;
    {
        std::vector<std::unique_ptr<testsupport::CChild>> vecReaders;
        for (int i = 0; i < nReaders; ++i)
        {
            vecReaders.emplace_back(new testsupport::CChild(
                "ReadCountUntilStopped", {sPath, vecReadyNames[static_cast<size_t>(i)], sStop,
                                          folder / ("Reads" + std::to_string(i) + ".txt"), std::to_string(u32WaitMs)}));
            ASSERT_TRUE(vecReaders.back()->Started());
        }
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0),
                  WaitForMultipleObjects(static_cast<DWORD>(vecReady.size()), vecReady.data(), TRUE, 60000));
        for (uint32_t u = 1; u <= cuSaves; ++u)
        {
            try
            {
                registry.SetUnsignedNumberValue("Client", "Count", u);
                uint32_t u32 = 0;
                registry.GetUnsignedNumberValue("Client", "Count", &u32);
                if (u32 == u)
                    ++uLanded;
                else if (sFirstLost.empty())
                    sFirstLost = std::to_string(u) + " read back as " + std::to_string(u32);
            }
            catch (const std::exception& e)
            {
                if (sFirstLost.empty())
                    sFirstLost = std::to_string(u) + ": " + e.what();
            }
        }
        SetEvent(hStop);
        for (int i = 0; i < nReaders; ++i)
            EXPECT_EQ(0, vecReaders[static_cast<size_t>(i)]->Wait(60000)) << i;
    }
    for (HANDLE h : vecReady)
        CloseHandle(h);
    CloseHandle(hStop);
    EXPECT_EQ(cuSaves, uLanded) << "first lost: " << sFirstLost;
    for (int i = 0; i < nReaders; ++i)
    {
        std::istringstream report(testsupport::ReadFileBytes(folder / ("Reads" + std::to_string(i) + ".txt")));
        unsigned uReads = 0, uBack = 0, uErrors = 0;
        report >> uReads >> uBack >> uErrors;
        std::string sFirstError;
        std::getline(report, sFirstError);
        std::printf("[ fixture ] reader %d: %u reads\n", i, uReads);
        EXPECT_GT(uReads, 0u) << i;
        EXPECT_EQ(0u, uBack) << i;
        EXPECT_EQ(0u, uErrors) << i << ":" << sFirstError;
    }
    uint32_t u32 = 0;
    CBlobRegistry(sPath, true, 5000).GetUnsignedNumberValue("Client", "Count", &u32);
    EXPECT_EQ(cuSaves, u32);
}

TEST_F(BlobRegistryTest, EverySaveLandsWhileOtherProcessesReadTheFileInALoop)
{
    SavesLandWhileReadersRead(m_Folder, m_sPath, 2, 5000);
}

// Four readers at the client's own wait (1 s): the writer may wait out a reader on its open and
// on its move while it holds the semaphore, and a read that finds the file held meanwhile waits
// for the semaphore that long on top of its own wait.
TEST_F(BlobRegistryTest, NoReadFailsWhileFourProcessesReadAtTheClientsWaitAndOneSaves)
{
    SavesLandWhileReadersRead(m_Folder, m_sPath, 4, 1000);
}

// Holds the registry file as a read does (for its process alone) from the moment a write-back
// lets it go until told to let go: a reader that outlasts the writer's wait for it.
class CReaderAtTheMove : public CBlobRegistry::IFileSystem
{
public:
    bool m_bHold = false;
    HANDLE m_hHeld = INVALID_HANDLE_VALUE;

    ~CReaderAtTheMove() { LetGo(); }
    bool Replace(const std::string& sFrom, const std::string& sTo) override
    {
        if (m_bHold && m_hHeld == INVALID_HANDLE_VALUE)
            m_hHeld = CreateFileA(sTo.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        return IFileSystem::Replace(sFrom, sTo);
    }
    void LetGo()
    {
        if (m_hHeld != INVALID_HANDLE_VALUE)
            CloseHandle(m_hHeld);
        m_hHeld = INVALID_HANDLE_VALUE;
    }
};

std::string StringOf(CBlobRegistry& registry, const std::string& sKey, const std::string& sName)
{
    std::string s;
    registry.GetStringValue(sKey, sName, s);
    return s;
}

// At the move, a reader holds the file for 1.2 s, less than the writer's wait for it: the
// writer waits it out holding the semaphore. A read that starts meanwhile finds the file held,
// waits for the semaphore, and gets it once the writer is done, though its own wait (the
// client's 1 s) is shorter than the writer's hold.
class CReaderOfAMomentAtTheMove : public CBlobRegistry::IFileSystem
{
public:
    HANDLE m_hHeld = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE m_hReading = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool m_bHold = false;

    ~CReaderOfAMomentAtTheMove()
    {
        // The holding reader ends before what it waits on goes: at most its hold after this.
        SetEvent(m_hReading);
        if (m_Reader.joinable())
            m_Reader.join();
        CloseHandle(m_hHeld);
        CloseHandle(m_hReading);
    }
    bool Replace(const std::string& sFrom, const std::string& sTo) override
    {
        if (m_bHold)
        {
            m_bHold = false;
            HANDLE hFile = CreateFileA(sTo.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            m_Reader = std::thread([this, hFile] {
                SetEvent(m_hHeld);
                // The read under way holds the file this long after the other read began: past
                // the other read's own wait of 1 s, as a slow reader of another process would.
                if (WaitForSingleObject(m_hReading, 30000) == WAIT_OBJECT_0)
                    Sleep(1200);
                CloseHandle(hFile);
            });
        }
        return IFileSystem::Replace(sFrom, sTo);
    }

private:
    std::thread m_Reader;
};

TEST_F(BlobRegistryTest, AReadWaitsForAWriterThatWaitsOutAnotherReader)
{
    {
        CBlobRegistry registry(m_sPath, false, 1000);
        registry.SetStringValue("", "v", "old");
    }
    CReaderOfAMomentAtTheMove fileSystem;
    CBlobRegistry writer(m_sPath, true, 1000, &fileSystem);
    CBlobRegistry registry(m_sPath, true, 1000);
    std::string sRead = "(not read)", sError = "(not read)";
    std::thread reader([&] {
        if (WaitForSingleObject(fileSystem.m_hHeld, 30000) != WAIT_OBJECT_0)
            return;
        SetEvent(fileSystem.m_hReading);
        sError = ErrorText([&] { sRead = StringOf(registry, "", "v"); });
    });
    fileSystem.m_bHold = true;
    EXPECT_EQ("(no registry error)", ErrorText([&] { writer.SetStringValue("", "v", "new"); }));
    reader.join();
    EXPECT_EQ("(no registry error)", sError);
    EXPECT_EQ("new", sRead);
}

// A reader holds the file past the writer's wait (as one of 2.5 s would): the save says that
// another program holds the file, keeps its change and lets the semaphore go, so that another
// process's save lands at once; the writer's next slot makes its kept change again on the file
// that process wrote, and every change lands. At the end, a change still kept is named.
TEST_F(BlobRegistryTest, ASaveThatAReaderOutlastsIsKeptAndEveryChangeLands)
{
    {
        CBlobRegistry registry(m_sPath, false, 1000);
        registry.CreateKey("Client\\Gone", false);
        registry.SetStringValue("Client", "v", "old");
        registry.SetStringValue("Client", "w", "old");
        registry.SetStringValue("Client", "d", "old");
    }
    CReaderAtTheMove reader;
    std::unique_ptr<CBlobRegistry> pWriter(new CBlobRegistry(m_sPath, true, 1000, &reader));
    const std::string sHeld = "Unable to save the registry: another program holds the file " + m_sPath +
                              " longer than a read takes; the change is kept and saved with the next one";
    // Changes through a handle, whose write-back at its release fails unseen: kept all the same.
    reader.m_bHold = true;
    {
        KeyHandle rcpClient = pWriter->OpenKey("Client");
        rcpClient->SetStringValue("v", "writer");
        rcpClient->DeleteValue("d");
        rcpClient->DeleteSubKeyTree("Gone");
        rcpClient->CreateSubKey("Made", false)->SetUnsignedNumberValue("n", 1);
    }
    reader.m_bHold = false;
    ASSERT_NE(INVALID_HANDLE_VALUE, reader.m_hHeld);
    EXPECT_TRUE(SemaphoreIsFree(m_sPath));
    reader.LetGo();
    {
        CBlobRegistry other(m_sPath, true, 1000);
        other.SetStringValue("Client", "w", "other");
        other.CreateKey("Client\\Other", false);
    }
    // The next slot makes the kept change again on the file the other wrote, and fails on the
    // reader in its turn, saying so.
    reader.m_bHold = true;
    EXPECT_EQ(sHeld, ErrorText([&] { pWriter->SetStringValue("Client", "x", "writer"); }));
    reader.m_bHold = false;
    EXPECT_TRUE(SemaphoreIsFree(m_sPath));
    reader.LetGo();
    // The writer's own read sees its change, and saves it.
    EXPECT_EQ("writer", StringOf(*pWriter, "Client", "v"));
    EXPECT_EQ("", pWriter->GetUnsaved());
    {
        CBlobRegistry check(m_sPath, true, 1000);
        EXPECT_EQ("writer", StringOf(check, "Client", "v"));
        EXPECT_EQ("other", StringOf(check, "Client", "w"));
        EXPECT_EQ("writer", StringOf(check, "Client", "x"));
        EXPECT_FALSE(check.ValueExists("Client", "d"));
        EXPECT_FALSE(check.KeyExists("Client\\Gone"));
        EXPECT_TRUE(check.KeyExists("Client\\Other"));
        uint32_t u32 = 0;
        check.GetUnsignedNumberValue("Client\\Made", "n", &u32);
        EXPECT_EQ(1u, u32);
    }

    // Still held when the program ends: what is not saved is named; once the reader lets go,
    // the registry's last try saves it.
    reader.m_bHold = true;
    EXPECT_EQ(sHeld, ErrorText([&] { pWriter->SetStringValue("Client", "v", "late"); }));
    reader.m_bHold = false;
    const std::string sUnsaved = pWriter->SaveKeptAndTellUnsaved();
    EXPECT_NE(std::string::npos, sUnsaved.find("(value Client\\v set) is not saved")) << sUnsaved;
    reader.LetGo();
    pWriter.reset();
    CBlobRegistry check(m_sPath, true, 1000);
    EXPECT_EQ("late", StringOf(check, "Client", "v"));
    EXPECT_EQ("other", StringOf(check, "Client", "w"));
}

// Puts a folder where the registry file was just before the move over it: a move the system
// refuses (a file nobody holds, such as a read-only one, is refused so too on some systems).
class CFolderAtTheMove : public CBlobRegistry::IFileSystem
{
public:
    bool m_bOn = true;
    bool Replace(const std::string& sFrom, const std::string& sTo) override
    {
        if (m_bOn)
        {
            DeleteFileA(sTo.c_str());
            CreateDirectoryA(sTo.c_str(), nullptr);
        }
        return IFileSystem::Replace(sFrom, sTo);
    }
};

// A move that the system refuses with nothing holding the file is said to be refused, at
// once; a file held past the wait is said to be held.
TEST_F(BlobRegistryTest, ARefusalIsNoHold)
{
    {
        CBlobRegistry registry(m_sPath, false, 1000);
        registry.SetStringValue("", "v", "old");
    }
    const std::string sBefore = testsupport::ReadFileBytes(m_sPath);
    const std::string sFrom = m_Folder / "From.blob";
    const std::string sFolder = m_Folder / "Folder";
    ASSERT_TRUE(testsupport::WriteFileBytes(sFrom, "new"));
    ASSERT_TRUE(CreateDirectoryA(sFolder.c_str(), nullptr));
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(CBlobRegistry::MoveWaitingOutReaders(sFrom, sFolder, MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    {
        CFolderAtTheMove refusing;
        CBlobRegistry registry(m_sPath, true, 1000, &refusing);
        EXPECT_EQ("Unable to save the registry: the file " + m_sPath +
                      " cannot be replaced (error 5); the change is kept and saved with the next one",
                  ErrorText([&] { registry.SetStringValue("", "v", "new"); }));
        refusing.m_bOn = false;
        ASSERT_TRUE(RemoveDirectoryA(m_sPath.c_str()));
        ASSERT_TRUE(testsupport::WriteFileBytes(m_sPath, sBefore));
    }
    EXPECT_EQ("new", [&] {
        CBlobRegistry registry(m_sPath, true, 1000);
        return StringOf(registry, "", "v");
    }());

    HANDLE hHeld = CreateFileA(m_sPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
    EXPECT_FALSE(CBlobRegistry::MoveWaitingOutReaders(sFrom, m_sPath, MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    CloseHandle(hHeld);
    EXPECT_TRUE(CBlobRegistry::MoveWaitingOutReaders(sFrom, m_sPath, MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ("new", testsupport::ReadFileBytes(m_sPath));
}

} // namespace
