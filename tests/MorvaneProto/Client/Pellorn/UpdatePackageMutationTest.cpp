// Damaged update packages parsed where a read past either end faults.
#include "MorvaneProto/Client/Pellorn/UpdatePackage.h"

#include "Support/MutationHarness.h"
#include "TestUpdateKeys.h"
#include "UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using Zarn::CUpdatePackage;
using namespace pellorntest;

namespace {

std::vector<TTestProgram> ThreePrograms()
{
    return {{"Tavon.exe", "new client"}, {"Uninstall.exe", "uninstaller"}, {"zlib1.dll", std::string(40, 'z')}};
}

} // namespace

// Whole packages: almost every mutant fails at the signature, so this run guards the reads
// that locate it.
TEST(UpdatePackageMutationTest, DamagedPackagesAreRefusedCleanly)
{
    const std::string sPackage = WriteTestPackage(Version(1, 2, 0, 0), ThreePrograms());
    const std::vector<uint8_t> vecKey = TestUpdatePublicKey();
    testsupport::CMutationRun run("update package", testsupport::cuDefaultMutationBudget);
    run.Run<Zarn::CUpdatePackageException>(
        [&](testsupport::CMutant& mutant) {
            mutant.Bytes().assign(sPackage.begin(), sPackage.end());
            testsupport::MutateBytes(mutant, mutant.Bytes());
        },
        [&](const uint8_t* p, uint32_t u) {
            CUpdatePackage::Read(p, u, vecKey);
            // Only damage outside what the signature covers can leave a package acceptable.
            const size_t uSigned = sPackage.size() - 2 - 256;
            EXPECT_TRUE(u >= uSigned && memcmp(p, sPackage.data(), uSigned) == 0) << "a changed package was accepted";
        });
}

// The signed part as it is read once its signature holds: the program records.
TEST(UpdatePackageMutationTest, DamagedSignedPartsAreRefusedCleanly)
{
    const std::string sPart = WriteSignedPart(Version(1, 2, 0, 0), ThreePrograms(), TestUpdatePublicKey());
    testsupport::CMutationRun run("update package signed part", testsupport::cuDefaultMutationBudget);
    run.Run<Zarn::CUpdatePackageException>(
        [&](testsupport::CMutant& mutant) {
            mutant.Bytes().assign(sPart.begin(), sPart.end());
            // Most damage goes to the records; the header's counts and lengths get their share.
            if (mutant.Random().OneIn(4))
                testsupport::MutateBytes(mutant, mutant.Bytes(), 0, CUpdatePackage::cuHeaderSize, "header");
            else
                testsupport::MutateBytes(mutant, mutant.Bytes(), CUpdatePackage::cuHeaderSize, SIZE_MAX, "records");
        },
        [&](const uint8_t* p, uint32_t u) { CUpdatePackage::ReadSignedPart(p, u); });
    EXPECT_GT(run.Tried(), 0u);
}
