/*
 * Checks how CNamedArgs parses lines of name=value pairs and how it inserts, replaces and erases
 * them. The parsing cases form a table: ParseToText turns the outcome of a line, pairs or insert
 * error, into one string, which is compared with the expected text of the row. Two more tests use
 * an object directly, one as a sequence in which later steps rely on the state left by earlier
 * ones, the other with an empty name.
 */
#include "Common/Misc/NamedArgs.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

using common::CNamedArgs;
using common::CNamedArgsInsertException;
using common::CNamedArgsUndefinedNameException;

namespace {

// The pairs of a line as "name=value;" for the names a, b, c (each found by name or
// alias), or the error's text.
std::string ParseToText(const char* szLine)
{
    try
    {
        CNamedArgs args(szLine);
        std::string sText;
        // Compared with GetCount() so that a stored name outside a, b and c, or a pair counted
        // twice, fails the case. For "a=1 !a=2" both numbers must be 1.
        uint32_t uFound = 0;
        for (const char* szName : {"a", "b", "c"})
        {
            if (args.IsDefined(szName))
            {
                sText += std::string(szName) + "=" + args.Get(szName) + ";";
                ++uFound;
            }
        }
        EXPECT_EQ(uFound, args.GetCount()) << szLine;
        return sText;
    }
    catch (const CNamedArgsInsertException& e)
    {
        // Syntax errors arrive as this type too, and the rows hold the full message, so rewording
        // one breaks its row.
        return std::string("error: ") + e.what();
    }
}

struct SLineCase
{
    const char* szLine;
    const char* szExpected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SLineCase. The brackets make blank lines visible in failure output.
void PrintTo(const SLineCase& c, std::ostream* os)
{
    *os << "<" << c.szLine << ">";
}

class NamedArgsParseTest : public testing::TestWithParam<SLineCase> {};

TEST_P(NamedArgsParseTest, ReadsPairsOrRejectsTheLine)
{
    EXPECT_EQ(GetParam().szExpected, ParseToText(GetParam().szLine)) << GetParam().szLine;
}

// Test names come from the row index, so a row added in the middle renames those after it. Either
// quote character closes a value, and text may follow it directly, as in "a='x'b=2".
INSTANTIATE_TEST_SUITE_P(
    Lines, NamedArgsParseTest,
    testing::Values(
        SLineCase{"a = 1", "a=1;"},
        SLineCase{"a==1", "a=1;"},
        SLineCase{"a=x=y", "a=x=y;"},
        SLineCase{"\ta\t=\t1\t", "a=1;"},
        SLineCase{"a='b c'", "a=b c;"},
        SLineCase{"a=\"b c'", "a=b c;"},
        SLineCase{"a=' = \t '", "a= = \t ;"},
        SLineCase{"a=''", "a=;"},
        SLineCase{"a='x'b=2", "a=x;b=2;"},
        SLineCase{"a=1#x\"y'", "a=1#x\"y';"},
        SLineCase{"a=1 b=2 c=3", "a=1;b=2;c=3;"},
        SLineCase{"a=1 !a=2", "a=2;"},
        SLineCase{"   ", ""},
        SLineCase{"a='b", "error: Missing end-quote in args line: a='b"},
        SLineCase{"a=", "error: Missing value for 'a' in args line: a="},
        SLineCase{"a=  ", "error: Missing value for 'a' in args line: a=  "},
        SLineCase{"=1", "error: Bad arg name in line: =1"},
        SLineCase{"'a'=1", "error: Bad arg name in line: 'a'=1"},
        SLineCase{"a=1 # note", "error: Missing key/value separator ('=') in line: a=1 # note"},
        SLineCase{"a b=1", "error: Missing key/value separator ('=') in line: a b=1"},
        SLineCase{"a=1 a=2", "error: Failed to insert a=2 - already defined to: 1"},
        SLineCase{"!a=1 a=2", "error: Failed to insert a=2 - already defined to: 1"}),
    [](const testing::TestParamInfo<SLineCase>& info) { return "Line" + std::to_string(info.index); });

TEST(NamedArgsTest, AliasesNameTheSameSetting)
{
    CNamedArgs args("a=1");
    EXPECT_EQ("!a", args.GetAliasName("a"));
    EXPECT_EQ("a", args.GetAliasName("!a"));
    // A leading "!" is removed rather than a further one added.
    EXPECT_EQ("!a", args.GetAliasName("!!a"));
    EXPECT_TRUE(args.IsDefined("!a"));
    EXPECT_EQ("1", args.Get("!a"));
    EXPECT_FALSE(args.IsDefined("A")) << "names are case-sensitive";

    // The cached lookup must see the replacement.
    EXPECT_EQ("1", args.Get("a"));
    // The "!" form overwrites, so the count stays 1; the plain insert of "4" below throws and
    // keeps "3".
    args.Insert("!a", "2");
    EXPECT_EQ("2", args.Get("a"));
    EXPECT_EQ("2", args.Get("!a"));
    EXPECT_EQ(1u, args.GetCount());
    args.Insert("!a", "3");
    EXPECT_EQ("3", args.Get("a"));
    EXPECT_THROW(args.Insert("a", "4"), CNamedArgsInsertException);
    EXPECT_EQ("3", args.Get("a"));

    args.Erase("a");
    EXPECT_FALSE(args.IsDefined("!a"));
    EXPECT_EQ(0u, args.GetCount());
    try
    {
        args.Get("a");
        FAIL() << "read an erased name";
    }
    catch (const CNamedArgsUndefinedNameException& e)
    {
        EXPECT_STREQ("Tried to read undefined arg name: a", e.what());
    }
}

TEST(NamedArgsTest, EmptyNamesFailTheirPrecondition)
{
    CNamedArgs args;
    // Must exist before the insert, whose failed precondition it records.
    testsupport::CExpectAssertions expect;
    args.Insert("", "x");
    EXPECT_FALSE(args.IsDefined(""));
    EXPECT_EQ(0u, args.GetCount());
    EXPECT_EQ("non-empty sName", expect.Records()[0].sName);
    EXPECT_EQ("sName.length()", expect.Records()[0].sExpression);
}

} // namespace
