// Mutants of records for the mutation harness: damage to one field of one nested record, with
// the sizes of every record above it still in agreement (so the damage reaches the record's
// own checks), or generic damage to the whole image.
#pragma once

#include "Support/MutationHarness.h"
#include "Support/RecordBuilders.h"

#include <cstdint>
#include <string>
#include <vector>

namespace recordtest {

// fnBuild(edit) builds a valid record through the builders' edit hook; uRecords is how many
// records (the top one and every nested one) it passes to the hook.
template <class FBuild>
void MakeRecordMutant(testsupport::CMutant& mutant, uint32_t uRecords, FBuild fnBuild)
{
    using namespace recordbuilders;
    testsupport::CMutationRandom& r = mutant.Random();
    std::string sImage;
    if (r.OneIn(3))
    {
        sImage = fnBuild(FEdit());
        std::vector<uint8_t> vecBytes(sImage.begin(), sImage.end());
        testsupport::MutateBytes(mutant, vecBytes);
        mutant.Bytes() = vecBytes;
        return;
    }
    const uint32_t uTarget = r.Below(uRecords);
    uint32_t uSeen = 0;
    sImage = fnBuild([&](const std::string& sPath, FieldList& fields) {
        if (uSeen++ != uTarget)
            return;
        if (fields.empty() || r.OneIn(8))
        {
            // Ids from 0 to 299: known ids, unknown ones, and ones that sort before small ids.
            const uint32_t uId = r.Below(300);
            fields.push_back(SField{IdName(uId), std::string(r.Below(3), '\x01')});
            mutant.Note(sPath + ": field " + std::to_string(uId) + " added");
            return;
        }
        SField& field = fields[r.Below(static_cast<uint32_t>(fields.size()))];
        std::string& sBytes = r.OneIn(4) ? field.sName : field.sData;
        std::vector<uint8_t> vecBytes(sBytes.begin(), sBytes.end());
        testsupport::MutateBytes(mutant, vecBytes, 0, SIZE_MAX, sPath + (&sBytes == &field.sName ? " name" : " data"));
        sBytes.assign(vecBytes.begin(), vecBytes.end());
    });
    mutant.Bytes().assign(sImage.begin(), sImage.end());
}

} // namespace recordtest
