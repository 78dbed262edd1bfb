// One resource list file: its item forms, line ends, the ways a list ends, and how damaged
// lists end without an assertion (they come with an application's content).
#include "MorvaneProto/Common/Src/ResourceFile.h"

#include "ResourceListTestCache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using reslisttest::CMemoryCache;
using Zarn::CResourceFile;

namespace {

// The cache looks files up by the exact string, so the same constant serves AddFile, the list
// file's constructor and the read counts.
const char cszPath[] = "reslists\\level1.lst";

// One item as GetNext hands it out, copied into strings because the next call writes over the same
// name buffers. Comparing whole vectors of these checks number, order and content of the items at
// once.
struct SItem
{
    std::string sList;
    std::string sName;
    uint32_t uOffset;
    uint32_t uLen;
    bool operator==(const SItem& o) const
    {
        return sList == o.sList && sName == o.sName && uOffset == o.uOffset && uLen == o.uLen;
    }
};

// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of SItem;
// without it a failed comparison would show raw bytes. The quotes round the name make trailing
// blanks visible.
std::ostream& operator<<(std::ostream& os, const SItem& item)
{
    return os << "{" << item.sList << ", \"" << item.sName << "\", " << item.uOffset << ", " << item.uLen << "}";
}

// Every item until the list answers false, and that a further call still answers false.
template <class TList>
std::vector<SItem> AllItems(TList& list)
{
    std::vector<SItem> vecItems;
    char szList[CResourceFile::cuNameBufSize];
    char szName[CResourceFile::cuNameBufSize];
    uint32_t uOffset = 0, uLen = 0;
    // The cap of 1000 keeps a list that never ends from hanging the run: the loop then stops with
    // items left, and the check after it fails.
    for (int n = 0; n < 1000 && list.GetNext(szList, szName, &uOffset, &uLen); ++n)
        vecItems.push_back(SItem{szList, szName, uOffset, uLen});
    EXPECT_FALSE(list.GetNext(szList, szName, &uOffset, &uLen)) << "the end of a list is final";
    return vecItems;
}

// Takes a std::string and passes its size on, so a text may hold NUL bytes. Cache and list file
// are new for each call, so no position or read count carries over.
std::vector<SItem> ItemsOf(const std::string& sText)
{
    CMemoryCache cache;
    cache.AddFile(cszPath, sText);
    CResourceFile file("level1", cszPath, static_cast<uint32_t>(sText.size()), &cache);
    return AllItems(file);
}

// The defaults are what a line without numbers yields: offset 0 and length 0xFFFFFFFF.
SItem Item(const std::string& sName, uint32_t uOffset = 0, uint32_t uLen = 0xFFFFFFFF)
{
    return SItem{"level1", sName, uOffset, uLen};
}

struct SLineCase
{
    const char* szLine;
    const char* szName;
    uint32_t uOffset;
    uint32_t uLen;
};

TEST(ResourceFileTest, ItemFormsFollowTheScanRules)
{
    // Blanks belong to the name but are skipped before a number. A field that stops on something
    // other than a comma ends the scan and keeps what it has: "a,12x,5" gives offset 12 and the
    // default length, and "a,x,5" never gets to the 5. A fourth field is ignored.
    const SLineCase cases[] = {
        {"maps\\e1m1.bsp", "maps\\e1m1.bsp", 0, 0xFFFFFFFF},
        {"maps\\e1m1.bsp,4096", "maps\\e1m1.bsp", 4096, 0xFFFFFFFF},
        {"maps\\e1m1.bsp,4096,512", "maps\\e1m1.bsp", 4096, 512},
        {"maps\\e1m1.bsp,", "maps\\e1m1.bsp", 0, 0xFFFFFFFF},
        {"maps\\e1m1.bsp,4096,", "maps\\e1m1.bsp", 4096, 0xFFFFFFFF},
        {"sound dir\\big gun.wav  ,7,9", "sound dir\\big gun.wav  ", 7, 9},
        {" lead.txt", " lead.txt", 0, 0xFFFFFFFF},
        {"a, 12,\t5", "a", 12, 5},
        {"a,+12,+5", "a", 12, 5},
        {"a,12x,5", "a", 12, 0xFFFFFFFF},
        {"a,x,5", "a", 0, 0xFFFFFFFF},
        {"a,1,2,3", "a", 1, 2},
        {"a,4294967295,4294967295", "a", 0xFFFFFFFF, 0xFFFFFFFF},
        {"a,0004096", "a", 4096, 0xFFFFFFFF},
    };
    for (const SLineCase& c : cases)
    {
        SCOPED_TRACE(c.szLine);
        EXPECT_EQ(std::vector<SItem>{Item(c.szName, c.uOffset, c.uLen)}, ItemsOf(std::string(c.szLine) + "\r\n"));
    }
}

TEST(ResourceFileTest, EveryLineEndGivesTheSameItems)
{
    const std::vector<SItem> vecExpected = {Item("a.dat"), Item("b.dat", 32768), Item("c.dat", 0, 10)};
    // A run of breaks after an item counts as one line end, however it is mixed, so blank lines
    // between items do not end the list. The second check in the loop leaves out the last break:
    // the end of the data ends a line too.
    const char* const aszEnds[] = {"\r\n", "\n", "\r", "\n\n\r\n\r", "\r\n\r\n\r\n"};
    for (const char* szEnd : aszEnds)
    {
        SCOPED_TRACE(testing::PrintToString(std::string(szEnd)));
        const std::string sEnd = szEnd;
        EXPECT_EQ(vecExpected, ItemsOf("a.dat" + sEnd + "b.dat,32768" + sEnd + "c.dat,0,10" + sEnd));
        EXPECT_EQ(vecExpected, ItemsOf("a.dat" + sEnd + "b.dat,32768" + sEnd + "c.dat,0,10"));
    }
}

TEST(ResourceFileTest, AListEndsAtALeadingBreakANulOrItsEnd)
{
    // A break before the first item makes an empty first line, and that ends the list, unlike the
    // blank lines that follow an item.
    EXPECT_TRUE(ItemsOf("\r\na.dat\r\n").empty());
    EXPECT_TRUE(ItemsOf("\na.dat\n").empty());
    // The length must be given, as a plain literal would be cut at its NUL. Here 18 is 6 bytes for
    // "a.dat\n", 6 for "b.dat" with the NUL and 6 for "c.dat\n"; the NUL closes b.dat as an item
    // and hides c.dat.
    EXPECT_EQ((std::vector<SItem>{Item("a.dat"), Item("b.dat")}), ItemsOf(std::string("a.dat\nb.dat\0c.dat\n", 18)));
    EXPECT_EQ((std::vector<SItem>{Item("a.dat")}), ItemsOf(std::string("a.dat\n\0b.dat\n", 13)));
    EXPECT_TRUE(ItemsOf(std::string("\0a.dat\n", 7)).empty());
    EXPECT_EQ((std::vector<SItem>{Item("a.dat")}), ItemsOf("a.dat"));
}

TEST(ResourceFileTest, AnEmptyListFileIsNeverRead)
{
    CMemoryCache cache;
    cache.AddFile(cszPath, "");
    // With size 0 both GetNext calls made by AllItems answer false without going to the cache, and
    // the count over all paths proves it.
    CResourceFile file("level1", cszPath, 0, &cache);
    EXPECT_TRUE(AllItems(file).empty());
    EXPECT_EQ(0, cache.AllReadCalls());
}

TEST(ResourceFileTest, TheFileIsReadOnceOnTheFirstItem)
{
    CMemoryCache cache;
    cache.AddFile(cszPath, "a\nb\nc\n");
    // Six bytes are three lines of two. Construction reads nothing; the five GetNext calls of
    // AllItems, three with an item and two without, share a single read.
    CResourceFile file("level1", cszPath, 6, &cache);
    EXPECT_EQ(0, cache.ReadCalls(cszPath));
    EXPECT_EQ(3u, AllItems(file).size());
    EXPECT_EQ(1, cache.ReadCalls(cszPath));
}

TEST(ResourceFileTest, ALineOf119CharactersIsAnItemAndOf120EndsTheList)
{
    // 2 characters of "d\\", 113 of filler and 4 of ",1,2" make 119, the longest line that is
    // still an item. The limit is on the whole line with its numbers, not on the name.
    const std::string s119 = "d\\" + std::string(113, 'x') + ",1,2";
    ASSERT_EQ(119u, s119.size());
    EXPECT_EQ((std::vector<SItem>{Item("d\\" + std::string(113, 'x'), 1, 2), Item("after")}),
              ItemsOf(s119 + "\nafter\n"));
    EXPECT_EQ((std::vector<SItem>{Item("d\\" + std::string(113, 'x'), 1, 2)}), ItemsOf(s119));

    // Data of the application, not a fault of the program: the list ends and no box shows.
    const std::string s120 = "d\\" + std::string(114, 'x') + ",1,2";
    // One filler character more makes 120. Items before the long line are still handed out, but
    // the scan does not pick up again at "after".
    EXPECT_EQ((std::vector<SItem>{Item("before")}), ItemsOf("before\n" + s120 + "\nafter\n"));
    EXPECT_EQ((std::vector<SItem>{Item("before")}), ItemsOf("before\n" + std::string(5000, 'y') + "\nafter\n"));
}

TEST(ResourceFileTest, ALineThatIsNoItemEndsTheList)
{
    // A missing name, a negative number or one beyond 32 bits refuses the whole line, not just the
    // field: 4294967295 is the last value that fits, so 4294967296 ends the list.
    const char* const aszBad[] = {",5,6", ",", "a,-1", "a,4294967296", "a,1,99999999999999999999", "a,5,-2"};
    for (const char* szBad : aszBad)
    {
        SCOPED_TRACE(szBad);
        EXPECT_EQ((std::vector<SItem>{Item("before")}), ItemsOf("before\n" + std::string(szBad) + "\nafter\n"));
    }
    // A minus without digits is no number, as for scanf: the field is absent.
    EXPECT_EQ((std::vector<SItem>{Item("a", 0, 0xFFFFFFFF)}), ItemsOf("a,-\n"));
    // Minus zero is not out of range as -1 is; the item comes out just as if the field were
    // absent.
    EXPECT_EQ((std::vector<SItem>{Item("a", 0, 0xFFFFFFFF)}), ItemsOf("a,-0\n"));
}

TEST(ResourceFileTest, AShortReadEndsTheListWhereTheDataEnds)
{
    CMemoryCache cache;
    const std::string sText = "first.dat\nsecond.dat\nthird.dat\n";
    cache.AddFile(cszPath, sText);
    // Twelve bytes are the ten of "first.dat\n" and the first two of the next line.
    cache.DeliverAtMost(cszPath, 12);
    CResourceFile file("level1", cszPath, static_cast<uint32_t>(sText.size()), &cache);
    // "se" arrived; the zeros after it end the list.
    EXPECT_EQ((std::vector<SItem>{Item("first.dat"), Item("se")}), AllItems(file));
}

TEST(ResourceFileTest, ACacheFailurePassesToTheCallerAndTheNextCallTriesAgain)
{
    CMemoryCache cache;
    cache.AddFile(cszPath, "a.dat\n");
    cache.ThrowOnRead(cszPath);
    CResourceFile file("level1", cszPath, 6, &cache);
    char szList[260], szName[260];
    uint32_t uOffset = 0, uLen = 0;
    // The failed read is not remembered as an empty or finished list. The second call goes to the
    // cache again, which the count of 2 shows, since the cache counts a read before it throws.
    EXPECT_THROW(file.GetNext(szList, szName, &uOffset, &uLen), Zarn::CCacheNotFoundException);
    EXPECT_THROW(file.GetNext(szList, szName, &uOffset, &uLen), Zarn::CCacheNotFoundException);
    EXPECT_EQ(2, cache.ReadCalls(cszPath));
}

TEST(ResourceFileTest, ACopyReadsOnFromItsOwnBuffer)
{
    CMemoryCache cache;
    cache.AddFile(cszPath, "a\nb\nc\n");
    CResourceFile file("level1", cszPath, 6, &cache);
    char szList[260], szName[260];
    uint32_t uOffset = 0, uLen = 0;
    // One item is taken first so that the text is loaded and the position stands at "b" when the
    // copies are made.
    ASSERT_TRUE(file.GetNext(szList, szName, &uOffset, &uLen));
    CResourceFile copy(file);
    CResourceFile assigned;
    assigned = file;
    // Running the original to its end must not move the copies, so it goes first. The read count
    // of 1 at the end shows that the copies took over the loaded text instead of reading it again.
    EXPECT_EQ((std::vector<SItem>{Item("b"), Item("c")}), AllItems(file));
    EXPECT_EQ((std::vector<SItem>{Item("b"), Item("c")}), AllItems(copy));
    EXPECT_EQ((std::vector<SItem>{Item("b"), Item("c")}), AllItems(assigned));
    EXPECT_EQ(1, cache.ReadCalls(cszPath));
}

} // namespace
