/*
 * Drives the assertion dispatcher through its entry points and macros, and checks what observers
 * are told and what the message box would say. The dispatcher is one shared instance, so tests
 * that add observers must take them off again. CExpectAssertions stands around the calls meant to
 * fail and keeps their records and the last box for checking. The layout tests skip the dispatch
 * and call the static formatter directly, while the abort case runs in a child process because it
 * ends the process it happens in.
 */
#include "Common/Misc/Assert.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using common::CAssertDispatcher;
using testsupport::CExpectAssertions;

namespace {

struct SEntryCase
{
    // Doubles as the selector in the test body, the entry point name expected in the record, and
    // the suffix of the generated test name, so it has to be a valid identifier.
    const char* szEntryPoint;
    const char* szName;        // what observers receive
    const char* szBoxTitle;
    // True for the three entry points that take a name; the other two report "?" to observers and
    // their box text starts at "Program: ".
    bool bNameLine;
};

class AssertEntryPointTest : public testing::TestWithParam<SEntryCase> {};

TEST_P(AssertEntryPointTest, TellsObserversThenShowsTheBox)
{
    const SEntryCase& c = GetParam();
    CExpectAssertions expect;
    CAssertDispatcher& d = CAssertDispatcher::GetInstance();
    const std::string sEntry = c.szEntryPoint;
    if (sEntry == "DebugAssert")
        d.DebugAssert("x > 0", "file.cpp", 12);
    else if (sEntry == "ShippedAssert")
        d.ShippedAssert("x > 0", "file.cpp", 12);
    else if (sEntry == "AssertPreCondition")
        d.AssertPreCondition("NonNullThisArg", "x > 0", "file.cpp", 12);
    else if (sEntry == "AssertPostCondition")
        d.AssertPostCondition("NonNullThisArg", "x > 0", "file.cpp", 12);
    else
        d.AssertClassInvariant("NonNullThisArg", "x > 0", "file.cpp", 12);

    // Fatal on purpose: Records()[0] below needs an element to exist.
    ASSERT_EQ(1u, expect.Count());
    const testsupport::SAssertRecord r = expect.Records()[0];
    EXPECT_EQ(c.szEntryPoint, r.sEntryPoint);
    EXPECT_EQ(c.szName, r.sName);
    EXPECT_EQ("x > 0", r.sExpression);
    EXPECT_EQ("file.cpp", r.sFile);
    EXPECT_EQ(12u, r.u32Line);
    EXPECT_EQ(c.szBoxTitle, expect.LastBoxTitle());
    const std::string sText = expect.LastBoxText();
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the whole text.
    EXPECT_EQ(c.bNameLine, sText.rfind("Name: NonNullThisArg\nProgram: ", 0) == 0) << sText;
    EXPECT_EQ(!c.bNameLine, sText.rfind("Program: ", 0) == 0) << sText;
    EXPECT_NE(std::string::npos, sText.find("\nFile: file.cpp\nLine: 12\n\nx > 0\n\n"
                                            "(Press Retry to debug the application - JIT debugging must be enabled)"));
}

INSTANTIATE_TEST_SUITE_P(
    AllEntryPoints, AssertEntryPointTest,
    testing::Values(SEntryCase{"DebugAssert", "?", "Debug Assertion Failed", false},
                    SEntryCase{"ShippedAssert", "?", "Shipped Assertion Failed", false},
                    SEntryCase{"AssertPreCondition", "NonNullThisArg", "PreCondition Assertion Failed", true},
                    SEntryCase{"AssertPostCondition", "NonNullThisArg", "PostCondition Assertion Failed", true},
                    SEntryCase{"AssertClassInvariant", "NonNullThisArg", "ClassInvariant Assertion Failed", true}),
    [](const testing::TestParamInfo<SEntryCase>& info) { return std::string(info.param.szEntryPoint); });

TEST(AssertTest, MacrosPassTheConditionTextAndOnlyFireWhenFalse)
{
    CExpectAssertions expect;
    int n = 3;
    // A true condition must leave no record; the count of 1 below belongs to the false
    // pre-condition alone.
    DEBUG_ASSERT(n == 3);
    ASSERT_PRE_CONDITION("ThreeIsFour", n == 4);
    ASSERT_EQ(1u, expect.Count());
    EXPECT_EQ("AssertPreCondition", expect.Records()[0].sEntryPoint);
    EXPECT_EQ("ThreeIsFour", expect.Records()[0].sName);
    EXPECT_EQ("n == 4", expect.Records()[0].sExpression);
}

// Formats into a buffer of the dispatcher's own size. A null szName leaves out the "Name:" line.
std::string BoxText(const char* szName, const std::string& sProgram, const std::string& sExpression,
                    const std::string& sFile, uint32_t u32Line = 7)
{
    char szText[CAssertDispatcher::cuTextSize];
    CAssertDispatcher::FormatAssertFailedText(szText, szName, sProgram.c_str(), sExpression.c_str(),
                                              sFile.c_str(), u32Line);
    return szText;
}

TEST(AssertBoxTextTest, LongProgramAndFilePathsKeepTheirTails)
{
    struct SCase
    {
        size_t uProgramLen;
        size_t uFileLen;
        std::string sProgramShown;
        std::string sFileShown;
    };
    // The four leading letters are exactly what the cut removes: 90 characters become "..." plus
    // the last 86, which is 89 again. For the file, 93 become "..." plus 89, which is 92. An 'A'
    // or 'B' in the result would mean the wrong end was kept.
    const std::string sProgram90 = std::string(4, 'A') + std::string(86, 'p');
    const std::string sFile93 = std::string(4, 'B') + std::string(89, 'f');
    const SCase cases[] = {
        {89, 92, std::string(89, 'p'), std::string(92, 'f')},
        {90, 93, "..." + std::string(86, 'p'), "..." + std::string(89, 'f')},
    };
    for (const SCase& c : cases)
    {
        const std::string sProgram = c.uProgramLen == 90 ? sProgram90 : std::string(89, 'p');
        const std::string sFile = c.uFileLen == 93 ? sFile93 : std::string(92, 'f');
        const std::string sText = BoxText(nullptr, sProgram, "e", sFile);
        EXPECT_EQ("Program: " + c.sProgramShown + "\nFile: " + c.sFileShown + "\nLine: 7\n\ne\n\n"
                  "(Press Retry to debug the application - JIT debugging must be enabled)",
                  sText);
    }
}

TEST(AssertBoxTextTest, UnknownProgramName)
{
    char szText[CAssertDispatcher::cuTextSize];
    CAssertDispatcher::FormatAssertFailedText(szText, nullptr, nullptr, "e", "f", 1);
    EXPECT_EQ(0, std::string(szText).rfind("Program: <program name unknown>\n", 0));
}

TEST(AssertBoxTextTest, OverlongExpressionIsCutToExactly899Characters)
{
    const std::string sClosing = "\n\n(Press Retry to debug the application - JIT debugging must be enabled)";
    ASSERT_EQ(72u, sClosing.size());
    // This head is 43 characters long, so 899 - 72 - 43 leaves 784 for the expression. With 785,
    // the text keeps 824 - 43 = 781 characters and adds "...", and 43 + 781 + 3 + 72 is 899 again.
    const std::string sHead = "Name: N\nProgram: prog\nFile: f.cpp\nLine: 7\n\n";
    const size_t uL = sHead.size();

    // Just fits: taken whole.
    const std::string sFits(899 - 72 - uL, 'x');
    EXPECT_EQ(sHead + sFits + sClosing, BoxText("N", "prog", sFits, "f.cpp"));

    // One more character: cut, with "..." before the closing sentence.
    const std::string sLong(899 - 72 - uL + 1, 'y');
    const std::string sText = BoxText("N", "prog", sLong, "f.cpp");
    EXPECT_EQ(899u, sText.size());
    EXPECT_EQ(sHead + std::string(824 - uL, 'y') + "..." + sClosing, sText);

    // Far too long: still 899.
    EXPECT_EQ(899u, BoxText("N", "prog", std::string(5000, 'z'), "f.cpp").size());
}

class CRecordingObserver : public common::IAssertObserver
{
public:
    void OnAssertFailed(const char*, const char*, const char* szExpression, const char*, uint32_t) override
    {
        m_vecSeen.push_back(szExpression);
    }
    std::vector<std::string> m_vecSeen;
};

class CThrowingObserver : public common::IAssertObserver
{
public:
    void OnAssertFailed(const char*, const char*, const char*, const char*, uint32_t) override
    {
        ++m_nCalls;
        // An int is no std::exception, so only a handler that catches everything can hold it.
        throw 42;
    }
    int m_nCalls = 0;
};

TEST(AssertDispatcherTest, ThrowingObserverStopsNeitherLaterObserversNorTheBox)
{
    CAssertDispatcher& d = CAssertDispatcher::GetInstance();
    CThrowingObserver thrower;
    CRecordingObserver recorder;
    // The thrower is added ahead of the recorder, so that the recorder is the later observer a
    // stray exception would cut off.
    d.AddObserver(&thrower);
    d.AddObserver(&recorder);
    {
        CExpectAssertions expect;
        d.DebugAssert("expr", "f.cpp", 1);
        EXPECT_EQ("Debug Assertion Failed", expect.LastBoxTitle());
    }
    // Both observers are locals and the dispatcher outlives them, so they must be removed before
    // this function returns.
    d.RemoveObserver(&thrower);
    d.RemoveObserver(&recorder);
    EXPECT_EQ(1, thrower.m_nCalls);
    EXPECT_EQ(std::vector<std::string>{"expr"}, recorder.m_vecSeen);
}

TEST(AssertDispatcherTest, ObserverListIgnoresDuplicatesNullAndUnknownRemovals)
{
    CAssertDispatcher& d = CAssertDispatcher::GetInstance();
    CRecordingObserver recorder;
    CRecordingObserver stranger;
    d.AddObserver(&recorder);
    // One RemoveObserver below has to undo both calls: "once" is seen a single time and "gone" not
    // at all.
    d.AddObserver(&recorder);
    d.AddObserver(nullptr);
    d.RemoveObserver(&stranger);
    {
        CExpectAssertions expect;
        d.ShippedAssert("once", "f.cpp", 1);
    }
    d.RemoveObserver(&recorder);
    {
        // The assertion still fails with no observer left, so its box still has to be caught.
        CExpectAssertions expect;
        d.ShippedAssert("gone", "f.cpp", 1);
    }
    EXPECT_EQ(std::vector<std::string>{"once"}, recorder.m_vecSeen);
}

// Answers the box as if Abort had been pressed.
int AnswerAbort(const char*, const char*)
{
    return IDABORT;
}

TAVON_CHILD_PROCESS(AbortingAssertion)
{
    common::CAssertDispatcher::SetAssertBoxReplacement(&AnswerAbort);
    // False whatever the arguments are. The return of 0 is reached only if the abort did not end
    // the process, and the parent, which waits for 3, then fails.
    DEBUG_ASSERT(vecArgs.empty() && false);
    return 0;
}

TEST(AssertDispatcherTest, AbortEndsTheProcessWithExitCodeThree)
{
    EXPECT_EQ(3, testsupport::RunChild("AbortingAssertion", {}));
}

} // namespace
