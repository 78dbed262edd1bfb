// Damaged blob images of every form, down to the inner images of compressed and encrypted
// children, meet nothing but the blob's own exceptions: no read or write outside the image,
// no other exception, no failed invariant, and an image that is accepted serialises again to
// one that parses.
#include "MultiFieldBlobTestSupport.h"

#include "Support/BlobRefusal.h"
#include "Support/MutationHarness.h"
#include "Support/TestSupport.h"

#include <cryptopp/aes.h>
#include <cryptopp/hmac.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <windows.h>

using namespace blobtest;
using common::CMultiFieldBlob;

namespace {

const uint8_t cKey[16] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x58, 0x97, 0x93, 0x23, 0x84, 0x62, 0x64, 0x33, 0x83, 0x27, 0x95};

// A blob image as a tree, so that damage can be done to any node's own bytes and the sizes of
// every node above it still agree with what it became.
struct SNode
{
    char cForm = 'P';
    uint16_t uLevel = 6;
    uint32_t uSpare = 0;
    struct SField
    {
        Bytes name;
        Bytes data;
        std::unique_ptr<SNode> pChild;
    };
    std::vector<SField> fields;
};

void PutU32At(Bytes& b, size_t uAt, uint32_t u)
{
    for (int i = 0; i < 4; ++i)
        b[uAt + i] = static_cast<uint8_t>(u >> (8 * i));
}

Bytes RandomName(testsupport::CMutationRandom& r)
{
    const uint32_t uKind = r.Below(20);
    if (uKind == 0)
        return Bytes();   // an image from outside may hold an empty name
    if (uKind < 6)
    {
        Bytes name(1 + r.Below(8));
        for (uint8_t& b : name)
            b = static_cast<uint8_t>('a' + r.Below(26));
        return name;
    }
    return IdName(r.Below(8) == 0 ? static_cast<uint32_t>(r.Next()) : 1 + r.Below(300));
}

std::unique_ptr<SNode> RandomTree(testsupport::CMutationRandom& r, int nDepth)
{
    std::unique_ptr<SNode> pNode(new SNode);
    const uint32_t uForm = r.Below(nDepth == 0 ? 6 : 4);
    pNode->cForm = uForm == 1 ? 'C' : (uForm == 2 ? 'E' : 'P');
    pNode->uLevel = static_cast<uint16_t>(1 + r.Below(9));
    pNode->uSpare = r.OneIn(4) ? r.Below(24) : 0;
    const uint32_t uFields = r.Below(6);
    for (uint32_t i = 0; i < uFields; ++i)
    {
        SNode::SField field;
        field.name = RandomName(r);
        if (nDepth < 3 && r.OneIn(3))
        {
            field.pChild = RandomTree(r, nDepth + 1);
        }
        else
        {
            field.data.resize(r.Below(r.OneIn(4) ? 200 : 24));
            const uint8_t u8Fill = r.Byte();
            const bool bRun = r.OneIn(2);
            for (uint8_t& b : field.data)
                b = bRun ? u8Fill : r.Byte();
        }
        // Names stay unique: duplicates are a damage of their own, made on purpose below.
        bool bDuplicate = false;
        for (const SNode::SField& other : pNode->fields)
            bDuplicate = bDuplicate || other.name == field.name;
        if (!bDuplicate)
            pNode->fields.push_back(std::move(field));
    }
    if (pNode->cForm == 'C')
    {
        // Something to compress, or the 'C' form would not pay and be refused at once.
        SNode::SField run;
        run.name = IdName(0x0C0C0C0C);
        run.data.assign(64 + r.Below(200), static_cast<uint8_t>('z'));
        pNode->fields.push_back(std::move(run));
    }
    return pNode;
}

Bytes Compress(const Bytes& plain, uint16_t uLevel)
{
    // The header's spare says how much of the end is spare; a damaged header cannot say it.
    uint32_t uSpare = plain.size() >= 10 ? GetU32(&plain[6]) : 0;
    if (uSpare > plain.size())
        uSpare = 0;
    const uint32_t uUsed = static_cast<uint32_t>(plain.size()) - uSpare;
    // One deflate state per level for the whole run: a fresh one per image (compress2) would
    // cost more than everything else a mutant does. The stream is the same as compress2's.
    static z_stream s_Streams[10];
    static bool s_bReady[10];
    z_stream& z = s_Streams[uLevel];
    if (!s_bReady[uLevel])
        s_bReady[uLevel] = deflateInit(&z, uLevel) == Z_OK;
    else
        deflateReset(&z);
    Bytes stream(deflateBound(&z, uUsed));
    z.next_in = const_cast<uint8_t*>(plain.data());
    z.avail_in = uUsed;
    z.next_out = stream.data();
    z.avail_out = static_cast<uInt>(stream.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        throw std::logic_error("deflate did not finish");
    stream.resize(z.total_out);
    Bytes b{1, 'C'};
    PutU32(b, static_cast<uint32_t>(20 + stream.size()));
    PutU32(b, 0);
    PutU32(b, uUsed);
    PutU32(b, uSpare);
    PutU16(b, uLevel);
    b.insert(b.end(), stream.begin(), stream.end());
    return b;
}

Bytes Encrypt(const Bytes& plain, testsupport::CMutationRandom& r)
{
    uint8_t iv[16];
    for (uint8_t& b : iv)
        b = r.Byte();
    const uint32_t uQ = static_cast<uint32_t>(plain.size());
    const uint32_t uE = (uQ + 16) & ~15u;
    Bytes padded(plain);
    padded.resize(uE, static_cast<uint8_t>(uE - uQ));
    Bytes b{1, 'E'};
    PutU32(b, uE + 102);
    PutU32(b, 0);
    PutU32(b, uQ);
    b.insert(b.end(), iv, iv + 16);
    b.resize(30 + uE);
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption enc(cKey, 16, iv);
    enc.ProcessData(&b[30], padded.data(), uE);
    Bytes mac(20);
    CryptoPP::HMAC<CryptoPP::SHA1>(cKey, 16).CalculateDigest(mac.data(), &b[10], 20 + uE);
    b.insert(b.end(), mac.begin(), mac.end());
    b.resize(b.size() + 52, 0);
    return b;
}

size_t CountNodes(const SNode& node)
{
    size_t u = 1;
    for (const SNode::SField& field : node.fields)
        if (field.pChild)
            u += CountNodes(*field.pChild);
    return u;
}

// Where in the tree the damage goes, and whether to the node's plain image (which the node's
// form then compresses or encrypts validly) or to its final bytes.
struct SDamage
{
    size_t uNode;
    bool bInner;
    bool bDuplicateField;
};

Bytes Encode(const SNode& node, testsupport::CMutant& mutant, const SDamage& damage, size_t& uNumber)
{
    const size_t uThis = uNumber++;
    std::vector<Bytes> fields;
    for (const SNode::SField& field : node.fields)
        fields.push_back(Field(field.name, field.pChild ? Encode(*field.pChild, mutant, damage, uNumber) : field.data));
    const bool bHere = uThis == damage.uNode;
    const std::string sWhere = "node " + std::to_string(uThis) + " ('" + node.cForm + "')";
    if (bHere && damage.bDuplicateField && !fields.empty())
    {
        fields.push_back(fields[mutant.Random().Below(static_cast<uint32_t>(fields.size()))]);
        mutant.Note(sWhere + ": a field twice");
    }
    Bytes image = PlainImage(fields, node.uSpare);
    if (bHere && damage.bInner && !damage.bDuplicateField)
    {
        // Inside the fields, or anywhere: a field's damage keeps the header's sizes true.
        if (!fields.empty() && !mutant.Random().OneIn(4))
        {
            size_t uFrom = 10;
            const uint32_t uPick = mutant.Random().Below(static_cast<uint32_t>(fields.size()));
            for (uint32_t i = 0; i < uPick; ++i)
                uFrom += fields[i].size();
            const size_t uTo = uFrom + fields[uPick].size();
            const size_t uBefore = image.size();
            testsupport::MutateBytes(mutant, image, uFrom, uTo, sWhere + " field " + std::to_string(uPick) + " plain");
            const int64_t nGrown = static_cast<int64_t>(image.size()) - static_cast<int64_t>(uBefore);
            if (nGrown != 0)
                PutU32At(image, 2, static_cast<uint32_t>(GetU32(&image[2]) + nGrown));
        }
        else
        {
            testsupport::MutateBytes(mutant, image, 0, SIZE_MAX, sWhere + " plain");
        }
    }
    if (node.cForm == 'C')
        image = Compress(image, node.uLevel);
    else if (node.cForm == 'E')
        image = Encrypt(image, mutant.Random());
    if (bHere && !damage.bInner && !damage.bDuplicateField)
        testsupport::MutateBytes(mutant, image, 0, SIZE_MAX, sWhere + " as stored");
    return image;
}

void Make(testsupport::CMutant& mutant)
{
    testsupport::CMutationRandom& r = mutant.Random();
    const std::unique_ptr<SNode> pTree = RandomTree(r, 0);
    SDamage damage;
    damage.uNode = r.Below(static_cast<uint32_t>(CountNodes(*pTree)));
    damage.bInner = !r.OneIn(3);
    damage.bDuplicateField = r.OneIn(20);
    size_t uNumber = 0;
    mutant.Bytes() = Encode(*pTree, mutant, damage, uNumber);
    // Now and then a second damage anywhere in the result.
    if (r.OneIn(8))
        testsupport::MutateBytes(mutant, mutant.Bytes(), 0, SIZE_MAX, "whole image");
}

bool LooksEncrypted(const uint8_t* p, uint32_t u)
{
    return u >= 2 && p[1] == 'E';
}

// Reads everything a caller could: every field, every child (encrypted ones with their key),
// changes in the children, which move the fields of every ancestor.
void Walk(CMultiFieldBlob& blob, int nDepth)
{
    uint32_t uChanges = 0;
    for (CMultiFieldBlob::index_iterator it = blob.begin(); !(it == blob.end()); ++it)
    {
        const std::string sName = it.GetFieldName();
        uint32_t uSize = 0;
        const uint8_t* pData = blob.GetFieldData(static_cast<uint16_t>(sName.size()),
                                                 reinterpret_cast<const uint8_t*>(sName.data()), &uSize);
        if (pData == nullptr || uSize != it.GetSizeOfFieldData())
            throw std::logic_error("an indexed field cannot be found by its name");
        // Data that does not start like an image is refused by the first check; it is tried
        // now and then, not every time (each refusal is an exception, and they are not cheap).
        const bool bLooksLikeImage = uSize >= 10 && pData[0] == 1;
        if (nDepth >= 4 || (!bLooksLikeImage && (uSize + uChanges + static_cast<uint32_t>(nDepth)) % 8 != 0))
            continue;
        try
        {
            CMultiFieldBlob child(it, 0, LooksEncrypted(pData, uSize) ? cKey : nullptr);
            Walk(child, nDepth + 1);
            if (++uChanges % 2)
                child.AddField(0xC4A26E, 3, Hex("01 02 03").data(), 0);
            else if (child.begin() == child.end() || child.begin().GetFieldName().empty())
                child.SetAutoPreprocessZLib(9);
            else
                child.DeleteField(child.begin().GetFieldName());
        }
        catch (const CMultiFieldBlob::CBlobException&)
        {
            // A damaged child leaves its parent and siblings as they were.
        }
    }
}

void Parse(const uint8_t* p, uint32_t u)
{
    const uint8_t* pKey = LooksEncrypted(p, u) ? cKey : nullptr;
    Bytes out;
    {
        CMultiFieldBlob blob(CMultiFieldBlob::eCopyOnWrite, p, u, 0, 0, pKey);
        Walk(blob, 0);
        Serialized(blob);
        blob.AddField(999, 3, Hex("01 02 03").data(), 0);
        out = Serialized(blob);
    }
    // What was accepted and changed must be written as an image that reads back.
    try
    {
        CMultiFieldBlob back(CMultiFieldBlob::eCopyImmediately, out.data(), static_cast<uint32_t>(out.size()), 0, 0,
                             LooksEncrypted(out.data(), static_cast<uint32_t>(out.size())) ? cKey : nullptr);
        Walk(back, 0);
    }
    catch (const CMultiFieldBlob::CBlobException& e)
    {
        throw std::logic_error(std::string("an accepted image was written as one that is refused: ") + e.what());
    }
}

// A run whose mutant hangs in its parse: the harness ends the process soon after the run's
// time limit with the mutant named, whatever the parse does. The child's error output goes
// to the file named first; TAVON_MUTATION_SECONDS=1 is set by the test.
TAVON_CHILD_PROCESS(MutationRunWithAHangingMutant)
{
    if (vecArgs.size() != 1)
        return 2;
    HANDLE hOut = ::CreateFileA(vecArgs[0].c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hOut == INVALID_HANDLE_VALUE)
        return 2;
    ::SetStdHandle(STD_ERROR_HANDLE, hOut);
    testsupport::CMutationRun run("hanging parser", 1000);
    run.Run<std::runtime_error>([](testsupport::CMutant& mutant) { mutant.Bytes().assign(8, 1); },
                                [](const uint8_t*, uint32_t) {
                                    static int s_nParses = 0;
                                    // The third mutant never ends (as far as the run can wait).
                                    if (++s_nParses >= 5)
                                        ::Sleep(20000);
                                });
    return 0;
}

TEST(MutationHarnessTest, AHangingMutantEndsTheRunSoonAfterItsTimeLimitAndIsNamed)
{
    testsupport::CTempFolder Temp;
    ASSERT_TRUE(::SetEnvironmentVariableA("TAVON_MUTATION_SECONDS", "1"));
    ASSERT_TRUE(::SetEnvironmentVariableA("TAVON_MUTATION_SEED", "0x5eed"));
    testsupport::CChild child("MutationRunWithAHangingMutant", {Temp / "stderr.txt"});
    ::SetEnvironmentVariableA("TAVON_MUTATION_SECONDS", nullptr);
    ::SetEnvironmentVariableA("TAVON_MUTATION_SEED", nullptr);
    ASSERT_TRUE(child.Started());
    // One second of run and one of grace; the hang itself would last 20 s.
    EXPECT_EQ(4, child.Wait(15000));
    const std::string sOutput = testsupport::ReadFileBytes(Temp / "stderr.txt");
    EXPECT_NE(std::string::npos, sOutput.find("the run outlasted its time limit")) << sOutput;
    EXPECT_NE(std::string::npos, sOutput.find("hanging parser mutant 2 of seed 0x5eed")) << sOutput;
}

// The CI budget of 100,000 mutants runs as four tests of 25,000, which ctest runs side by side
// and each of which stays well inside the time limit of one test on a busy two-core machine.
class MultiFieldBlobMutationTest : public ::testing::TestWithParam<int>
{
};

TEST_P(MultiFieldBlobMutationTest, DamagedImagesOnlyEverRaiseBlobExceptions)
{
    testsupport::CMutationRun run("blob, quarter " + std::to_string(GetParam() + 1), testsupport::cuDefaultMutationBudget / 4);
    run.Run(&Make, &Parse, &testsupport::IsBlobRefusal);
    // The damage must reach past the first checks: some images are accepted whole, and the
    // field walk's own refusals are among the reasons.
    EXPECT_GT(run.Accepted(), run.Tried() / 20);
    size_t uDeep = 0;
    for (const auto& entry : run.Refusals())
        if (entry.first.find("field") != std::string::npos || entry.first.find("FieldId") != std::string::npos)
            uDeep += entry.second;
    EXPECT_GT(uDeep, run.Tried() / 20);
}

INSTANTIATE_TEST_SUITE_P(Quarters, MultiFieldBlobMutationTest, ::testing::Range(0, 4));

} // namespace
