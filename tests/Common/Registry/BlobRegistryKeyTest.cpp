#include "Common/Misc/MultiFieldBlob.h"
#include "Common/Registry/BlobRegistry.h"
#include "Common/Registry/RegistryExceptions.h"
#include "Common/Registry/Visitor.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace registry;

namespace {

std::string ErrorText(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "(no error)";
}

// A registry over a fresh file, and a handle on its top key that keeps it loaded.
class BlobKeyTest : public ::testing::Test
{
protected:
    testsupport::CTempFolder m_Folder;
    std::string m_sPath = m_Folder / "Registry.blob";
    CBlobRegistry m_Registry{m_sPath, false, 1000};
    KeyHandle m_rcpTop = m_Registry.OpenKey("");

    std::vector<std::string> SubKeyNames(const KeyHandle& rcpKey)
    {
        std::vector<std::string> vecNames;
        for (CSubKeyIterator it = rcpKey->SubKeysBegin(); it != rcpKey->SubKeysEnd(); ++it)
            vecNames.push_back(it.GetSubKeyName());
        return vecNames;
    }
};

TEST_F(BlobKeyTest, CreateMakesMissingKeysAndHoldsOnlyTheLastNameAgainstFailIfExists)
{
    m_rcpTop->CreateSubKey("A", false);
    {
        KeyHandle rcpC = m_rcpTop->CreateSubKey("A\\B\\C", true);
        EXPECT_EQ("C", rcpC->GetName());
        rcpC->SetStringValue("v", "kept");
    }
    EXPECT_EQ("Failed to create key TopKey\\A\\B\\C\n Details: subkey already exists",
              ErrorText([&] { m_rcpTop->CreateSubKey("A\\B\\C", true); }));
    // Without the flag the existing key comes back with its values.
    KeyHandle rcpC = m_rcpTop->CreateSubKey("A\\B\\C", false);
    std::string s;
    rcpC->GetStringValue("v", s);
    EXPECT_EQ("kept", s);
    EXPECT_TRUE(m_rcpTop->SubKeyExists("A\\B"));
    EXPECT_FALSE(m_rcpTop->SubKeyExists("X\\B"));
}

TEST_F(BlobKeyTest, OpenAndDeleteErrorsNameTheLevelThatFailed)
{
    m_rcpTop->CreateSubKey("A\\B\\C", false);
    const struct
    {
        const char* szCase;
        std::function<void()> operation;
        std::string sText;
    } cases[] = {
        {"open missing", [&] { m_rcpTop->OpenSubKey("X"); },
         "Failed to open key TopKey\\X\nDetails: CMultiFieldBlob(pParent,FieldName): Field does not exist"},
        {"delete with sub-keys", [&] { m_rcpTop->DeleteSubKey("A\\B"); }, "Failed to delete key A\\B\nDetails: key has subkeys"},
        {"delete missing last name", [&] { m_rcpTop->DeleteSubKey("A\\Y"); },
         "Failed to delete key A\\Y\nDetails: CMultiFieldBlob(pParent,FieldName): Field does not exist"},
        {"delete missing first name", [&] { m_rcpTop->DeleteSubKey("Y\\B"); },
         "CMultiFieldBlob(pParent,FieldName): Field does not exist"},
        {"no-throw lets a missing path through", [&] { m_rcpTop->DeleteSubKeyNoThrow("Y\\B"); },
         "CMultiFieldBlob(pParent,FieldName): Field does not exist"},
        {"no-throw swallows a missing last name", [&] { m_rcpTop->DeleteSubKeyNoThrow("A\\Y"); }, "(no error)"},
        {"tree no-throw swallows a missing last name", [&] { m_rcpTop->DeleteSubKeyTreeNoThrow("Y"); }, "(no error)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.sText, ErrorText(c.operation)) << c.szCase;
    EXPECT_TRUE(m_rcpTop->SubKeyExists("A\\B\\C"));
    EXPECT_THROW(m_rcpTop->DeleteSubKeyNoThrow("Y\\B"), common::CMultiFieldBlob::CFieldDoesNotExistException);
}

TEST_F(BlobKeyTest, DeletedKeysAreGoneAndComeBackEmpty)
{
    {
        KeyHandle rcpA = m_rcpTop->CreateSubKey("A", false);
        rcpA->CreateSubKey("B\\C", false)->SetUnsignedNumberValue("n", 1);
        rcpA->SetUnsignedNumberValue("n", 1);
    }
    m_rcpTop->DeleteSubKeyTree("A");
    EXPECT_FALSE(m_rcpTop->SubKeyExists("A"));
    KeyHandle rcpA = m_rcpTop->CreateSubKey("A", false);
    EXPECT_FALSE(rcpA->ValueExists("n"));
    EXPECT_TRUE(SubKeyNames(rcpA).empty());

    rcpA->CreateSubKey("Leaf", false);
    rcpA->DeleteSubKey("Leaf");
    EXPECT_FALSE(rcpA->SubKeyExists("Leaf"));
}

TEST_F(BlobKeyTest, AHeldKeyCannotBeOpenedAgainButACopyWorks)
{
    KeyHandle rcpA = m_rcpTop->CreateSubKey("A", false);
    KeyHandle rcpCopy = rcpA;
    rcpCopy->SetStringValue("v", "x");
    EXPECT_EQ("A", rcpCopy->GetName());
    EXPECT_EQ("Failed to open key TopKey\\A\nDetails: Unable to open sub key already in use",
              ErrorText([&] { m_rcpTop->OpenSubKey("A"); }));
}

TEST_F(BlobKeyTest, DeletingAHeldKeyIsRefusedAndChangesNothing)
{
    KeyHandle rcpA = m_rcpTop->CreateSubKey("A", false);
    rcpA->SetStringValue("v", "x");
    EXPECT_EQ("Failed to delete key TopKey\\A\nDetails: Unable to open sub key already in use",
              ErrorText([&] { m_rcpTop->DeleteSubKey("A"); }));
    std::string s;
    rcpA->GetStringValue("v", s);
    EXPECT_EQ("x", s);
    EXPECT_TRUE(m_rcpTop->SubKeyExists("A"));
}

TEST_F(BlobKeyTest, DeletingAKeyWhoseSubKeyIsHeldIsRefusedAndTheHandleStaysUsable)
{
    KeyHandle rcpB = m_rcpTop->CreateSubKey("A\\B", false);
    rcpB->SetStringValue("v", "before");
    EXPECT_EQ("Failed to delete key TopKey\\A\nDetails: key has subkeys", ErrorText([&] { m_rcpTop->DeleteSubKey("A"); }));
    EXPECT_TRUE(m_rcpTop->SubKeyExists("A\\B"));
    // The held key object is the one still in the tree: a change through it is seen by a reader.
    rcpB->SetStringValue("v", "after");
    rcpB = KeyHandle();
    std::string s;
    m_rcpTop->OpenSubKey("A\\B")->GetStringValue("v", s);
    EXPECT_EQ("after", s);
}

TEST_F(BlobKeyTest, PathsWithAnEmptyNameAreReportedAndNameNoKey)
{
    m_rcpTop->CreateSubKey("A", false);
    for (const char* szPath : {"\\A", "A\\", "A\\\\B"})
    {
        testsupport::CExpectAssertions expect;
        EXPECT_THROW(m_rcpTop->CreateSubKey(szPath, false), CBlobException) << szPath;
        EXPECT_FALSE(m_rcpTop->SubKeyExists(szPath)) << szPath;
    }
    // Nothing was made under any name: the tree still holds A alone, and A nothing.
    EXPECT_EQ((std::vector<std::string>{"A"}), SubKeyNames(m_rcpTop));
    EXPECT_TRUE(SubKeyNames(m_rcpTop->OpenSubKey("A")).empty());
    m_rcpTop = KeyHandle();
    EXPECT_NO_THROW(CBlobRegistry(m_sPath, true, 1000));
}

TEST_F(BlobKeyTest, AValueChangeThatFailsPartWayLeavesTheOldValue)
{
    KeyHandle rcpKey = m_rcpTop->CreateSubKey("K", false);
    rcpKey->SetStringValue("v", "old");
    // A length no image can take fails when the value is built, before a byte is read: the
    // address space reserved here is never readable.
    void* pNever = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(nullptr, pNever);
    EXPECT_THROW(rcpKey->SetBinaryValue("v", static_cast<const uint8_t*>(pNever), 0x7FFFFFF0u), std::runtime_error);
    VirtualFree(pNever, 0, MEM_RELEASE);
    std::string s;
    rcpKey->GetStringValue("v", s);
    EXPECT_EQ("old", s);
}

// A tree delete that meets a held sub-key deletes nothing, not even the sub-keys before it.
TEST_F(BlobKeyTest, TreeDeleteStoppedByAHeldSubKeyLeavesTheWholeTree)
{
    KeyHandle rcpB = m_rcpTop->CreateSubKey("A\\b", false);
    m_rcpTop->CreateSubKey("A\\a", false);
    m_rcpTop->CreateSubKey("A\\c", false);
    EXPECT_EQ("Failed to delete key TopKey\\A\nDetails: Unable to open sub key already in use",
              ErrorText([&] { m_rcpTop->DeleteSubKeyTree("A"); }));
    KeyHandle rcpA = m_rcpTop->OpenSubKey("A");
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), SubKeyNames(rcpA));
}

TEST_F(BlobKeyTest, ValuesReadBackByTypeWithTheirErrors)
{
    KeyHandle rcpKey = m_rcpTop->CreateSubKey("K", false);
    rcpKey->SetStringValue("s", "abc");
    rcpKey->SetUnsignedNumberValue("n", 258);
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    rcpKey->SetBinaryValue("b", bytes, 5);

    std::string s;
    uint32_t u32 = 0;
    rcpKey->GetStringValue("s", s);
    rcpKey->GetUnsignedNumberValue("n", &u32);
    EXPECT_EQ("abc", s);
    EXPECT_EQ(258u, u32);
    uint32_t uRead = 0;
    rcpKey->GetBinaryValue("b", nullptr, 0, &uRead);
    EXPECT_EQ(5u, uRead);
    uint8_t buf[2] = {};
    rcpKey->GetBinaryValue("b", buf, 2, &uRead);
    EXPECT_EQ(2u, uRead);
    EXPECT_EQ(1, buf[0]);
    EXPECT_EQ(2, buf[1]);

    // A value may change its type.
    rcpKey->SetUnsignedNumberValue("s", 7);
    u32 = 99;
    const struct
    {
        const char* szCase;
        std::function<void()> operation;
        std::string sText;
    } cases[] = {
        {"string read as number", [&] { rcpKey->GetStringValue("s", s); },
         "Type mismatch on value \"K\\s\", expected string but got unsigned number"},
        {"binary read as string", [&] { rcpKey->GetStringValue("b", s); },
         "Type mismatch on value \"K\\b\", expected string but got binary"},
        {"missing number", [&] { rcpKey->GetUnsignedNumberValue("none", &u32); }, "Value \"K\\none\" does not exist"},
        {"missing delete", [&] { rcpKey->DeleteValue("none"); }, "Value \"K\\none\" does not exist"},
        {"zero byte in a string", [&] { rcpKey->SetStringValue("n", std::string("a\0b", 3)); },
         "Type mismatch on value \"n\", expected string but got binary"},
        {"no-throw delete of a missing value", [&] { rcpKey->DeleteValueNoThrow("none"); }, "(no error)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.sText, ErrorText(c.operation)) << c.szCase;
    EXPECT_EQ(99u, u32);
    rcpKey->GetUnsignedNumberValue("n", &u32);
    EXPECT_EQ(258u, u32);

    EXPECT_TRUE(rcpKey->ValueExists("b"));
    rcpKey->DeleteValue("b");
    EXPECT_FALSE(rcpKey->ValueExists("b"));
}

TEST_F(BlobKeyTest, IteratorsWalkInIndexOrderAndDumpValues)
{
    KeyHandle rcpKey = m_rcpTop->CreateSubKey("K", false);
    for (const char* szName : {"b", "aa", "a"})
        rcpKey->CreateSubKey(szName, false);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "aa"}), SubKeyNames(rcpKey));
    EXPECT_TRUE(rcpKey->ValuesBegin() == rcpKey->ValuesEnd());

    rcpKey->SetStringValue("s", "abc");
    rcpKey->SetUnsignedNumberValue("n", 258);
    const uint8_t bytes[] = {0x00, 0xFF, 0x10};
    rcpKey->SetBinaryValue("b", bytes, 3);
    std::vector<std::string> vecDump;
    for (CValueIterator it = rcpKey->ValuesBegin(); it != rcpKey->ValuesEnd(); ++it)
    {
        std::string sText;
        it.ToString(sText);
        vecDump.push_back(it.GetValueName() + "=" + sText);
    }
    EXPECT_EQ((std::vector<std::string>{"b=Binary: 0x00ff10", "n=Number: 0x00000102", "s=String: abc"}), vecDump);

    CValueIterator it = rcpKey->ValuesBegin();
    EXPECT_EQ(CValue::eBinary, it.GetValue().GetType());
    ++it;
    EXPECT_EQ(258u, it.GetValue().GetUnsignedNumberValue());
}

// The client lists a key on one thread while another creates keys below it: each change moves
// the whole image (the test programs' allocator moves an image on every growth), so the
// lister's every read and step must hold the image lock. The owner check reports at once any
// read or step that does not; a read between two moves would read a freed image.
//
// The two take turns: the adder adds a few keys and waits for the lister to start a listing,
// and adds its next few while that listing runs; the lister waits for each turn of keys before
// it lists. So every listing runs while keys go in below it, and the run ends after a count of
// listings, whatever the machine's speed. Each change walks the whole tree, so the tree stays
// small: a few hundred keys at most.
TEST_F(BlobKeyTest, AKeyListedWhileAnotherThreadAddsBelowItReadsWholeUnderTheImageLock)
{
    KeyHandle rcpUsers = m_rcpTop->CreateSubKey("Users", false);
    std::vector<std::string> vecUsers;
    for (int i = 0; i < 8; ++i)
        vecUsers.push_back("u" + std::to_string(i));
    for (const std::string& sUser : vecUsers)
        rcpUsers->CreateSubKey(sUser, false);
    rcpUsers->SetStringValue("Last", "u3");
    KeyHandle rcpApps = m_rcpTop->CreateSubKey("Users\\u3\\Apps", false);

    const int nListings = 40, nAddsPerTurn = 4, nMostAdded = 400;
    std::atomic<int> nListed{0};
    std::atomic<bool> bAdderDone{false}, bListerDone{false};
    int nAdded = 0;
    std::string sAdderError;
    // Auto-reset: a turn of keys added; a listing started.
    HANDLE hTurnAdded = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE hListingStarts = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(hTurnAdded && hListingStarts);
    std::thread adder([&] {
        try
        {
            while (nAdded < nMostAdded && nListed.load() < nListings && !bListerDone.load())
            {
                rcpApps->CreateSubKey("App" + std::to_string(nAdded), false);
                if (++nAdded % nAddsPerTurn == 0)
                {
                    SetEvent(hTurnAdded);
                    // Bounded: it adds on anyway after it.
                    WaitForSingleObject(hListingStarts, 10000);
                }
            }
        }
        catch (const std::exception& e)
        {
            sAdderError = e.what();
        }
        rcpApps = KeyHandle();
        bAdderDone = true;
        SetEvent(hTurnAdded);
    });
    std::vector<std::string> vecNames = vecUsers, vecValues{"Last=u3"};
    // One listing that goes wrong is enough to see: the rest would repeat it.
    bool bLastRound = false;
    while (!bLastRound && vecNames == vecUsers && vecValues == std::vector<std::string>{"Last=u3"})
    {
        // Bounded: a listing goes ahead anyway after it. The listing after the adder ended is
        // the last.
        WaitForSingleObject(hTurnAdded, 10000);
        bLastRound = bAdderDone.load();
        SetEvent(hListingStarts);
        vecNames.clear();
        vecValues.clear();
        try
        {
            for (CSubKeyIterator it = rcpUsers->SubKeysBegin(); it != rcpUsers->SubKeysEnd(); ++it)
                vecNames.push_back(it.GetSubKeyName());
            for (CValueIterator it = rcpUsers->ValuesBegin(); it != rcpUsers->ValuesEnd(); ++it)
                vecValues.push_back(it.GetValueName() + "=" + it.GetValue().GetStringValue());
        }
        catch (const std::exception& e)
        {
            vecNames.push_back(std::string("error: ") + e.what());
        }
        ++nListed;
    }
    bListerDone = true;
    SetEvent(hListingStarts);
    adder.join();
    CloseHandle(hTurnAdded);
    CloseHandle(hListingStarts);
    EXPECT_EQ(vecUsers, vecNames) << "listing " << nListed.load();
    EXPECT_EQ(std::vector<std::string>{"Last=u3"}, vecValues) << "listing " << nListed.load();
    EXPECT_EQ("", sAdderError);
    // The count of listings ended the adds, not their most.
    EXPECT_GE(nListed.load(), nListings);
    EXPECT_EQ(static_cast<size_t>(nAdded), SubKeyNames(m_rcpTop->OpenSubKey("Users\\u3\\Apps")).size());
}

// Records the walk as text.
class CRecordingVisitor : public CPathVisitor
{
public:
    std::vector<std::string> m_vecCalls;
    void VisitKey(IKey* pKey) override
    {
        CPathVisitor::VisitKey(pKey);
        m_vecCalls.push_back("key " + GetCurrentPath());
    }
    void VisitValue(const CValue* pValue) override { m_vecCalls.push_back("value " + pValue->GetName()); }
    void LeaveKey(IKey* pKey) override
    {
        m_vecCalls.push_back("leave " + pKey->GetName());
        CPathVisitor::LeaveKey(pKey);
    }
};

TEST_F(BlobKeyTest, AcceptWalksValuesBeforeSubKeys)
{
    KeyHandle rcpKey = m_rcpTop->CreateSubKey("K", false);
    rcpKey->SetUnsignedNumberValue("x", 1);
    rcpKey->SetUnsignedNumberValue("y", 2);
    rcpKey->CreateSubKey("S", false)->SetStringValue("z", "3");
    CRecordingVisitor visitor;
    rcpKey->Accept(visitor);
    EXPECT_EQ((std::vector<std::string>{"key K\\", "value x", "value y", "key K\\S\\", "value z", "leave S", "leave K"}),
              visitor.m_vecCalls);
    EXPECT_EQ("", visitor.GetCurrentPath());
}

TEST_F(BlobKeyTest, TheFileIsWrittenOnlyWhenTheLastHandleGoes)
{
    {
        KeyHandle rcpKey = m_rcpTop->CreateSubKey("K", false);
        m_rcpTop = KeyHandle();
        rcpKey->SetStringValue("v", "late");
        // Still held: the file is open exclusively and cannot be read.
        EXPECT_EQ("", testsupport::ReadFileBytes(m_sPath));
    }
    EXPECT_NE(std::string::npos, testsupport::ReadFileBytes(m_sPath).find(std::string("late\0", 5)));
}

TEST_F(BlobKeyTest, RegistrySlotsWorkOnPathsAndTheTopKey)
{
    m_rcpTop = KeyHandle();
    m_Registry.CreateKey("Client\\_Users", false);
    m_Registry.SetStringValue("Client", "RootDir", "C:\\Games");
    m_Registry.SetUnsignedNumberValue("", "top", 5);
    EXPECT_TRUE(m_Registry.ValueExists("", "top"));
    EXPECT_TRUE(m_Registry.ValueExists("Client", "RootDir"));
    EXPECT_FALSE(m_Registry.ValueExists("Missing", "RootDir"));
    EXPECT_THROW(m_Registry.SetStringValue("Missing", "v", "x"), CBlobException);
    EXPECT_FALSE(m_Registry.KeyExists("Missing"));
    m_Registry.DeleteValueNoThrow("Missing", "v");
    m_Registry.DeleteKeyNoThrow("Missing");
    m_Registry.DeleteKeyTree("Client");
    EXPECT_FALSE(m_Registry.KeyExists("Client"));
}

} // namespace
