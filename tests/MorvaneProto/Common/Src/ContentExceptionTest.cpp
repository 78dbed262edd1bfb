// The content exceptions stand apart from the standard hierarchy.
#include "MorvaneProto/Common/Inc/ContentException.h"

#include <gtest/gtest.h>

#include <stdexcept>

// Throws a manifest error through nested handlers to show that the std::exception one lets it pass
// and the CContentException one catches it, then checks that copying keeps the text.
TEST(ContentExceptionTest, OnlyTheFamilysOwnHandlersSeeIt)
{
    std::string sCaughtBy;
    try
    {
        try
        {
            throw Zarn::CManifestBinException("Failed to read manifest binary");
        }
        catch (const std::exception&)
        {
            sCaughtBy = "std::exception";
        }
    }
    catch (const Zarn::CContentException& e)
    {
        sCaughtBy = "content: " + e.GetMessageText();
    }
    EXPECT_EQ("content: Failed to read manifest binary", sCaughtBy);

    // A non-ASCII byte, a tab, quotes and a newline would reveal any escaping or trimming of the
    // message.
    const std::string sText("line \xE9\t\"quoted\"\n");
    const Zarn::CManifestException original(sText);
    const Zarn::CManifestException copy(original);
    EXPECT_EQ(sText, copy.GetMessageText());
}
