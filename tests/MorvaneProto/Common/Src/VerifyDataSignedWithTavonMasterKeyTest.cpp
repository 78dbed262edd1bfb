// The master-key check, against a signature that openssl made with the test master key
// (Vectors/master_key_signature.py).
#include "MorvaneProto/Common/Src/VerifyDataSignedWithTavonMasterKey.h"

#include "MorvaneProto/Common/Src/MasterPublicKeyResource.h"
#include "Vectors/MasterKeySignatureVectors.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Checks master-key signature verification against the public key stored in the test program's own
// resources. The fixture reads that resource before a test body runs and goes on only if it equals
// the test key, because the stored signature verifies under that key alone. Both tests then call
// Verify, which turns strings into pointer and length pairs. A wrong signature or changed data
// must give false, while a signature of the wrong length must throw.
const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string EmbeddedKey()
{
    // A null module means the running executable, so the key must be linked into the test program
    // itself.
    HRSRC hInfo = FindResourceA(nullptr, MAKEINTRESOURCEA(IDR_TAVON_MASTER_PUBLIC_KEY), "BINDATA");
    if (hInfo == nullptr)
        return std::string();
    HGLOBAL hData = LoadResource(nullptr, hInfo);
    return std::string(static_cast<const char*>(LockResource(hData)), SizeofResource(nullptr, hInfo));
}

class VerifyDataSignedWithTavonMasterKeyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string sKey = EmbeddedKey();
        // The size is asserted before the comparison, so that a missing resource, which arrives as
        // an empty string, fails the test and is not skipped as another key.
        ASSERT_EQ(160u, sKey.size());
        if (sKey != masterkey_vectors::TestMasterPublicKey())
            GTEST_SKIP() << "this build embeds a deployment's master key, not the test key";
    }

    bool Verify(const std::string& sData, const std::string& sSignature)
    {
        return VerifyDataSignedWithTavonMasterKey(Bytes(sData), static_cast<uint32_t>(sData.size()),
                                                  Bytes(sSignature), static_cast<uint32_t>(sSignature.size()));
    }
};

TEST_F(VerifyDataSignedWithTavonMasterKeyTest, SignatureVerifiesOnlyOverTheExactData)
{
    const std::string sData = masterkey_vectors::SignedData();
    const std::string sSignature = masterkey_vectors::Signature();
    EXPECT_TRUE(Verify(sData, sSignature));

    std::string sChanged = sData;
    sChanged[0] = static_cast<char>(sChanged[0] ^ 0x01);
    EXPECT_FALSE(Verify(sChanged, sSignature));
    EXPECT_FALSE(Verify(sData.substr(0, sData.size() - 1), sSignature));

    std::string sBadSignature = sSignature;
    // Only the top bit of byte 127 changes and the length stays right, so the answer must be false
    // and not an exception.
    sBadSignature[127] = static_cast<char>(sBadSignature[127] ^ 0x80);
    EXPECT_FALSE(Verify(sData, sBadSignature));
}

TEST_F(VerifyDataSignedWithTavonMasterKeyTest, SignatureOfAnotherLengthIsAnError)
{
    const std::string sData = masterkey_vectors::SignedData();
    const std::string sSignature = masterkey_vectors::Signature();
    // One byte short, one byte long (the appended NUL counts in size()) and empty.
    for (const std::string& sWrong : {sSignature.substr(0, 127), sSignature + '\0', std::string()})
    {
        SCOPED_TRACE(sWrong.size());
        try
        {
            Verify(sData, sWrong);
            // This failure is not fatal, so the remaining lengths are still tried.
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ("Bad uSizeOfSignature", e.what());
        }
    }
}

} // namespace
