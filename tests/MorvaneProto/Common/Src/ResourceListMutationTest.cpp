// Damaged resource lists and list-name files. They come with an application's content, so no
// damage may raise anything: the scanner reads only inside the bytes (they lie against
// no-access memory), no assertion fails, nothing is thrown, and every item it hands out is a
// well-formed one.
#include "MorvaneProto/Common/Src/MasterResourceList.h"
#include "MorvaneProto/Common/Src/ResourceFile.h"

#include "ResourceListTestCache.h"
#include "Support/MutationHarness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using reslisttest::CMemoryCache;
using Zarn::CMasterResourceList;
using Zarn::CResourceFile;

namespace {

// Nothing may be refused by throwing: no exception is a clean refusal here.
class CNeverThrown : public std::exception
{
};

// The order matters: the list builders draw from the first four names when they want usable ones,
// and only WildList reaches the empty name at the end.
const char* const aszNames[] = {"maps\\e1m1.bsp", "a", "sound dir\\x.wav", "textures\\wall 01.tga", ""};
// The first four are numbers an item may carry, and ValidList draws only from them. The other six
// are out of range, signed, padded or no number at all.
const char* const aszNumbers[] = {"0", "4096", "32768", "4294967295", "4294967296", "-1", "+7", " 12", "x", ""};
const char* const aszEnds[] = {"\r\n", "\n", "\r", "\n\n"};

// Up to 11 lines, each a usable name with none, one or two numbers, such as "a,4096,0\n". No lines
// at all is a valid outcome too and gives an empty list.
std::string ValidList(testsupport::CMutationRandom& random)
{
    std::string sText;
    const uint32_t uLines = random.Below(12);
    for (uint32_t n = 0; n < uLines; ++n)
    {
        sText += aszNames[random.Below(4)];
        const uint32_t uFields = random.Below(3);
        for (uint32_t f = 0; f < uFields; ++f)
            sText += std::string(",") + aszNumbers[random.Below(4)];
        const char* szEnd = aszEnds[random.Below(4)];
        sText += szEnd;
    }
    return sText;
}

// A list made of any pieces at all, for damage that a bit flip would not reach.
std::string WildList(testsupport::CMutationRandom& random)
{
    std::string sText;
    const uint32_t uPieces = random.Below(20);
    for (uint32_t n = 0; n < uPieces; ++n)
    {
        switch (random.Below(5))
        {
        case 0: sText += aszNames[random.Below(5)]; break;
        case 1: sText += std::string(",") + aszNumbers[random.Below(10)]; break;
        // A NUL has to be built with an explicit length; added as a C string it would add nothing.
        case 2: sText += random.OneIn(5) ? std::string(1, '\0') : std::string(aszEnds[random.Below(4)]); break;
        // Runs of 110 to 129 characters fall on both sides of the 119 that a line may have, and
        // neighbouring pieces can push them over.
        case 3: sText += std::string(110 + random.Below(20), 'q'); break;
        default: sText += static_cast<char>(random.Byte()); break;
        }
    }
    return sText;
}

// What holds for an item from any input: a name that is not empty, is shorter than a line and has
// no comma or line break in it. Offset and length may be any 32-bit value, so there is nothing to
// check in them. A failed ASSERT leaves only this function, not its caller.
void CheckItem(const char* szName, uint32_t uOffset, uint32_t uLen)
{
    const size_t uNameLen = strlen(szName);
    ASSERT_GT(uNameLen, 0u);
    ASSERT_LT(uNameLen, static_cast<size_t>(CResourceFile::cuLineBufSize));
    ASSERT_EQ(nullptr, strchr(szName, ','));
    ASSERT_EQ(nullptr, strpbrk(szName, "\r\n"));
    (void)uOffset;
    (void)uLen;
}

// The scanner straight over the guarded bytes, line by line as a list file reads them.
void ScanInPlace(const uint8_t* p, uint32_t uSize)
{
    uint32_t uPos = 0;
    char szLine[CResourceFile::cuLineBufSize];
    char szName[CResourceFile::cuNameBufSize];
    // A line that yields an item uses up at least one byte, so uSize bytes allow at most uSize
    // such rounds and one more to see the end. Running out of rounds means that the position stood
    // still.
    for (uint32_t n = 0; n <= uSize; ++n)
    {
        const uint32_t uBefore = uPos;
        const CResourceFile::ELineResult eLine = CResourceFile::ReadLine(p, uSize, &uPos, szLine, sizeof(szLine));
        ASSERT_LE(uPos, uSize);
        if (eLine == CResourceFile::eLineEnd)
            return;
        ASSERT_LT(strlen(szLine), sizeof(szLine));
        // A line that is too long and an empty line both end the list, as they do for a list file.
        if (eLine != CResourceFile::eLineRead || szLine[0] == '\0')
            return;
        // Checked only after the ways a list can end, since just a line that goes on to be scanned
        // has to move the position.
        ASSERT_GT(uPos, uBefore);
        uint32_t uOffset = 0, uLen = 0;
        if (CResourceFile::ScanItem(szLine, szName, &uOffset, &uLen) != CResourceFile::eItem)
            return;
        CheckItem(szName, uOffset, uLen);
    }
    FAIL() << "the scanner did not move on";
}

// Every item of the bytes as a group of two lists (the same bytes twice) through a cache.
void WalkThroughCache(const uint8_t* p, uint32_t uSize)
{
    CMemoryCache cache;
    // This walk works on a copy in the cache, so it tests how lists are chained and ended; reads
    // beyond the bytes are the business of ScanInPlace.
    const std::string sBytes(reinterpret_cast<const char*>(p), uSize);
    cache.AddFile("reslists\\one.lst", sBytes);
    // The second list with the same bytes makes the walk cross from one list to the next, also
    // when damage ended the first.
    cache.AddFile("reslists\\two.lst", sBytes);
    CMasterResourceList master(&cache);
    master.AddResourceLists({"one", "two"}, false);
    char szList[260], szName[260];
    uint32_t uOffset = 0, uLen = 0;
    uint32_t uItems = 0;
    while (master.GetNext(szList, szName, &uOffset, &uLen))
    {
        CheckItem(szName, uOffset, uLen);
        // An item needs at least one byte, so a list of uSize bytes has at most uSize items and
        // the two together twice that. The fatal check also breaks out of a walk that would never
        // end.
        ASSERT_LE(++uItems, 2 * uSize) << "more items than lines";
    }
}

TEST(ResourceListMutationTest, DamagedListsEndCleanly)
{
    testsupport::CMutationRun run("resource list", testsupport::cuDefaultMutationBudget);
    run.Run<CNeverThrown>(
        [](testsupport::CMutant& mutant) {
            // One text in four is built from arbitrary pieces, the others start well-formed. One
            // to three damages are then laid on top of each other.
            const std::string sText = mutant.Random().OneIn(4) ? WildList(mutant.Random()) : ValidList(mutant.Random());
            mutant.Bytes().assign(sText.begin(), sText.end());
            const uint32_t uDamages = 1 + mutant.Random().Below(3);
            for (uint32_t n = 0; n < uDamages; ++n)
                testsupport::MutateBytes(mutant, mutant.Bytes());
        },
        [](const uint8_t* p, uint32_t uSize) {
            ScanInPlace(p, uSize);
            WalkThroughCache(p, uSize);
        });
    // Without this a run that tried nothing would pass.
    EXPECT_GT(run.Tried(), 0u);
}

TEST(ResourceListMutationTest, DamagedListNameFilesGiveOnlyPrintableNames)
{
    testsupport::CMutationRun run("resource list names", testsupport::cuDefaultMutationBudget);
    run.Run<CNeverThrown>(
        [](testsupport::CMutant& mutant) {
            std::string sText;
            const uint32_t uNames = mutant.Random().Below(8);
            for (uint32_t n = 0; n < uNames; ++n)
                sText += std::string(aszNames[mutant.Random().Below(4)]) + aszEnds[mutant.Random().Below(4)];
            // One name to a line, up to seven of them, and then a single damage, so that most of
            // the text still looks like names.
            mutant.Bytes().assign(sText.begin(), sText.end());
            testsupport::MutateBytes(mutant, mutant.Bytes());
        },
        [](const uint8_t* p, uint32_t uSize) {
            std::vector<std::string> vecNames;
            CMasterResourceList::ParseListNames(p, uSize, vecNames);
            size_t uTotal = 0;
            for (const std::string& sName : vecNames)
            {
                ASSERT_FALSE(sName.empty());
                for (char c : sName)
                {
                    // Where char is signed, bytes from 0x80 up are negative and fail the lower
                    // bound. The message casts through uint8_t so that they show as 128 to 255.
                    ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << static_cast<int>(static_cast<uint8_t>(c));
                    ASSERT_NE('/', c);
                }
                uTotal += sName.size();
            }
            // The parser may drop bytes but not invent them, so the names together cannot be
            // longer than the text they came from.
            ASSERT_LE(uTotal, static_cast<size_t>(uSize));
        });
    EXPECT_GT(run.Tried(), 0u);
}

} // namespace
