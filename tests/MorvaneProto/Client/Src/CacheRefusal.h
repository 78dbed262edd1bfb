// What a test expects of a cache opened in a folder that is no longer the one it held: refused
// with the cache's own open failure, naming that folder.
#pragma once

#include "MorvaneProto/Client/Src/CacheExceptions.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

namespace cachetest {

// Runs fnOpen; anything but the refusal fails the running test without throwing, so that the
// caller still takes away what it planted. szWentOn says what it means that fnOpen returned.
inline void ExpectRefusedNaming(const std::function<void()>& fnOpen, const std::string& sFolder,
                                const char* szWentOn)
{
    try
    {
        fnOpen();
        ADD_FAILURE() << szWentOn;
    }
    catch (const Zarn::CCacheOpenException& e)
    {
        const std::string sWhat = e.what();
        EXPECT_NE(std::string::npos, sWhat.find(sFolder + " ")) << sWhat;
    }
    catch (const std::exception& e)
    {
        ADD_FAILURE() << "the opening failed otherwise: " << e.what();
    }
}

} // namespace cachetest
