/*
 * Checks the registry value type, its exceptions, the visitors and iterator handles, and the
 * behaviour the key and registry interfaces share, without touching a real registry. A tree of
 * shared nodes held in maps stands in for storage. The in-memory registry forwards path calls to
 * one root key, whose sub-keys and iterators hold shared pointers to the nodes they work on, so a
 * write through one key object is seen by any other on the same node. The visitor, iterator and
 * registry tests run on that tree, while the value and exception tests need no storage.
 */
#include "Common/Registry/Registry.h"
#include "Common/Registry/RegistryExceptions.h"
#include "Common/Registry/Value.h"
#include "Common/Registry/Visitor.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace registry;

namespace {

// Copies the bytes out of a binary value for easy comparison. A value of another type gives an
// empty vector, the same result as a binary value of size zero, so this helper can't tell the two
// apart.
std::vector<uint8_t> Bytes(const CValue& value)
{
    uint32_t u32Size = 0;
    const uint8_t* p = nullptr;
    try
    {
        p = value.GetBinaryValue(&u32Size);
    }
    catch (const CTypeMismatchException&)
    {
        return {};
    }
    return std::vector<uint8_t>(p, p + u32Size);
}

TEST(ValueTest, NumbersAreKeptMostSignificantFirst)
{
    const CValue fromNumber("n", 258u);
    // Least significant byte first: 0x02 + 0x01 * 256 = 258, the same number as the one passed
    // directly above.
    const uint8_t machineOrder[] = {0x02, 0x01, 0x00, 0x00};
    const CValue fromStore("n", CValue::eUnsignedNumber, machineOrder, 4);
    EXPECT_EQ(258u, fromNumber.GetUnsignedNumberValue());
    EXPECT_EQ(258u, fromStore.GetUnsignedNumberValue());
    EXPECT_EQ(CValue::eUnsignedNumber, fromStore.GetType());

    // The same 4 bytes, seen through a binary value built from the stored form.
    const uint8_t expected[] = {0x00, 0x00, 0x01, 0x02};
    const CValue asBinary("b", CValue::eBinary, expected, 4);
    EXPECT_EQ(std::vector<uint8_t>(expected, expected + 4), Bytes(asBinary));
}

TEST(ValueTest, StringsStopAtTheirFirstZeroByte)
{
    EXPECT_EQ("hello", CValue("s", std::string("hello")).GetStringValue());
    // The stated length of 5 covers a zero at index 2, so the expected text ends there and 'c' is
    // dropped.
    const uint8_t withZero[] = {'a', 'b', 0, 'c', 0};
    EXPECT_EQ("ab", CValue("s", CValue::eString, withZero, 5).GetStringValue());
    // No terminator here, so only the length of 2 can stop the read before it leaves the array.
    const uint8_t noZero[] = {'x', 'y'};
    EXPECT_EQ("xy", CValue("s", CValue::eString, noZero, 2).GetStringValue());
}

TEST(ValueTest, ReadingAnotherTypeThrowsWithBothTypeNames)
{
    const uint8_t data[] = {1, 2, 3};
    const CValue binary("Blob", data, 3);
    try
    {
        binary.GetStringValue();
        // Reached only if the call above returns normally; without it a missing exception would
        // let the test pass this block unnoticed.
        FAIL();
    }
    catch (const CTypeMismatchException& e)
    {
        EXPECT_STREQ("Type mismatch on value \"Blob\", expected String but got Binary", e.what());
    }
    EXPECT_THROW(binary.GetUnsignedNumberValue(), CTypeMismatchException);
    uint32_t u32Size = 0;
    EXPECT_THROW(CValue("s", std::string("x")).GetBinaryValue(&u32Size), CTypeMismatchException);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 3), Bytes(binary));
}

TEST(ValueTest, CopiesAreIndependent)
{
    CValue a("a", 1u);
    CValue b("b", std::string("text"));
    // Assignment replaces everything, not just the data: the number named "a" becomes a string
    // named "b".
    a = b;
    EXPECT_EQ("b", a.GetName());
    EXPECT_EQ("text", a.GetStringValue());
    // Overwriting the source shows that the earlier assignment left the two objects with no shared
    // content.
    b = CValue("c", 7u);
    EXPECT_EQ("text", a.GetStringValue());
}

TEST(ValueTest, BrokenArgumentsAreReported)
{
    // Must be created before the two values below, because their constructors are what should add
    // the records read afterwards.
    testsupport::CExpectAssertions expect;
    const uint8_t three[] = {1, 2, 3};
    const CValue odd("n", CValue::eUnsignedNumber, three, 3);
    const CValue unnamed("", 5u);
    std::vector<std::string> vecNames;
    for (const auto& r : expect.Records())
        vecNames.push_back(r.sName);
    // Looks the names up instead of comparing the whole list, so further records or a different
    // order don't break the test.
    EXPECT_NE(vecNames.end(), std::find(vecNames.begin(), vecNames.end(), "ValidUnsignedNumberSize"));
    EXPECT_NE(vecNames.end(), std::find(vecNames.begin(), vecNames.end(), "NonNullValueName"));
}

TEST(RegistryExceptionTest, FixedMessages)
{
    EXPECT_STREQ("The registry is in use by another process, timeout expired", CInUseException().what());
    EXPECT_STREQ("Value \"Client\\RootDir\" does not exist", CValueDoesNotExistException("Client", "RootDir").what());
    // Binding the temporary to a const reference keeps it alive to the end of the test, so the
    // base-class calls below are valid.
    const CException& base = CBlobException("bad");
    EXPECT_EQ(0u, base.GetErrorCode());
    EXPECT_STREQ("bad", base.what());
}

// An in-memory key tree, enough to drive the interfaces' shared behaviour.
struct SNode
{
    // Sorted by name, which gives the fixed visiting order that the visitor test compares against.
    std::map<std::string, CValue> mapValues;
    // Shared ownership lets a key object keep using its node after the entry is erased from the
    // parent.
    std::map<std::string, std::shared_ptr<SNode>> mapKeys;
};

class CMemoryKey;

class CMemoryValueIterator : public IValueIteratorImpl
{
public:
    // Holding the node keeps the map alive for as long as the iterator points into it. pnDeleted
    // may be null; otherwise it must outlive this object, as the destructor increments it.
    CMemoryValueIterator(std::shared_ptr<SNode> pNode, bool bEnd, int* pnDeleted)
        : m_pNode(pNode), m_it(bEnd ? pNode->mapValues.end() : pNode->mapValues.begin()), m_pnDeleted(pnDeleted) {}
    ~CMemoryValueIterator() override
    {
        if (m_pnDeleted)
            ++*m_pnDeleted;
    }
    void Next() override { ++m_it; }
    bool IsEqual(const IValueIteratorImpl& other) const override
    {
        // The cast is unchecked, so the other side must be this same class, and both must walk the
        // same node's map, since iterators of different maps can't be compared.
        return m_it == static_cast<const CMemoryValueIterator&>(other).m_it;
    }
    std::string GetValueName() const override { return m_it->first; }
    CValue GetValue() const override { return m_it->second; }
    void ToString(std::string& sOut) const override { sOut = m_it->first; }

private:
    std::shared_ptr<SNode> m_pNode;
    std::map<std::string, CValue>::iterator m_it;
    int* m_pnDeleted;
};

class CMemorySubKeyIterator : public ISubKeyIteratorImpl
{
public:
    CMemorySubKeyIterator(std::shared_ptr<SNode> pNode, bool bEnd)
        : m_pNode(pNode), m_it(bEnd ? pNode->mapKeys.end() : pNode->mapKeys.begin()) {}
    void Next() override { ++m_it; }
    bool IsEqual(const ISubKeyIteratorImpl& other) const override
    {
        return m_it == static_cast<const CMemorySubKeyIterator&>(other).m_it;
    }
    std::string GetSubKeyName() const override { return m_it->first; }
    // Defined after CMemoryKey, because creating one needs the complete class.
    KeyHandle OpenSubKey() const override;

private:
    std::shared_ptr<SNode> m_pNode;
    std::map<std::string, std::shared_ptr<SNode>>::iterator m_it;
};

class CMemoryKey : public IKey
{
public:
    CMemoryKey(const std::string& sName, std::shared_ptr<SNode> pNode) : IKey(sName), m_pNode(pNode) {}

    // Opens the sub-key if it exists, keeping its contents, and creates it otherwise. The flag is
    // ignored.
    KeyHandle CreateSubKey(const std::string& sName, bool) override
    {
        // operator[] inserts a null pointer for a new name; the reference then lets the next step
        // fill that same slot.
        auto& p = m_pNode->mapKeys[sName];
        if (!p)
            p = std::make_shared<SNode>();
        return KeyHandle(new CMemoryKey(sName, p));
    }
    KeyHandle OpenSubKey(const std::string& sName) override
    {
        // Uses find rather than operator[], so a failed open leaves no empty entry behind.
        auto it = m_pNode->mapKeys.find(sName);
        if (it == m_pNode->mapKeys.end())
            throw CException("Failed to open key " + sName, CException::eNoSystemError);
        return KeyHandle(new CMemoryKey(sName, it->second));
    }
    void DeleteSubKey(const std::string& sName) override
    {
        // A reserved name that raises an error outside the registry hierarchy, used to check what
        // the no-throw forms let through.
        if (sName == "throws-other")
            throw std::logic_error("not a registry error");
        if (m_pNode->mapKeys.erase(sName) == 0)
            throw CException("Failed to delete key " + sName, CException::eNoSystemError);
    }
    // Erasing an entry releases everything below it as well, and DeleteSubKey doesn't refuse a key
    // that has children, so both operations are the same here.
    void DeleteSubKeyTree(const std::string& sName) override { DeleteSubKey(sName); }
    bool SubKeyExists(const std::string& sName) override { return m_pNode->mapKeys.count(sName) != 0; }
    void SetBinaryValue(const std::string& sName, const uint8_t* p, uint32_t u) override
    {
        // emplace leaves an existing entry alone, so without the erase a second write to the same
        // name would keep the old value.
        m_pNode->mapValues.erase(sName);
        m_pNode->mapValues.emplace(sName, CValue(sName, p, u));
    }
    void SetUnsignedNumberValue(const std::string& sName, uint32_t u) override
    {
        m_pNode->mapValues.erase(sName);
        m_pNode->mapValues.emplace(sName, CValue(sName, u));
    }
    void SetStringValue(const std::string& sName, const std::string& s) override
    {
        m_pNode->mapValues.erase(sName);
        m_pNode->mapValues.emplace(sName, CValue(sName, s));
    }
    void GetBinaryValue(const std::string&, uint8_t*, uint32_t, uint32_t*) override {}
    void GetUnsignedNumberValue(const std::string& sName, uint32_t* pu) override
    {
        *pu = Find(sName).GetUnsignedNumberValue();
    }
    void GetStringValue(const std::string& sName, std::string& s) override { s = Find(sName).GetStringValue(); }
    void DeleteValue(const std::string& sName) override
    {
        if (m_pNode->mapValues.erase(sName) == 0)
            throw CValueDoesNotExistException(GetName(), sName);
    }
    void DeleteValueNoThrow(const std::string& sName) override { m_pNode->mapValues.erase(sName); }
    bool ValueExists(const std::string& sName) override { return m_pNode->mapValues.count(sName) != 0; }
    CSubKeyIterator SubKeysBegin() override { return CSubKeyIterator(new CMemorySubKeyIterator(m_pNode, false)); }
    CSubKeyIterator SubKeysEnd() override { return CSubKeyIterator(new CMemorySubKeyIterator(m_pNode, true)); }
    CValueIterator ValuesBegin() override { return CValueIterator(new CMemoryValueIterator(m_pNode, false, nullptr)); }
    CValueIterator ValuesEnd() override { return CValueIterator(new CMemoryValueIterator(m_pNode, true, nullptr)); }

    // Public so that the registry can build further key objects on the root's node.
    std::shared_ptr<SNode> m_pNode;

private:
    // The reference points into the map and dies when that value is erased, which every setter
    // does for its name; use it at once.
    const CValue& Find(const std::string& sName)
    {
        auto it = m_pNode->mapValues.find(sName);
        if (it == m_pNode->mapValues.end())
            throw CValueDoesNotExistException(GetName(), sName);
        return it->second;
    }
};

KeyHandle CMemorySubKeyIterator::OpenSubKey() const
{
    return KeyHandle(new CMemoryKey(m_it->first, m_it->second));
}

// Paths of one level are enough here.
class CMemoryRegistry : public IRegistry
{
public:
    CMemoryRegistry() : m_Top("Top", std::make_shared<SNode>()) {}
    KeyHandle CreateKey(const std::string& s, bool b) override { return m_Top.CreateSubKey(s, b); }
    KeyHandle OpenKey(const std::string& s) override
    {
        // An empty path means the root. It gets a new key object on the shared node, since m_Top
        // is a member and must not be handed to an owning handle.
        return s.empty() ? KeyHandle(new CMemoryKey("Top", m_Top.m_pNode)) : m_Top.OpenSubKey(s);
    }
    void DeleteKey(const std::string& s) override { m_Top.DeleteSubKey(s); }
    void DeleteKeyTree(const std::string& s) override { m_Top.DeleteSubKeyTree(s); }
    bool KeyExists(const std::string& s) override { return m_Top.SubKeyExists(s); }

    CMemoryKey m_Top;
};

class CRecordingVisitor : public CPathVisitor
{
public:
    void VisitKey(IKey* pKey) override
    {
        // The base class has to extend the path first, so that the recorded path already includes
        // this key, as in "Client\Sub\".
        CPathVisitor::VisitKey(pKey);
        m_vecCalls.push_back("VisitKey " + pKey->GetName() + " @" + GetCurrentPath());
    }
    void VisitValue(const CValue* pValue) override { m_vecCalls.push_back("VisitValue " + pValue->GetName()); }
    void LeaveKey(IKey* pKey) override
    {
        m_vecCalls.push_back("LeaveKey " + pKey->GetName());
        // Needed to take the key off the path again; the test expects an empty path once the walk
        // is over.
        CPathVisitor::LeaveKey(pKey);
    }
    std::vector<std::string> m_vecCalls;
};

TEST(VisitorTest, ValuesBeforeSubKeysAndThePathFollowsTheWalk)
{
    CMemoryRegistry reg;
    KeyHandle key = reg.CreateKey("Client", false);
    key->SetStringValue("A", "1");
    key->SetUnsignedNumberValue("B", 2);
    key->CreateSubKey("Sub", false)->SetStringValue("C", "3");

    CRecordingVisitor visitor;
    key->Accept(visitor);
    EXPECT_EQ((std::vector<std::string>{"VisitKey Client @Client\\", "VisitValue A", "VisitValue B",
                                        "VisitKey Sub @Client\\Sub\\", "VisitValue C", "LeaveKey Sub",
                                        "LeaveKey Client"}),
              visitor.m_vecCalls);
    EXPECT_EQ("", visitor.GetCurrentPath());

    CVerifyVisitor verify(key);
    key->Accept(verify);
    EXPECT_EQ("", verify.GetCurrentPath());
}

TEST(IteratorHandleTest, CopiesShareOnePositionAndOneImplementation)
{
    auto pNode = std::make_shared<SNode>();
    pNode->mapValues.emplace("a", CValue("a", 1u));
    pNode->mapValues.emplace("b", CValue("b", 2u));
    int nDeleted = 0;
    {
        CValueIterator first(new CMemoryValueIterator(pNode, false, &nDeleted));
        CValueIterator copy(first);
        // Moving one handle moves both: first also goes from "a" to "b".
        ++copy;
        EXPECT_EQ("b", first.GetValueName());
        EXPECT_TRUE(first == copy);
        CValueIterator other(new CMemoryValueIterator(pNode, false, &nDeleted));
        EXPECT_TRUE(other != copy);
        // other held the only handle to the second implementation, so this assignment destroys it
        // and the counter becomes 1.
        other = copy;
        EXPECT_EQ(1, nDeleted) << "the implementation that lost its last handle";
    }
    // Three handles went out of scope, but they shared a single implementation, so the counter
    // rises only from 1 to 2.
    EXPECT_EQ(2, nDeleted);
}

TEST(RegistryInterfaceTest, ValueOperationsThroughPaths)
{
    CMemoryRegistry reg;
    reg.CreateKey("K", false);
    reg.SetStringValue("K", "S", "text");
    std::string s;
    reg.GetStringValue("K", "S", s);
    EXPECT_EQ("text", s);
    EXPECT_TRUE(reg.ValueExists("K", "S"));
    EXPECT_FALSE(reg.ValueExists("Missing", "S")) << "a missing key is no error here";
    reg.OpenKey("")->SetUnsignedNumberValue("Top", 1);
    EXPECT_TRUE(reg.ValueExists("", "Top"));

    EXPECT_THROW(reg.SetStringValue("Missing", "S", "x"), CException);
    EXPECT_FALSE(reg.KeyExists("Missing")) << "setting a value creates no key";

    // These two calls have no expectation around them; an escaping exception would itself fail the
    // test.
    reg.DeleteValueNoThrow("Missing", "S");
    reg.DeleteValueNoThrow("K", "Nope");
    EXPECT_THROW(reg.DeleteValue("K", "Nope"), CValueDoesNotExistException);
}

TEST(RegistryInterfaceTest, NoThrowFormsSwallowOnlyRegistryErrors)
{
    CMemoryRegistry reg;
    // Each missing name makes the in-memory key throw CException, which must not get out of these
    // three calls.
    reg.DeleteKeyNoThrow("Missing");
    reg.DeleteKeyTreeNoThrow("Missing");
    reg.m_Top.DeleteSubKeyNoThrow("Missing");
    // std::logic_error is no registry error, so it has to reach the caller, from the registry's
    // form as well as the key's.
    EXPECT_THROW(reg.DeleteKeyNoThrow("throws-other"), std::logic_error);
    EXPECT_THROW(reg.m_Top.DeleteSubKeyTreeNoThrow("throws-other"), std::logic_error);
}

} // namespace
