// Entry of every test program. A failed assertion never shows its box here: the box is
// answered Ignore, and an observer fails the running test unless the test expects it.
#include "Support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace testsupport {
void InstallAssertionHandling();
int RunChildIfAsked(int argc, char** argv, bool* pbWasChild);
}

int main(int argc, char** argv)
{
    bool bWasChild = false;
    const int nChildResult = testsupport::RunChildIfAsked(argc, argv, &bWasChild);
    if (bWasChild)
        return nChildResult;
    testsupport::InstallAssertionHandling();
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
