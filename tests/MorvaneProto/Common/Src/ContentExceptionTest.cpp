#include "MorvaneProto/Common/Inc/ContentException.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace {

// Catch sites name the class they want: a handler for the standard base must not see these.
TEST(ContentExceptionTest, ReachesOnlyHandlersOfItsOwnFamily)
{
    bool bStandard = false;
    bool bContent = false;
    try
    {
        try
        {
            throw Zarn::CManifestBinException("Failed to read manifest binary");
        }
        catch (const std::exception&)
        {
            bStandard = true;
        }
    }
    catch (const Zarn::CContentException& e)
    {
        bContent = true;
        EXPECT_EQ("Failed to read manifest binary", e.GetMessage());
    }
    EXPECT_FALSE(bStandard);
    EXPECT_TRUE(bContent);
}

TEST(ContentExceptionTest, CopyCarriesTheMessageByteForByte)
{
    const std::string sMessage("Unsupported manifest version.\0tail\xff", 35);
    const Zarn::CManifestException original(sMessage);
    const Zarn::CManifestException copy(original);
    EXPECT_EQ(sMessage, copy.GetMessage());
    const Zarn::CContentException& base = copy;
    const Zarn::CContentException sliced(base);
    EXPECT_EQ(sMessage, sliced.GetMessage());
}

} // namespace
