/*
 * Exercises the registry classes against the real Windows registry, reaching keys and values by
 * path below a hive as well as through key handles. Tests that need keys take a CWin32TestKey for
 * a unique path and check some results through its raw access, which goes round the code under
 * test. A key below the top is in use while a KeyHandle to it lives, so tests drop a handle, or
 * never store it, before they reach the same path again. The last two tests build a registry on
 * the stack instead of using the shared instance, so that it ends before the handles it gave out.
 */
#include "Common/Registry/Win32Registry.h"

#include "Common/Registry/RegistryExceptions.h"
#include "Win32TestKey.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

using namespace registry;

namespace {

// Compares at most the prefix's length from the start of s, so an s shorter than the prefix gives
// false and an empty prefix gives true.
bool StartsWith(const std::string& s, const std::string& sPrefix)
{
    return s.compare(0, sPrefix.size(), sPrefix) == 0;
}

} // namespace

TEST(Win32RegistryTest, EachHiveHasOneSharedInstance)
{
    RegistryHandle rcpUser1 = CWin32CurrentUserRegistry::GetInstance();
    RegistryHandle rcpUser2 = CWin32CurrentUserRegistry::GetInstance();
    RegistryHandle rcpMachine = CWin32LocalMachineRegistry::GetInstance();
    EXPECT_EQ(rcpUser1.get(), rcpUser2.get());
    EXPECT_NE(rcpUser1.get(), rcpMachine.get());
    EXPECT_EQ(rcpMachine.get(), CWin32LocalMachineRegistry::GetInstance().get());

    // The top key's handle takes no lock: any number may be held at once.
    KeyHandle rcpTop1 = rcpUser1->OpenKey("");
    KeyHandle rcpTop2 = rcpUser1->OpenKey("");
    EXPECT_EQ(rcpTop1.get(), rcpTop2.get());
    EXPECT_EQ("HEY_CURRENT_USER", rcpTop1->GetName());
    EXPECT_EQ("HEY_LOCAL_MACHINE", rcpMachine->OpenKey("")->GetName());
    EXPECT_TRUE(rcpTop1->SubKeyExists("Software"));
}

TEST(Win32RegistryTest, ValuesByPathNeverCreateTheKey)
{
    CWin32TestKey testKey;
    RegistryHandle rcpRegistry = CWin32CurrentUserRegistry::GetInstance();
    // CWin32TestKey's constructor only composes names, so here even the parent of Missing does not
    // exist yet.
    const std::string sMissing = testKey.Path() + "\\Missing";

    EXPECT_FALSE(rcpRegistry->ValueExists(sMissing, "v"));
    try
    {
        std::string sValue;
        rcpRegistry->GetStringValue(sMissing, "v", sValue);
        // Reached only if the read did not throw; FAIL also leaves the test at once.
        FAIL();
    }
    catch (const CWin32Exception& e)
    {
        // Only the part up to "Details: " is compared; what follows it is left open.
        EXPECT_TRUE(StartsWith(e.what(), "Failed to open key HEY_CURRENT_USER\\" + sMissing + "\nDetails: "))
            << e.what();
    }
    EXPECT_THROW(rcpRegistry->SetStringValue(sMissing, "v", "x"), CException);
    // The failed write above must not have left the key behind.
    EXPECT_FALSE(rcpRegistry->KeyExists(sMissing));
    rcpRegistry->DeleteValueNoThrow(sMissing, "v");

    // Has to make the test's own key on the way to Here. The returned handle is a temporary that
    // ends with this statement, which leaves the path free for the calls by path below.
    rcpRegistry->CreateKey(testKey.Path() + "\\Here", false);
    const std::string sHere = testKey.Path() + "\\Here";
    // The other quiet case: the key is there but the value is not.
    rcpRegistry->DeleteValueNoThrow(sHere, "v");
    rcpRegistry->SetStringValue(sHere, "v", "text");
    rcpRegistry->SetUnsignedNumberValue(sHere, "n", 42);
    const uint8_t au8Data[] = {9, 8, 7};
    rcpRegistry->SetBinaryValue(sHere, "b", au8Data, sizeof(au8Data));
    EXPECT_TRUE(rcpRegistry->ValueExists(sHere, "v"));

    std::string sValue;
    rcpRegistry->GetStringValue(sHere, "v", sValue);
    EXPECT_EQ("text", sValue);
    uint32_t u32Number = 0;
    rcpRegistry->GetUnsignedNumberValue(sHere, "n", &u32Number);
    EXPECT_EQ(42u, u32Number);
    uint8_t au8Out[3] = {};
    uint32_t u32Read = 0;
    // Takes the buffer's capacity and reports the bytes read apart from it; u32Read starts at 0,
    // so the 3 must come from the call.
    rcpRegistry->GetBinaryValue(sHere, "b", au8Out, sizeof(au8Out), &u32Read);
    EXPECT_EQ(3u, u32Read);
    EXPECT_EQ(0, memcmp(au8Data, au8Out, 3));

    rcpRegistry->DeleteValue(sHere, "v");
    EXPECT_FALSE(rcpRegistry->ValueExists(sHere, "v"));
    rcpRegistry->DeleteValueNoThrow(sHere, "v");
}

TEST(Win32RegistryTest, AnEmptyPathNamesTheHivesRoot)
{
    RegistryHandle rcpRegistry = CWin32CurrentUserRegistry::GetInstance();
    const std::string sValueName = testsupport::UniqueName("TavonWinRegRootValue");
    EXPECT_FALSE(rcpRegistry->ValueExists("", sValueName));
    // Written through the platform so that the empty path is checked against a value known to sit
    // in the hive's root. The size counts the terminating null: 4 characters and 1 make 5.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(HKEY_CURRENT_USER, sValueName.c_str(), 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>("root"), 5));
    EXPECT_TRUE(rcpRegistry->ValueExists("", sValueName));
    std::string sValue;
    rcpRegistry->GetStringValue("", sValueName, sValue);
    EXPECT_EQ("root", sValue);
    // Also the cleanup: the value lies outside any CWin32TestKey, whose destructor would have
    // removed it.
    rcpRegistry->DeleteValue("", sValueName);
    EXPECT_FALSE(rcpRegistry->ValueExists("", sValueName));
}

TEST(Win32RegistryTest, CreateOpensAnExistingPathAndHoldsIt)
{
    CWin32TestKey testKey;
    // Makes Run with a value in it before CreateKey sees the path; finding the marker afterwards
    // shows that the existing key was opened.
    testKey.SetRaw("marker", REG_SZ, "kept", 5, "Run");
    RegistryHandle rcpRegistry = CWin32CurrentUserRegistry::GetInstance();
    const std::string sRun = testKey.Path() + "\\Run";

    KeyHandle rcpRun = rcpRegistry->CreateKey(sRun, false);
    EXPECT_TRUE(rcpRun->ValueExists("marker"));
    rcpRun->SetStringValue("Tavon", "C:\\Tavon.exe");

    // While the handle lives the path is taken, from this thread or any other.
    std::string sError;
    // An exception leaving a thread's function would end the process, so its text is carried out
    // in sError, which is read only after the join. If nothing is thrown, sError stays empty and
    // the check below fails.
    std::thread other([&] {
        try
        {
            std::string sValue;
            rcpRegistry->GetStringValue(sRun, "Tavon", sValue);
        }
        catch (const CException& e)
        {
            sError = e.what();
        }
    });
    other.join();
    EXPECT_NE(std::string::npos, sError.find("Unable to open sub key already in use")) << sError;

    // Assigning an empty handle releases the path; the read by path below would otherwise be
    // refused as the other thread's was.
    rcpRun = KeyHandle();
    std::string sValue;
    rcpRegistry->GetStringValue(sRun, "Tavon", sValue);
    EXPECT_EQ("C:\\Tavon.exe", sValue);
    rcpRegistry->DeleteValueNoThrow(sRun, "Tavon");
    EXPECT_FALSE(rcpRegistry->ValueExists(sRun, "Tavon"));
}

TEST(Win32RegistryTest, DeletesOfKeysAndTrees)
{
    CWin32TestKey testKey;
    RegistryHandle rcpRegistry = CWin32CurrentUserRegistry::GetInstance();
    const std::string sTree = testKey.Path() + "\\Tree";
    // The temporary handle lives until the value is written and then frees Leaf, so that the
    // deletes below do not meet it in use.
    rcpRegistry->CreateKey(sTree + "\\Leaf", false)->SetStringValue("v", "x");

    rcpRegistry->DeleteKeyNoThrow(testKey.Path() + "\\Missing");
    rcpRegistry->DeleteKeyTreeNoThrow(testKey.Path() + "\\Missing");
    EXPECT_THROW(rcpRegistry->DeleteKey(testKey.Path() + "\\Missing"), CException);

    // The platform refuses to delete a key that has sub-keys; the quiet form stays quiet.
    rcpRegistry->DeleteKeyNoThrow(sTree);
    EXPECT_TRUE(rcpRegistry->KeyExists(sTree + "\\Leaf"));

    // Leaf holds a value but no sub-keys, and a value does not stop a plain delete.
    rcpRegistry->DeleteKey(sTree + "\\Leaf");
    EXPECT_FALSE(rcpRegistry->KeyExists(sTree + "\\Leaf"));
    // Makes the just deleted Leaf again with a key below it, so the tree delete has three levels
    // to remove.
    rcpRegistry->CreateKey(sTree + "\\Leaf\\Deeper", false);
    rcpRegistry->DeleteKeyTree(sTree);
    EXPECT_FALSE(rcpRegistry->KeyExists(sTree));
    // Asks the platform directly, so an answer from the registry code's own cache cannot hide a
    // key that is still there.
    EXPECT_FALSE(testKey.ExistsRaw("Tree"));
}

TEST(Win32RegistryTest, TheTopKeyOutlivesItsRegistryWhileHeld)
{
    KeyHandle rcpTop;
    {
        CWin32CurrentUserRegistry registry;
        rcpTop = registry.OpenKey("");
    }
    EXPECT_EQ("HEY_CURRENT_USER", rcpTop->GetName());
    EXPECT_TRUE(rcpTop->SubKeyExists("Software"));
}

// A key below the top key is cached in the registry's tree; its handle must keep it alive when
// the registry goes first.
TEST(Win32RegistryTest, AKeyHandleOutlivesItsRegistry)
{
    // Declared before the handles and so destroyed after them: they are closed by the time its
    // destructor deletes the tree.
    CWin32TestKey testKey;
    KeyHandle rcpKey;
    KeyHandle rcpDeeper;
    {
        CWin32CurrentUserRegistry registry;
        rcpKey = registry.CreateKey(testKey.Path() + "\\Held", false);
        // Held is still in use through rcpKey here: holding a key does not bar the way to the keys
        // below it.
        rcpDeeper = registry.CreateKey(testKey.Path() + "\\Held\\Deeper", false);
    }
    EXPECT_EQ("Held", rcpKey->GetName());
    rcpKey->SetStringValue("s", "still here");
    std::string sValue;
    rcpKey->GetStringValue("s", sValue);
    EXPECT_EQ("still here", sValue);

    // Walks through a surviving key still use its own cache and in-use locks.
    KeyHandle rcpSibling = rcpKey->CreateSubKey("Sibling", false);
    EXPECT_TRUE(testKey.ExistsRaw("Held\\Sibling"));
    rcpDeeper->SetUnsignedNumberValue("n", 5);
    // Deeper has to be free before it is opened again; the 5 written through the old handle is
    // then read through the new one.
    rcpDeeper = KeyHandle();
    KeyHandle rcpAgain = rcpKey->OpenSubKey("Deeper");
    uint32_t u32Value = 0;
    rcpAgain->GetUnsignedNumberValue("n", &u32Value);
    EXPECT_EQ(5u, u32Value);

    // The last handle of the tree closes it; the registry's keys are untouched.
    rcpAgain = KeyHandle();
    rcpSibling = KeyHandle();
    rcpKey = KeyHandle();
    EXPECT_TRUE(testKey.ExistsRaw("Held\\Deeper"));
}
