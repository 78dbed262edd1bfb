// What the resource lists write to the activity log, in a child process whose configuration
// turns their groups on: the group and item lines, and damaged lists as error lines, never as
// assertions.
#include "MorvaneProto/Common/Src/MasterResourceList.h"

#include "ResourceListTestCache.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

using reslisttest::CMemoryCache;

namespace {

// Runs in the child process started by the test below. The number returned is how many items came
// out, and the parent compares it with 4.
TAVON_CHILD_PROCESS(ResourceListLogScenario)
{
    CMemoryCache cache;
    // Two good lines, then one of 120 characters, one more than a line may have, so "never" is not
    // reached.
    cache.AddFile("reslists\\good.lst", "maps\\m.bsp,4096,512\r\nsnd\\a.wav\r\n" + std::string(120, 'L') + "\r\nnever\r\n");
    cache.AddFile("reslists\\bad.lst", "x.dat,7\n,5,6\nnever\n");
    cache.AddFile("reslists\\short.lst", "cut.dat\nnever\n");
    // Eight of the 14 bytes are exactly "cut.dat\n", so the cut falls on a line end: one whole
    // item comes out and no part of the next.
    cache.DeliverAtMost("reslists\\short.lst", 8);
    Zarn::CMasterResourceList master(&cache);
    master.AddResourceLists({"good"}, false);
    // The group added last is handed out first: the expected log reads bad and short before good,
    // though good was added earlier.
    master.AddResourceLists({"bad", "short"}, false);
    char szList[260], szName[260];
    uint32_t uOffset = 0, uLen = 0;
    int nItems = 0;
    // Ten calls for four items, without stopping at the first false. Calls made after the lists
    // are used up must add neither items nor log lines.
    for (int n = 0; n < 10; ++n)
    {
        if (master.GetNext(szList, szName, &uOffset, &uLen))
            ++nItems;
    }
    return nItems;
}

// Cuts at CR LF and drops empty lines. Text after the last CR LF is dropped as well, so a line
// counts only once it is complete.
std::vector<std::string> SplitLines(const std::string& sText)
{
    std::vector<std::string> vecLines;
    size_t uStart = 0;
    for (size_t uEnd; (uEnd = sText.find("\r\n", uStart)) != std::string::npos; uStart = uEnd + 2)
    {
        if (uEnd > uStart)
            vecLines.push_back(sText.substr(uStart, uEnd - uStart));
    }
    return vecLines;
}

TEST(ResourceListLogTest, ItemsAndDamagedListsAreLoggedWithoutAssertions)
{
    testsupport::CTempFolder temp;
    const std::string sLog = temp / "activity.log";
    const std::string sConfig = temp / "TavonApp.cfg";
    ASSERT_TRUE(testsupport::WriteFileBytes(
        sConfig, "ActivityLogEnable=enable\nActivityLogFile='" + sLog + "'\n"
                 "ActivityLogGroup=disable\nActivityLogContext=disable\nActivityLogDate=disable\n"
                 "ActivityLogTimestamp=disable\nActivityLogElapsedTime=disable\n"
                 "ActivityLogGroupResourceFile=enable\nActivityLogContextResourceFileLoad=enable\n"
                 "ActivityLogContextResourceFileGetNext=enable\nActivityLogContextResourceFileError=enable\n"
                 "ActivityLogGroupMasterResourceList=enable\nActivityLogContextMasterResourceListAdd=enable\n"));
    // The variable must be set before the child starts, because the child takes its environment
    // from this process. It is removed again afterwards so that later tests do not run with this
    // configuration.
    ASSERT_TRUE(SetEnvironmentVariableA("DOVREL_CONFIG_FILE", sConfig.c_str()));
    // good: two items; bad: one; short: one.
    EXPECT_EQ(4, testsupport::RunChild("ResourceListLogScenario", {}));
    SetEnvironmentVariableA("DOVREL_CONFIG_FILE", nullptr);

    const std::vector<std::string> vecLines = SplitLines(testsupport::ReadFileBytes(sLog));
    // Numbers are decimal and padded to eight digits, so 4096 shows as 00004096, while the default
    // length 4294967295 is simply longer. After the refused line ",5,6" the item line has an empty
    // name and still shows offset 7, left from x.dat. The long line is quoted with its first 119
    // characters only.
    const std::vector<std::string> vecExpected = {
        "Adding new resource manifest 0:",
        "    good",
        "Adding new resource manifest 0:",
        "    bad",
        "    short",
        "getting reslists\\bad.lst",
        "reslists\\bad.lst received",
        "Off=00000007 Len=4294967295 Res=bad File=x.dat",
        "reslists\\bad.lst: a line without a file name ends the list: ,5,6",
        "Off=00000007 Len=4294967295 Res=bad File=",
        "getting reslists\\short.lst",
        "reslists\\short.lst: read 8 of 14 bytes; the list ends where the data does",
        "reslists\\short.lst received",
        "Off=00000000 Len=4294967295 Res=short File=cut.dat",
        "end of reslists\\short.lst reached",
        "getting reslists\\good.lst",
        "reslists\\good.lst received",
        "Off=00004096 Len=00000512 Res=good File=maps\\m.bsp",
        "Off=00000000 Len=4294967295 Res=good File=snd\\a.wav",
        "reslists\\good.lst: a line of 120 characters or more ends the list: " + std::string(119, 'L'),
        "end of reslists\\good.lst reached",
    };
    EXPECT_EQ(vecExpected, vecLines);
}

} // namespace
