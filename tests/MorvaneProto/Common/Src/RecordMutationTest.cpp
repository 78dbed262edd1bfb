// Damaged account and content description records, parsed where any read or write outside
// the image faults: only the blob family's exceptions (the records' own among them) come out,
// no assertion fails, and what is accepted can be walked, written as XML and serialised.
#include "MorvaneProto/Common/Inc/ContentDescriptionDBKeyRecord.h"
#include "MorvaneProto/Common/Inc/SubscriberAccountDBKeyRecord.h"

#include "MorvaneProto/Common/Src/RecordMutation.h"
#include "Support/BlobRefusal.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace recordbuilders;
using common::CMultiFieldBlob;
using namespace Zarn;

// Below the harness's default: every accepted mutant is walked down to its launch options,
// written as XML and serialised (the account one stripped and parsed again), in two placements.
// On a busy two-core machine 20,000 catalogue mutants took 170 s, near one test's limit; these
// budgets keep each run near 20 s.
const uint32_t cuFullAccountMutationBudget = 4000;
const uint32_t cuStrippedAccountMutationBudget = 8000;
const uint32_t cuCatalogueMutationBudget = 2500;

void WriteXml(std::ostream& os, const std::function<void(std::ostream&)>& fnWrite)
{
    try
    {
        fnWrite(os);
    }
    catch (const BSL::CException&)
    {
        // A time that cannot be broken down cannot be shown; the record itself was accepted.
    }
}

TEST(RecordMutationTest, DamagedFullAccountRecords)
{
    testsupport::CMutationRun run("full account record", cuFullAccountMutationBudget);
    run.Run(
        [](testsupport::CMutant& mutant) {
            recordtest::MakeRecordMutant(mutant, 10, [](const FEdit& fnEdit) {
                return BuildAccountRecord(SampleFullAccount(), fnEdit);
            });
        },
        [](const uint8_t* p, uint32_t uSize) {
            CSubscriberAccountRecord record(CMultiFieldBlob::eCopyOnWrite, p, uSize, nullptr, 0, nullptr, 0);
            std::ostringstream os;
            WriteXml(os, [&](std::ostream& s) { record.WriteXMLDocument(s, 0, "acme"); });
            record.SetAutoPreprocessPlaintext();
            uint32_t uKept = 0;
            const uint8_t* pKept = record.StripDownAndGetSerializedVersion(&uKept);
            const std::string sKept(reinterpret_cast<const char*>(pKept), uKept);
            CSubscriberAccountRecord again(CMultiFieldBlob::eCopyImmediately,
                                           reinterpret_cast<const uint8_t*>(sKept.data()), uKept, nullptr, 1,
                                           nullptr, 0);
        }, &testsupport::IsBlobRefusal);
    EXPECT_GT(run.Accepted(), run.Tried() / 20);
}

TEST(RecordMutationTest, DamagedStrippedAccountRecords)
{
    testsupport::CMutationRun run("stripped account record", cuStrippedAccountMutationBudget);
    run.Run(
        [](testsupport::CMutant& mutant) {
            recordtest::MakeRecordMutant(mutant, 7, [](const FEdit& fnEdit) {
                return BuildAccountRecord(SampleStrippedAccount(), fnEdit);
            });
        },
        [](const uint8_t* p, uint32_t uSize) {
            CSubscriberAccountRecord record(CMultiFieldBlob::eCopyOnWrite, p, uSize, nullptr, 1, nullptr, 0);
            std::ostringstream os;
            WriteXml(os, [&](std::ostream& s) { record.WriteXMLDocument(s, 1, ""); });
            CMultiFieldBlob::index_iterator itUsers = record.end();
            uint32_t uField = 0;
            if (record.GetFieldData(CSubscriberAccountRecord::eAccountUsersRecord, &uField, &itUsers))
            {
                CAccountUsersRecord users(itUsers, nullptr, 0);
                for (CMultiFieldBlob::index_iterator it = users.begin(); !(it == users.end()); ++it)
                {
                    CAccountUserRecord user(it);
                    if (user.GetFieldData(CAccountUserRecord::eUserType, &uField))
                        user.GetUserType();
                }
            }
        }, &testsupport::IsBlobRefusal);
    EXPECT_GT(run.Accepted(), run.Tried() / 20);
}

TEST(RecordMutationTest, DamagedContentDescriptionRecords)
{
    testsupport::CMutationRun run("content description record", cuCatalogueMutationBudget);
    run.Run(
        [](testsupport::CMutant& mutant) {
            recordtest::MakeRecordMutant(mutant, 19, [](const FEdit& fnEdit) {
                return BuildContentDescriptionRecord(SampleContentDescription(), fnEdit);
            });
        },
        [](const uint8_t* p, uint32_t uSize) {
            CContentDescriptionRecord record(p, uSize);
            uint32_t uField = 0;
            if (record.GetFieldData(CContentDescriptionRecord::eAllAppsRecord, &uField))
            {
                CAllAppsRecord apps(&record);
                for (CMultiFieldBlob::index_iterator it = apps.begin(); !(it == apps.end()); ++it)
                {
                    CAppRecord app(it, nullptr, 0);
                    app.GetName();
                    if (!app.GetFieldData(CAppRecord::eAppLaunchOptionsRecord, &uField))
                        continue;
                    CAppLaunchOptionsRecord options(&app);
                    for (CMultiFieldBlob::index_iterator itOption = options.begin(); !(itOption == options.end());
                         ++itOption)
                    {
                        CAppLaunchOptionRecord option(itOption, nullptr, 0);
                        TAppLaunchOption value(option);
                    }
                }
            }
            std::ostringstream os;
            WriteXml(os, [&](std::ostream& s) { record.WriteXMLDocument(s); });
            record.GetSerializedVersion(&uField);
        }, &testsupport::IsBlobRefusal);
    EXPECT_GT(run.Accepted(), run.Tried() / 20);
}

} // namespace
