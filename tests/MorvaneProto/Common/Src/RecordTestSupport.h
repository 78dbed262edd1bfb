// What the record and ticket tests share: hex fixtures, the class and text of a failure, and
// the seeded mutation of valid images.
#pragma once

#include "BSL/Exception.h"
#include "Common/Misc/MultiFieldBlob.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <typeinfo>

namespace recordtest {

inline std::string FromHex(const char* szHex)
{
    std::string sBytes;
    for (const char* p = szHex; p[0] && p[1]; p += 2)
    {
        const char sz[3] = {p[0], p[1], 0};
        sBytes.push_back(static_cast<char>(std::strtoul(sz, nullptr, 16)));
    }
    return sBytes;
}

inline const uint8_t* Data(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

inline uint32_t Size(const std::string& s)
{
    return static_cast<uint32_t>(s.size());
}

// The exact class and the text of what a call threw; an empty text and no class when it
// threw nothing.
struct SFailure
{
    const std::type_info* pType = nullptr;
    std::string sMessage;
};

template <class F>
SFailure FailureOf(F&& fnCall)
{
    SFailure failure;
    try
    {
        fnCall();
    }
    catch (const std::exception& e)
    {
        failure.pType = &typeid(e);
        failure.sMessage = e.what();
    }
    return failure;
}

inline std::string TypeName(const std::type_info* pType)
{
    return pType ? pType->name() : "nothing";
}

// One malformed record: what the edit does, and the class and text it must be refused with.
template <class TEdit>
struct SMalformedCase
{
    const char* szCase;
    TEdit fnEdit;
    const std::type_info* pType;
    const char* szMessage;
};

template <class TEdit, class FOpen>
void ExpectRefusals(const std::vector<SMalformedCase<TEdit>>& vecCases, FOpen fnOpen)
{
    for (const SMalformedCase<TEdit>& c : vecCases)
    {
        const SFailure failure = FailureOf([&] { fnOpen(c.fnEdit); });
        EXPECT_EQ(c.szMessage, failure.sMessage) << c.szCase;
        EXPECT_TRUE(failure.pType && *failure.pType == *c.pType)
            << c.szCase << ": threw " << TypeName(failure.pType) << ", expected " << c.pType->name();
    }
}

// Byte flips, truncations and extensions of a valid image, each handed to fnOpen. Only the
// blob's exception family may come out (and the time type's, where XML is written); anything
// else fails the test, and a crash or an assertion ends it. Returns how many were refused.
template <class FOpen>
size_t MutateAndOpen(const std::string& sValid, uint32_t uSeed, int nRounds, FOpen fnOpen)
{
    std::mt19937 random(uSeed);
    size_t uRefused = 0;
    for (int nRound = 0; nRound < nRounds; ++nRound)
    {
        std::string sImage = sValid;
        const int nKind = static_cast<int>(random() % 4);
        if (nKind == 0 || nKind == 3)
        {
            const int nFlips = 1 + static_cast<int>(random() % 3);
            for (int i = 0; i < nFlips; ++i)
                sImage[random() % sImage.size()] ^= static_cast<char>(1 + random() % 255);
        }
        else if (nKind == 1)
        {
            sImage.resize(random() % sImage.size());
        }
        else
        {
            const size_t uMore = 1 + random() % 40;
            for (size_t i = 0; i < uMore; ++i)
                sImage.push_back(static_cast<char>(random()));
        }
        try
        {
            fnOpen(sImage);
        }
        catch (const common::CMultiFieldBlob::CBlobException&)
        {
            ++uRefused;
        }
        catch (const BSL::CException&)
        {
            ++uRefused;
        }
        catch (const std::exception& e)
        {
            ADD_FAILURE() << "round " << nRound << ": " << typeid(e).name() << ": " << e.what();
        }
    }
    return uRefused;
}

} // namespace recordtest
