/*
 * Checks how the sub-key and value iterators of a registry key, and a visitor sent through it,
 * behave against the real Windows registry. The tests change entries by two routes: through
 * m_pKey, the wrapper under test, and through m_TestKey or plain Windows calls, which the wrapper
 * takes no part in. Each walk is then compared with what the registry holds at that moment,
 * including entries added, removed or enlarged after an iterator was made. Results are sorted, put
 * in a map or searched by name where several entries exist, because enumeration order is not
 * something to rely on.
 */
#include "Common/Registry/Win32RegistryKey.h"

#include "Common/Registry/RegistryExceptions.h"
#include "Common/Registry/Visitor.h"
#include "Win32TestKey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace registry;

namespace {

class Win32IteratorsTest : public ::testing::Test
{
protected:
    Win32IteratorsTest() : m_pKey(new CWin32Key(m_TestKey.Name(), m_TestKey.OpenRaw())) {}

    // Sorted so that the expected lists do not depend on the order in which the registry hands out
    // sub-keys.
    std::vector<std::string> SubKeyNames(IKey& key)
    {
        std::vector<std::string> vecNames;
        for (CSubKeyIterator it = key.SubKeysBegin(); it != key.SubKeysEnd(); ++it)
            vecNames.push_back(it.GetSubKeyName());
        std::sort(vecNames.begin(), vecNames.end());
        return vecNames;
    }

    std::map<std::string, std::string> ValueTexts(IKey& key)
    {
        std::map<std::string, std::string> texts;
        // ValuesEnd() is asked for again on each pass, so the loop compares with a fresh end;
        // other tests keep an old end on purpose.
        for (CValueIterator it = key.ValuesBegin(); it != key.ValuesEnd(); ++it)
        {
            std::string sText;
            it.ToString(sText);
            texts[it.GetValueName()] = sText;
            // The name read alone and the name inside the full value come from separate calls and
            // must agree for each entry.
            EXPECT_EQ(it.GetValueName(), it.GetValue().GetName());
        }
        return texts;
    }

    // Opening a missing key through the test helper creates it, so opening and closing at once is
    // enough to add a sub-key without m_pKey.
    void CreateRaw(const std::string& sBelow) { RegCloseKey(m_TestKey.OpenRaw(sBelow)); }

    // Must stay declared before m_pKey: the constructor takes the name and a raw handle from it,
    // and reverse destruction lets the wrapper go first.
    CWin32TestKey m_TestKey;
    std::unique_ptr<CWin32Key> m_pKey;
};

} // namespace

TEST_F(Win32IteratorsTest, AnEmptyKeyBeginsAtItsEndAndStaysThere)
{
    CSubKeyIterator itSub = m_pKey->SubKeysBegin();
    EXPECT_TRUE(itSub == m_pKey->SubKeysEnd());
    // Stepping past the end must leave the iterator equal to the end, not one position beyond it.
    ++itSub;
    EXPECT_TRUE(itSub == m_pKey->SubKeysEnd());
    CValueIterator itValue = m_pKey->ValuesBegin();
    EXPECT_TRUE(itValue == m_pKey->ValuesEnd());
    ++itValue;
    EXPECT_TRUE(itValue == m_pKey->ValuesEnd());

    // Positions are compared, not keys: another empty key's end is the same place.
    KeyHandle rcpOther = m_pKey->CreateSubKey("Other", false);
    EXPECT_TRUE(rcpOther->SubKeysBegin() == m_pKey->SubKeysEnd());
    EXPECT_TRUE(m_pKey->ValuesBegin() == rcpOther->ValuesEnd());
}

TEST_F(Win32IteratorsTest, ReadingAtTheEndIsTheSystemsNoMoreItems)
{
    // With one entry of each kind, the end lies behind a real entry, so reading there must not
    // fall back to that entry.
    m_pKey->CreateSubKey("Only", false);
    m_pKey->SetStringValue("only", "x");
    try
    {
        m_pKey->SubKeysEnd().GetSubKeyName();
        // FAIL returns from the test, so a call that does not throw cannot pass by merely skipping
        // the catch block.
        FAIL();
    }
    catch (const CWin32Exception& e)
    {
        EXPECT_EQ(static_cast<uint32_t>(ERROR_NO_MORE_ITEMS), e.GetSystemErrorNumber());
        // A result of 0 from find means the text starts with this prefix. What follows the number
        // is not compared. 259 is ERROR_NO_MORE_ITEMS.
        EXPECT_EQ(0, std::string(e.what()).find("Failed to query subkey of key " + m_TestKey.Name() + ", Win32 Error 259 "))
            << e.what();
    }
    try
    {
        m_pKey->ValuesEnd().GetValue();
        FAIL();
    }
    catch (const CWin32Exception& e)
    {
        EXPECT_EQ(static_cast<uint32_t>(ERROR_NO_MORE_ITEMS), e.GetSystemErrorNumber());
        EXPECT_EQ(0, std::string(e.what()).find("Failed to query value of key " + m_TestKey.Name() + ", Win32 Error 259 "))
            << e.what();
    }
}

TEST_F(Win32IteratorsTest, AWalkReadsEverySubKeyAndValue)
{
    m_pKey->CreateSubKey("b", false);
    m_pKey->CreateSubKey("aa", false);
    m_pKey->CreateSubKey("a", false);
    m_pKey->SetStringValue("str", "abc");
    m_pKey->SetUnsignedNumberValue("num", 258);
    const uint8_t au8Bytes[] = {0x00, 0xFF, 0x10};
    m_pKey->SetBinaryValue("bin", au8Bytes, sizeof(au8Bytes));
    // A value with no data at all: its text must still carry the prefix, giving a bare "0x".
    m_TestKey.SetRaw("nobytes", REG_BINARY, "", 0);
    const DWORD dwOne = 1;
    m_TestKey.SetRaw("one", REG_DWORD, &dwOne, sizeof(dwOne));

    EXPECT_EQ((std::vector<std::string>{"a", "aa", "b"}), SubKeyNames(*m_pKey));
    // Numbers print as eight hex digits, so 258 becomes 0x00000102. Binary data prints two
    // lowercase digits per byte with zeros kept, so 00 FF 10 becomes 0x00ff10.
    const std::map<std::string, std::string> expected = {
        {"str", "String: abc"},      {"num", "Number: 0x00000102"}, {"bin", "Binary: 0x00ff10"},
        {"nobytes", "Binary: 0x"}, {"one", "Number: 0x00000001"},
    };
    EXPECT_EQ(expected, ValueTexts(*m_pKey));

    CValueIterator it = m_pKey->ValuesBegin();
    // The end is tested before the name because reading a name at the end throws.
    while (it != m_pKey->ValuesEnd() && it.GetValueName() != "one")
        ++it;
    ASSERT_TRUE(it != m_pKey->ValuesEnd());
    EXPECT_EQ(CValue::eUnsignedNumber, it.GetValue().GetType());
    EXPECT_EQ(1u, it.GetValue().GetUnsignedNumberValue());

    // Sub-keys open through the iterator, exclusively like any other open.
    CSubKeyIterator itSub = m_pKey->SubKeysBegin();
    KeyHandle rcpSub = itSub.OpenSubKey();
    EXPECT_EQ(itSub.GetSubKeyName(), rcpSub->GetName());
}

// The end is where the system says so: entries made or removed since the key last counted,
// through another handle or another process, neither cut the walk short nor break it.
TEST_F(Win32IteratorsTest, AWalkEndsWhereTheSystemHasNoMoreItems)
{
    m_pKey->CreateSubKey("first", false);
    m_pKey->SetStringValue("v1", "x");
    // Both ends are taken while the key has one sub-key and one value, and are used again after
    // the counts have changed.
    CSubKeyIterator itSubEnd = m_pKey->SubKeysEnd();
    CValueIterator itValueEnd = m_pKey->ValuesEnd();

    CreateRaw("second");
    CreateRaw("third");
    // The size counts the closing zero: one letter plus one byte makes 2.
    m_TestKey.SetRaw("v2", REG_SZ, "y", 2);
    m_TestKey.SetRaw("v3", REG_SZ, "z", 2);

    EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), SubKeyNames(*m_pKey));
    EXPECT_EQ(3u, ValueTexts(*m_pKey).size());
    // Even against an end taken before the additions.
    size_t nSeen = 0;
    // If the end were the position counted earlier, this loop would stop after one sub-key; it has
    // to reach all three.
    for (CSubKeyIterator it = m_pKey->SubKeysBegin(); it != itSubEnd; ++it)
        ++nSeen;
    EXPECT_EQ(3u, nSeen);

    // Removed behind the key's back: the walk is shorter and reads nothing that is gone.
    HKEY hkey = m_TestKey.OpenRaw();
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(hkey, "second"));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(hkey, "third"));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(hkey, "v2"));
    RegCloseKey(hkey);
    EXPECT_EQ((std::vector<std::string>{"first"}), SubKeyNames(*m_pKey));
    nSeen = 0;
    for (CValueIterator it = m_pKey->ValuesBegin(); it != itValueEnd; ++it)
    {
        // Reading the value makes the test fail with an exception if the walk stops on an entry
        // that is gone.
        it.GetValue();
        ++nSeen;
    }
    // Of v1, v2 and v3 only v2 was deleted, so two remain, although the end dates from when there
    // was one.
    EXPECT_EQ(2u, nSeen);
}

TEST_F(Win32IteratorsTest, NamesAndDataThatOutgrewTheCountAreReadWhole)
{
    m_pKey->CreateSubKey("s", false);
    m_pKey->SetStringValue("v", "x");
    CSubKeyIterator itSub = m_pKey->SubKeysBegin();
    CValueIterator itValue = m_pKey->ValuesBegin();

    // Each iterator sized its buffers for one-letter names and 2 bytes of data.
    HKEY hkey = m_TestKey.OpenRaw();
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(hkey, "s"));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(hkey, "v"));
    RegCloseKey(hkey);
    // Key names may have up to 255 characters and value names far more, so 200 and 300 are both
    // legal.
    const std::string sLongKey(200, 'k');
    const std::string sLongValue(300, 'n');
    const std::string sLongData(5000, 'd');
    CreateRaw(sLongKey);
    m_TestKey.SetRaw(sLongValue, REG_SZ, sLongData.c_str(), static_cast<DWORD>(sLongData.size() + 1));

    // The iterators still stand at the first position, where the long entries have taken the place
    // of the deleted ones. They must read what is there now and enlarge their buffers to fit.
    EXPECT_EQ(sLongKey, itSub.GetSubKeyName());
    EXPECT_EQ(sLongValue, itValue.GetValueName());
    const CValue value = itValue.GetValue();
    EXPECT_EQ(sLongValue, value.GetName());
    EXPECT_EQ(sLongData, value.GetStringValue());
}

TEST_F(Win32IteratorsTest, ValuesOfOtherTypesOrSizesAreErrors)
{
    m_TestKey.SetRaw("expand", REG_EXPAND_SZ, "%PATH%", 7);
    CValueIterator it = m_pKey->ValuesBegin();
    // The name can be read even though the type is not supported; the exception comes when the
    // data is asked for.
    EXPECT_EQ("expand", it.GetValueName());
    try
    {
        it.GetValue();
        FAIL();
    }
    catch (const CTypeMismatchException& e)
    {
        EXPECT_STREQ("Type mismatch on value \"expand\", expected {String,UnsignedNumber,Binary} but got Unknown",
                     e.what());
    }
    std::string sText = "unchanged";
    EXPECT_THROW(it.ToString(sText), CTypeMismatchException);
    // A failed conversion must leave the caller's string as it was.
    EXPECT_EQ("unchanged", sText);

    HKEY hkey = m_TestKey.OpenRaw();
    // Removed so that "short" is the sole value and ValuesBegin() is certain to stand on it.
    RegDeleteValueA(hkey, "expand");
    RegCloseKey(hkey);
    const uint8_t au8Two[] = {1, 2};
    // A REG_DWORD holds four bytes, but the registry stores these two as given, so the reader has
    // to check the size itself.
    m_TestKey.SetRaw("short", REG_DWORD, au8Two, 2);
    EXPECT_THROW(m_pKey->ValuesBegin().GetValue(), CException);
}

TEST_F(Win32IteratorsTest, TheUnnamedValueIsWalkedWithAnEmptyName)
{
    m_TestKey.SetRaw("", REG_SZ, "default", 8);
    CValueIterator it = m_pKey->ValuesBegin();
    ASSERT_TRUE(it != m_pKey->ValuesEnd());
    EXPECT_EQ("", it.GetValueName());
    testsupport::CExpectAssertions expect;
    EXPECT_EQ("default", it.GetValue().GetStringValue());
}

namespace {

// Writes down the order of the visitor calls. It hands key calls on to CPathVisitor, which keeps
// the current path.
class CRecordingVisitor : public CPathVisitor
{
public:
    void VisitKey(IKey* pKey) override
    {
        // The base goes first so that the path recorded next already includes this key. LeaveKey
        // mirrors this and calls the base last.
        CPathVisitor::VisitKey(pKey);
        m_vecCalls.push_back("key " + GetCurrentPath());
    }
    void VisitValue(const CValue* pValue) override { m_vecCalls.push_back("value " + pValue->GetName()); }
    void LeaveKey(IKey* pKey) override
    {
        m_vecCalls.push_back("leave " + pKey->GetName());
        CPathVisitor::LeaveKey(pKey);
    }
    std::vector<std::string> m_vecCalls;
};

} // namespace

TEST_F(Win32IteratorsTest, AVisitorWalksValuesBeforeSubKeys)
{
    m_pKey->SetStringValue("v", "1");
    // The returned handle is a temporary released at the end of this statement, so "sub" is not
    // held when Accept walks the tree.
    m_pKey->CreateSubKey("sub", false)->SetUnsignedNumberValue("w", 2);

    m_pKey->SetUnsignedNumberValue("u", 3);
    CRecordingVisitor visitor;
    m_pKey->Accept(visitor);
    // Seven calls: enter the root, two values, enter sub, its one value, leave sub, leave the
    // root. ASSERT stops the test here because the lines below index into the list.
    ASSERT_EQ(7u, visitor.m_vecCalls.size());
    EXPECT_EQ("key " + m_TestKey.Name() + "\\", visitor.m_vecCalls[0]);
    // Takes calls 1 and 2, the root's values, and sorts them since either may come first.
    std::vector<std::string> vecValues(visitor.m_vecCalls.begin() + 1, visitor.m_vecCalls.begin() + 3);
    std::sort(vecValues.begin(), vecValues.end());
    EXPECT_EQ((std::vector<std::string>{"value u", "value v"}), vecValues);
    EXPECT_EQ("key " + m_TestKey.Name() + "\\sub\\", visitor.m_vecCalls[3]);
    EXPECT_EQ("value w", visitor.m_vecCalls[4]);
    EXPECT_EQ("leave sub", visitor.m_vecCalls[5]);
    EXPECT_EQ("leave " + m_TestKey.Name(), visitor.m_vecCalls[6]);
    // An empty path at the end shows that each key entered was also left.
    EXPECT_EQ("", visitor.GetCurrentPath());
}
