// Groups of resource lists: which lists a group takes, the order groups are served in, and the
// names of the background lists read through "reslists\bg.txt".
#include "MorvaneProto/Common/Src/MasterResourceList.h"

#include "ResourceListTestCache.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

using reslisttest::CMemoryCache;
using Zarn::CMasterResourceList;

namespace {

// "list:file" for each item, and "-" for each false answer, over a number of calls.
std::string Walk(CMasterResourceList& master, int nCalls)
{
    // The walk goes on past a false answer, because false may end just one group while older ones
    // still hold items. The dashes therefore show where each false fell, not merely that one came.
    std::string sWalk;
    char szList[260], szName[260];
    uint32_t uOffset = 0, uLen = 0;
    for (int n = 0; n < nCalls; ++n)
    {
        if (!sWalk.empty())
            sWalk += " ";
        sWalk += master.GetNext(szList, szName, &uOffset, &uLen) ? std::string(szList) + ":" + szName : "-";
    }
    return sWalk;
}

std::string ListPath(const std::string& sName)
{
    return "reslists\\" + sName + ".lst";
}

// Each test gets a fresh fixture, so the cache's call counts start at zero, and m_Cache outlives
// every master list built inside a test body.
class MasterResourceListTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_Cache.AddFile(ListPath("a1"), "x1\nx2\n");
        m_Cache.AddFile(ListPath("a2"), "x3\n");
        m_Cache.AddFile(ListPath("b1"), "y1\ny2\n");
        m_Cache.AddFile(ListPath("c1"), "z1\n");
        m_Cache.AddFile(ListPath("empty"), "");
    }

    CMemoryCache m_Cache;
};

// The names go in as a2, a1 and come out that way, so the order is the caller's and not
// alphabetical. Three items use up three of the five calls. The two dashes show that false repeats
// once nothing is left.
TEST_F(MasterResourceListTest, AGroupServesItsListsInTheOrderOfTheirNames)
{
    CMasterResourceList master(&m_Cache);
    master.AddResourceLists({"a2", "a1"}, false);
    EXPECT_EQ("a2:x3 a1:x1 a1:x2 - -", Walk(master, 5));
}

TEST_F(MasterResourceListTest, NewerGroupsAreServedFirstEvenWhileAnOlderOneIsBeingRead)
{
    CMasterResourceList master(&m_Cache);
    master.AddResourceLists({"a1", "a2"}, false);
    master.AddResourceLists({"b1"}, false);
    EXPECT_EQ("b1:y1", Walk(master, 1));
    master.AddResourceLists({"c1"}, false);
    // c1 cuts in after y1, yet b1 resumes at y2 rather than starting over. The five remaining
    // items arrive with no dash between groups: a group read to its end here gives way to the
    // older one without a false answer of its own.
    EXPECT_EQ("c1:z1 b1:y2 a1:x1 a1:x2 a2:x3 - -", Walk(master, 7));
    // Done groups stay done; a group added now is served at once.
    master.AddResourceLists({"c1"}, false);
    EXPECT_EQ("c1:z1 -", Walk(master, 2));
}

TEST_F(MasterResourceListTest, AGroupWithNothingLeftAnswersFalseOnceBeforeTheOlderGroupsGoOn)
{
    CMasterResourceList master(&m_Cache);
    master.AddResourceLists({"a2"}, false);
    master.AddResourceLists({"empty", "unknown"}, false);
    master.AddResourceLists({"c1"}, false);
    // The middle group has one list of no bytes and one the cache doesn't know, so it has no item
    // to give. It still costs one false answer between z1 and x3, which means a caller can't take
    // the first false as the end of everything.
    EXPECT_EQ("c1:z1 - a2:x3 -", Walk(master, 4));
}

TEST_F(MasterResourceListTest, ListsTheCacheDoesNotHoldAsFilesAreLeftOut)
{
    m_Cache.AddFolder(ListPath("folder"));
    CMasterResourceList master(&m_Cache);
    // The full path comes to 9 + 250 + 4 = 263 characters, longer than the 260-character buffers
    // used for names here.
    const std::string sLong(250, 'n');
    master.AddResourceLists({"unknown", "folder", "a2", sLong, "empty"}, false);
    // One info call per name, counted before any GetNext, shows that the lookup is made while
    // adding and isn't repeated for the same list.
    for (const char* szName : {"unknown", "folder", "a2", "empty"})
        EXPECT_EQ(1, m_Cache.InfoCalls(ListPath(szName))) << szName;
    // A path the cache could never hold is not asked about.
    EXPECT_EQ(0, m_Cache.InfoCalls(ListPath(sLong)));
    EXPECT_EQ("a2:x3 -", Walk(master, 2));
    // These counts are taken after the walk, so neither adding nor serving opened the folder or
    // the file of zero length.
    EXPECT_EQ(0, m_Cache.ReadCalls(ListPath("folder")));
    EXPECT_EQ(0, m_Cache.ReadCalls(ListPath("empty")));
}

TEST_F(MasterResourceListTest, NoNamesChangeNothingAndReplaceDropsTheGroupsBefore)
{
    CMasterResourceList master(&m_Cache);
    EXPECT_EQ("-", Walk(master, 1));
    master.AddResourceLists({}, false);
    master.AddResourceLists({}, true);
    // An empty set of names returns without asking the cache anything, whether or not replace is
    // set.
    EXPECT_EQ(0, m_Cache.AllInfoCalls());
    master.AddResourceLists({"a2"}, false);
    // With true the a2 group is dropped unread, so x3 is missing from the walk below and only b1's
    // two items come out.
    master.AddResourceLists({"b1"}, true);
    EXPECT_EQ("b1:y1 b1:y2 - -", Walk(master, 4));
    master.Clear();
    EXPECT_EQ("-", Walk(master, 1));
    master.AddResourceLists({"c1"}, false);
    EXPECT_EQ("c1:z1 -", Walk(master, 2));
}

TEST_F(MasterResourceListTest, ItemsCarryOffsetAndLength)
{
    // The first line gives name, offset and length; the second leaves the length off. Both end in
    // \r\n, which must not leak into the last number.
    m_Cache.AddFile(ListPath("ext"), "maps\\m.bsp,65536,512\r\nsounds\\s.wav,32768\r\n");
    CMasterResourceList master(&m_Cache);
    master.AddResourceLists({"ext"}, false);
    char szList[260], szName[260];
    uint32_t uOffset = 0, uLen = 0;
    ASSERT_TRUE(master.GetNext(szList, szName, &uOffset, &uLen));
    EXPECT_STREQ("ext", szList);
    EXPECT_STREQ("maps\\m.bsp", szName);
    EXPECT_EQ(65536u, uOffset);
    EXPECT_EQ(512u, uLen);
    ASSERT_TRUE(master.GetNext(szList, szName, &uOffset, &uLen));
    EXPECT_STREQ("sounds\\s.wav", szName);
    EXPECT_EQ(32768u, uOffset);
    // A line without a length reports all bits set, so a caller can tell it from a real length
    // such as the 512 above.
    EXPECT_EQ(0xFFFFFFFFu, uLen);
}

TEST_F(MasterResourceListTest, CacheFailuresPassOutAndLeaveTheListUnlocked)
{
    m_Cache.ThrowOnRead(ListPath("a2"));
    m_Cache.ThrowOnInfo(ListPath("bad"));
    CMasterResourceList master(&m_Cache);
    // The info failure surfaces from AddResourceLists itself, while a2 below is added without
    // trouble and fails only when GetNext first reads it.
    EXPECT_THROW(master.AddResourceLists({"a1", "bad"}, false), Zarn::CCacheCorruptionException);
    master.AddResourceLists({"a2"}, false);
    char szList[260], szName[260];
    uint32_t uOffset = 0, uLen = 0;
    EXPECT_THROW(master.GetNext(szList, szName, &uOffset, &uLen), Zarn::CCacheNotFoundException);
    // Another thread gets the lock: it was let go on the way out.
    std::future<std::string> other = std::async(std::launch::async, [&master]() {
        // c1 is the newest group and so is served first; the walk of one call never gets back to
        // a2, whose read would throw again.
        master.AddResourceLists({"c1"}, false);
        return Walk(master, 1);
    });
    ASSERT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ("c1:z1", other.get());
}

TEST_F(MasterResourceListTest, AReaderAndAnAdderOnTwoThreadsSeeEveryItemOnce)
{
    const int cnGroups = 40;
    for (int n = 0; n < cnGroups; ++n)
        m_Cache.AddFile(ListPath("g" + std::to_string(n)), "f" + std::to_string(n) + "a\nf" + std::to_string(n) + "b\n");
    CMasterResourceList master(&m_Cache);
    // The future is declared after master, so it is destroyed first, and its destructor waits for
    // the thread. The adder can't be left using a master that is gone.
    std::future<void> adder = std::async(std::launch::async, [&master]() {
        for (int n = 0; n < cnGroups; ++n)
            master.AddResourceLists({"g" + std::to_string(n)}, false);
    });
    std::vector<std::string> vecSeen;
    char szList[260], szName[260];
    uint32_t uOffset = 0, uLen = 0;
    // Read while the adder adds, then on: each false answer after that finishes a group (one
    // whose items were all read before a newer group cut in), so more false answers in a row
    // than there are groups show nothing is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool bAdderDone = false;
    for (int nFalse = 0; nFalse <= cnGroups && std::chrono::steady_clock::now() < deadline;)
    {
        if (master.GetNext(szList, szName, &uOffset, &uLen))
        {
            vecSeen.push_back(szName);
            // Only false answers in a row count. An item shows that groups were still waiting, so
            // the count starts again, and the loop ends after 41 in a row.
            nFalse = 0;
        }
        else if (bAdderDone)
        {
            ++nFalse;
        }
        else
        {
            // The false answer that led here isn't counted even if the adder turns out to be done,
            // since a group may have been added after GetNext returned. The wait of 1 ms also
            // keeps the reader from spinning.
            bAdderDone = adder.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
        }
    }
    ASSERT_EQ(std::future_status::ready, adder.wait_for(std::chrono::seconds(30)));
    // The order of arrival depends on how the threads interleave, so both vectors are sorted as
    // strings. Comparing them whole catches a lost item as well as one served twice.
    std::sort(vecSeen.begin(), vecSeen.end());
    std::vector<std::string> vecExpected;
    for (int n = 0; n < cnGroups; ++n)
    {
        vecExpected.push_back("f" + std::to_string(n) + "a");
        vecExpected.push_back("f" + std::to_string(n) + "b");
    }
    std::sort(vecExpected.begin(), vecExpected.end());
    EXPECT_EQ(vecExpected, vecSeen);
}

TEST_F(MasterResourceListTest, NullArgumentsAreReportedAndServeNothing)
{
    CMasterResourceList master(&m_Cache);
    // A group is waiting before the bad calls, so each of them has an item it could wrongly use
    // up.
    master.AddResourceLists({"a2"}, false);
    char szList[260], szName[260];
    uint32_t uOffset = 0, uLen = 0;
    struct SCase
    {
        const char* szName;
        char* szListBuf;
        char* szNameBuf;
        uint32_t* puOffset;
        uint32_t* puLen;
    };
    // Each case nulls exactly one pointer. Either text buffer being null reports the same
    // assertion name, while offset and length have their own.
    const SCase cases[] = {
        {"NonNullNameBufPtr", nullptr, szName, &uOffset, &uLen},
        {"NonNullNameBufPtr", szList, nullptr, &uOffset, &uLen},
        {"NonNullOffsetPtr", szList, szName, nullptr, &uLen},
        {"NonNullLenPtr", szList, szName, &uOffset, nullptr},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        testsupport::CExpectAssertions expect;
        EXPECT_FALSE(master.GetNext(c.szListBuf, c.szNameBuf, c.puOffset, c.puLen));
        ASSERT_EQ(1u, expect.Count());
        EXPECT_EQ(c.szName, expect.Records().front().sName);
    }
    EXPECT_EQ(0, m_Cache.AllReadCalls());
    // x3 is still there after four refused calls, so a refusal doesn't move the position on.
    EXPECT_EQ("a2:x3 -", Walk(master, 2));
}

// The background lists' names: bg.txt names .txt files, which name the lists.
TEST(ResourceListNamesTest, NamesAreRunsOfPrintableCharactersWithSlashesTurned)
{
    struct SCase
    {
        std::string sText;
        std::vector<std::string> vecNames;
    };
    // The 15 bytes of the third case include the literal's closing zero, so that text ends in a
    // separator. The two bytes C3 A9 split a word into "gr" and "en", because bytes above 7E end a
    // name; spaces don't, and stay even at the edges.
    const SCase cases[] = {
        {"one\r\ntwo\r\n", {"one", "two"}},
        {"one\ntwo", {"one", "two"}},
        {std::string("one\0two\0\0three", 15), {"one", "two", "three"}},
        {"one\ttwo\x7Fthree\xFFgr\xC3\xA9" "en", {"one", "two", "three", "gr", "en"}},
        {"maps/level one\n\n\nsub/dir/x", {"maps\\level one", "sub\\dir\\x"}},
        {"  padded  \n", {"  padded  "}},
        {"\r\n\x01\x1F", {}},
        {"\r\none\r\n", {}},
        {"one\r\n\r\ntwo", {"one", "two"}},
        {"", {}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.sText));
        std::vector<std::string> vecNames;
        CMasterResourceList::ParseListNames(reinterpret_cast<const uint8_t*>(c.sText.data()),
                                            static_cast<uint32_t>(c.sText.size()), vecNames);
        EXPECT_EQ(c.vecNames, vecNames);
    }
}

TEST(ResourceListNamesTest, BackgroundNamesComeThroughTheFilesBgTxtNames)
{
    CMemoryCache cache;
    cache.AddFile("reslists\\bg.txt", "common\r\nlevels/first\r\nmissing\r\nfolder\r\n");
    cache.AddFile("reslists\\common.txt", "menu\nfonts/ui\n");
    // The length 9 is given explicitly (4 + 1 + 4), as a plain literal would stop at the zero byte
    // and lose e1m2.
    cache.AddFile("reslists\\levels\\first.txt", std::string("e1m1\0e1m2", 9));
    cache.AddFolder("reslists\\folder.txt");
    // Names follow the order of bg.txt, then the order within each file. The entry with no file
    // and the one that is a folder add nothing and don't stop the rest.
    EXPECT_EQ((std::vector<std::string>{"menu", "fonts\\ui", "e1m1", "e1m2"}),
              CMasterResourceList::ReadBackgroundListNames(&cache));
    EXPECT_EQ(0, cache.ReadCalls("reslists\\folder.txt"));

    CMemoryCache none;
    EXPECT_TRUE(CMasterResourceList::ReadBackgroundListNames(&none).empty());

    // A names file of more than 1 MiB is damage: it is neither allocated nor read.
    CMemoryCache huge;
    // This is 1,048,577 bytes, a single byte over the limit.
    huge.AddFile("reslists\\bg.txt", std::string((1u << 20) + 1, 'a'));
    EXPECT_TRUE(CMasterResourceList::ReadBackgroundListNames(&huge).empty());
    EXPECT_EQ(0, huge.ReadCalls("reslists\\bg.txt"));
}

TEST(ResourceListNamesTest, AShortReadKeepsTheNamesThatArrived)
{
    CMemoryCache cache;
    cache.AddFile("reslists\\bg.txt", "one\ntwo\n");
    cache.AddFile("reslists\\one.txt", "alpha\nbeta\n");
    cache.AddFile("reslists\\two.txt", "gamma\n");
    // Four bytes deliver "one\n", so two.txt is never named and gamma can't appear.
    cache.DeliverAtMost("reslists\\bg.txt", 4);
    // Eight bytes deliver "alpha\nbe"; the cut name is kept as "be", since the end of the data
    // ends a name just as a separator does.
    cache.DeliverAtMost("reslists\\one.txt", 8);
    EXPECT_EQ((std::vector<std::string>{"alpha", "be"}), CMasterResourceList::ReadBackgroundListNames(&cache));
}

} // namespace
