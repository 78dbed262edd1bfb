/*
 * Checks the content description record and its nested records field by field, and can write the
 * same fields out as XML on the way. A check runs top down: each record tests its own fields and
 * hands a nested record to that record's own ValidateFields, one indent level deeper, and a fault
 * ends the walk with CValidateFieldsException. The record runs this check before it is serialised
 * and while its XML is written, so both uses keep to the same rules. The file also builds the
 * reverse index from AppId to SubscriptionIds, which needs the application and subscription lists
 * to be in the record already.
 */
#include "MorvaneProto/Common/Inc/ContentDescriptionDBKeyRecord.h"

#include <map>
#include <memory>

namespace Zarn {

using namespace recordfields;

namespace {

// Callers pass their own __LINE__, because inside this function the macro would give the same line
// for every report. If the report returns, the caller goes on, so callers must still guard what
// they do next.
void ReportUnless(bool bHolds, const char* szExpression, uint32_t u32Line)
{
    if (!bHolds)
        common::CAssertDispatcher::GetInstance().DebugAssert(szExpression, TAVON_ASSERT_FILE, u32Line);
}

} // namespace

void CAppLaunchOptionRecord::ValidateFields(std::ostream* pXml, int iIndent)
{
    // Counts fields with a known name, not all fields, so that unknown fields cannot make up for
    // missing ones.
    uint32_t uCount = 0;
    for (TFieldIter it = begin(); !AtEnd(*this, it); ++it)
    {
        switch (it.GetNumericFieldName())
        {
        case eDescription:
            // The text is checked while the arguments are evaluated, so an element whose text is
            // refused is never written.
            WriteXMLElement("Description",
                            RequireText<CValidateFieldsException>(it, "Empty description in CAppLaunchOption"), pXml,
                            iIndent);
            break;
        case eCommandLine:
            WriteXMLElement("CommandLine",
                            RequireText<CValidateFieldsException>(it, "Empty command-line in CAppLaunchOption"), pXml,
                            iIndent);
            break;
        case eAppIconIdx:
            // The size must be tested before ValueAt reads the data as a fixed-width number; the
            // same order holds for every fixed field in this file.
            RequireSize<CValidateFieldsException>(it, 4, "Bad AppIconIdx field in CAppLaunchOption");
            WriteXMLElement("AppIconIdx", ValueAt<uint32_t>(it), pXml, iIndent);
            break;
        case eNoDesktopShortcut:
            RequireSize<CValidateFieldsException>(it, 1, "Bad bNoDesktopShortcut field in CAppLaunchOption");
            WriteXMLElement("bNoDesktopShortcut", ValueAt<uint8_t>(it), pXml, iIndent);
            break;
        case eNoStartMenuShortcut:
            RequireSize<CValidateFieldsException>(it, 1, "Bad bStartMenuDesktopShortcut field in CAppLaunchOption");
            WriteXMLElement("bNoStartMenuShortcut", ValueAt<uint8_t>(it), pXml, iIndent);
            break;
        case eLongRunningUnattended:
            RequireSize<CValidateFieldsException>(it, 1, "Bad bLongRunningUnattended field in CAppLaunchOption");
            WriteXMLElement("bLongRunningUnattended", ValueAt<uint8_t>(it), pXml, iIndent);
            break;
        default:
            // Leaves the switch and goes on to the next field without reaching ++uCount. An
            // unknown field is thus tolerated but neither checked nor written.
            continue;
        }
        ++uCount;
    }
    // Six names are counted above, so every one is needed. A record with five of them and two
    // unknown fields counts 5 and is refused.
    if (uCount < 6)
        throw CValidateFieldsException("Missing field in CAppLaunchOption");
}

void CAppLaunchOptionsRecord::ValidateFields(std::ostream* pXml, int iIndent)
{
    // The template runs the item type's own ValidateFields, so a rule for a single launch option
    // belongs in CAppLaunchOptionRecord and not here.
    ValidateContainer<CAppLaunchOptionRecord, CValidateFieldsException>(
        *this, "Empty CAppLaunchOptionsRecord", false, "AppLaunchOptionRecord", "LaunchOptionIdx",
        "CAppLaunchOptionRecord registered to CAppLaunchOptionsRecord", pXml, iIndent);
}

void CAppIconsRecord::ValidateFields(std::ostream* pXml, int iIndent)
{
    // Icons are plain data under an index, not nested records, so they go through the data map
    // check and no item type is named.
    ValidateDataMap<CValidateFieldsException>(*this, "Empty CAppIconsRecord", "Bad field in CAppIconsRecord",
                                              "AppIconData", "IconIdx", pXml, iIndent);
}

void CAllAppsRecord::ValidateFields(std::ostream* pXml, int iIndent)
{
    ValidateContainer<CAppRecord, CValidateFieldsException>(*this, "Empty CAllAppsRecord", false, "AppRecord", "AppId",
                                                            "CAppRecord registered to CAllAppsRecord", pXml, iIndent);
}

// Checks one application and descends into its launch options and icons. The AppId held here as a
// field is not compared with the key the application is listed under;
// BuildIndexAppIdToSubscriptionIds makes that comparison.
void CAppRecord::ValidateFields(std::ostream* pXml, int iIndent)
{
    uint32_t uCount = 0;
    for (TFieldIter it = begin(); !AtEnd(*this, it); ++it)
    {
        switch (it.GetNumericFieldName())
        {
        case eAppId:
            RequireSize<CValidateFieldsException>(it, 4, "Bad AppId in CAppRecord");
            WriteXMLElement("AppId", ValueAt<uint32_t>(it), pXml, iIndent);
            break;
        case eName:
            WriteXMLElement("Name", RequireText<CValidateFieldsException>(it, "Empty Description in CAppRecord"), pXml,
                            iIndent);
            break;
        case eCurVersionId:
            RequireSize<CValidateFieldsException>(it, 4, "Bad VersionId in CAppRecord");
            WriteXMLElement("CurVersionId", ValueAt<uint32_t>(it), pXml, iIndent);
            break;
        case eCurVersionLabel:
            WriteXMLElement("CurVersionLabel", RequireText<CValidateFieldsException>(it, "Empty Version in CAppRecord"),
                            pXml, iIndent);
            break;
        case eInstallDirName:
            WriteXMLElement("InstallDirName",
                            RequireText<CValidateFieldsException>(it, "Empty InstallDirName in CAppRecord"), pXml,
                            iIndent);
            break;
        case eMinCacheFileSizeMB:
            RequireSize<CValidateFieldsException>(it, 4, "Bad MinCacheFileSizeMB field in CAppRecord");
            WriteXMLElement("MinCacheFileSizeMB", ValueAt<uint32_t>(it), pXml, iIndent);
            break;
        case eMaxCacheFileSizeMB:
            RequireSize<CValidateFieldsException>(it, 4, "Bad MaxCacheFileSizeMB field in CAppRecord");
            WriteXMLElement("MaxCacheFileSizeMB", ValueAt<uint32_t>(it), pXml, iIndent);
            break;
        case eAppLaunchOptionsRecord:
            // The start tag goes out before the child is checked. If the child throws, the stream
            // is left with the tag open, so the output is whole only when the outermost call
            // returns.
            WriteXMLStartTag("AppLaunchOptionsRecord", pXml, iIndent);
            ValidateChild<CAppLaunchOptionsRecord>(it, pXml, iIndent + 1,
                                                   "CAppLaunchOptionsRecord registered to CAppRecord");
            WriteXMLEndTag("AppLaunchOptionsRecord", pXml, iIndent);
            break;
        case eAppIconsRecord:
            WriteXMLStartTag("AppIconsRecord", pXml, iIndent);
            ValidateChild<CAppIconsRecord>(it, pXml, iIndent + 1, "CAppIconsRecord registered to CAppRecord");
            WriteXMLEndTag("AppIconsRecord", pXml, iIndent);
            break;
        case eOnFirstLaunch:
            RequireSize<CValidateFieldsException>(it, 4, "Bad OnFirstLaunch field in CAppRecord");
            WriteXMLElement("OnFirstLaunch", ValueAt<uint32_t>(it), pXml, iIndent);
            break;
        case eIsBandwidthGreedy:
            RequireSize<CValidateFieldsException>(it, 1, "Bad IsBandwidthGreedy field in CAppRecord");
            WriteXMLElement("IsBandwidthGreedy", ValueAt<uint8_t>(it), pXml, iIndent);
            break;
        default:
            continue;
        }
        ++uCount;
    }
    // Eleven names are counted above and ten are enough, so a record that lacks one of them still
    // passes, whichever it is. When a new field is added to the switch, this limit decides whether
    // older records without it are still accepted.
    if (uCount < 10)
        throw CValidateFieldsException("Missing field in CAppRecord");
}

void CSubscriptionAppIdsRecord::ValidateFields(std::ostream* pXml, int iIndent)
{
    // The ids are the field names themselves, so there are keys to check but no nested records.
    // BuildIndexAppIdToSubscriptionIds reads them back by field name in the same way.
    ValidateKeySet<CValidateFieldsException>(*this, "Empty CSubscriptionAppIdsRecord",
                                             "Bad field in CSubscriptionAppIdsRecord", "AppId", pXml, iIndent);
}

void CSubscriptionRecord::ValidateFields(std::ostream* pXml, int iIndent)
{
    uint32_t uCount = 0;
    for (TFieldIter it = begin(); !AtEnd(*this, it); ++it)
    {
        switch (it.GetNumericFieldName())
        {
        case eSubscriptionId:
            RequireSize<CValidateFieldsException>(it, 4, "Bad SubscriptionId field in CSubscriptionRecord");
            WriteXMLElement("SubscriptionId", ValueAt<uint32_t>(it), pXml, iIndent);
            break;
        case eName:
            WriteXMLElement("Name", RequireText<CValidateFieldsException>(it, "Empty Name in CSubscriptionRecord"), pXml,
                            iIndent);
            break;
        case eSubscriptionDuration:
            RequireSize<CValidateFieldsException>(it, 8, "Bad eSubscriptionDuration field CSubscriptionRecord");
            // The duration is 8 bytes wide and is read through TimeAt, like the points in time in
            // these records, not as a plain number.
            WriteXMLElement("SubscriptionDuration", TimeAt(it), pXml, iIndent);
            break;
        case eCostInCents:
            RequireSize<CValidateFieldsException>(it, 4, "Bad CostInCents field in CSubscriptionRecord");
            WriteXMLElement("CostInCents", ValueAt<uint32_t>(it), pXml, iIndent);
            break;
        case eIsAutoRenewing:
            RequireSize<CValidateFieldsException>(it, 1, "Bad bAutoRenewing field in CSubscriptionRecord");
            WriteXMLElement("IsAutoRenewing", ValueAt<uint8_t>(it), pXml, iIndent);
            break;
        case eSubscriptionAppIdsRecord:
            WriteXMLStartTag("SubscriptionAppIdsRecord", pXml, iIndent);
            ValidateChild<CSubscriptionAppIdsRecord>(it, pXml, iIndent + 1,
                                                     "CSubscriptionAppIdsRecord registered to CSubscriptionRecord");
            WriteXMLEndTag("SubscriptionAppIdsRecord", pXml, iIndent);
            break;
        case eOnSubscribeRunAppId:
            RequireSize<CValidateFieldsException>(it, 4, "Bad OnSubscribeRunAppId field in CSubscriptionRecord");
            WriteXMLElement("OnSubscribeRunAppId", ValueAt<uint32_t>(it), pXml, iIndent);
            break;
        case eOnSubscribeRunLaunchOptionIdx:
            RequireSize<CValidateFieldsException>(it, 4,
                                                  "Bad OnSubscribeRunLaunchOption field in CSubscriptionRecord");
            WriteXMLElement("OnSubscribeRunLaunchOptionIdx", ValueAt<uint32_t>(it), pXml, iIndent);
            break;
        default:
            continue;
        }
        ++uCount;
    }
    // Eight names are counted above, so all are needed, including the two that say what to run on
    // subscribing.
    if (uCount < 8)
        throw CValidateFieldsException("Missing field in CSubscriptionRecord");
}

void CAllSubscriptionsRecord::ValidateFields(std::ostream* pXml, int iIndent)
{
    ValidateContainer<CSubscriptionRecord, CValidateFieldsException>(
        *this, "Empty CAllSubscriptionsRecord", false, "SubscriptionRecord", "SubscriptionId",
        "CSubscriptionRecord registered to CAllSubscriptionsRecord", pXml, iIndent);
}

void CAppSubscriptionIdsRecord::ValidateFields(std::ostream* pXml, int iIndent)
{
    // Mirrors CSubscriptionAppIdsRecord with the roles swapped: here the keys are the
    // subscriptions that contain one application. The index builder adds each key with no data.
    ValidateKeySet<CValidateFieldsException>(*this, "Empty AppSubscriptionIdsRecord",
                                             "Bad field in AppSubscriptionIdsRecord", "SubscriptionId", pXml, iIndent);
}

void CIndexAppIdToSubscriptionIdsRecord::ValidateFields(std::ostream* pXml, int iIndent)
{
    ValidateContainer<CAppSubscriptionIdsRecord, CValidateFieldsException>(
        *this, "Empty IndexAppIdToSubscriptionIdsRecord", false, "AppSubscriptionIdsRecord", "AppId",
        "CAppSubscriptionIdsRecord registered to CIndexAppIdToSubscriptionIdsRecord", pXml, iIndent);
}

// ---------------------------------------------------------------------------------------------

void CContentDescriptionRecord::ValidateFields(std::ostream* pXml, int iIndent)
{
    // AddOrUpdateField takes the field name as raw bytes, so the enumerator is copied to a 4-byte
    // variable whose address can be passed.
    const uint32_t uVersionFieldId = eVersionNum;
    uint32_t uSize = 0;
    // A missing version is added as 0, before the loop takes its iterator, so that the loop meets
    // it as well. Version 0 is below 1, so such a record is then refused with a message naming
    // version 0 instead of a plain missing field. This means the check can change the record, even
    // with no stream to write to.
    if (!GetFieldData(uVersionFieldId, &uSize))
    {
        const uint8_t zero[2] = {0, 0};
        AddOrUpdateField(4, reinterpret_cast<const uint8_t*>(&uVersionFieldId), 2, zero);
    }

    uint32_t uCount = 0;
    for (TFieldIter it = begin(); !AtEnd(*this, it); ++it)
    {
        switch (it.GetNumericFieldName())
        {
        case eVersionNum:
        {
            RequireSize<CValidateFieldsException>(it, 2, "Bad VersionNum field in CContentDescriptionRecord");
            const uint16_t u16Version = ValueAt<uint16_t>(it);
            // This is only a lower bound: version 1 and anything above it pass.
            if (u16Version < 1)
                throw CValidateFieldsException("ContentDescriptionRecord is version " + ToDecimalString(u16Version) +
                                               " but required to be " + ToDecimalString(1));
            WriteXMLElement("VersionNum", static_cast<uint32_t>(u16Version), pXml, iIndent);
            break;
        }
        case eAllAppsRecord:
            WriteXMLStartTag("AllAppsRecord", pXml, iIndent);
            ValidateChild<CAllAppsRecord>(it, pXml, iIndent + 1, "CAllAppsRecord registered to CContentDescriptionRecord");
            WriteXMLEndTag("AllAppsRecord", pXml, iIndent);
            break;
        case eAllSubscriptionsRecord:
            WriteXMLStartTag("AllSubscriptionsRecord", pXml, iIndent);
            ValidateChild<CAllSubscriptionsRecord>(it, pXml, iIndent + 1,
                                                   "CAllSubscriptionsRecord registered to CContentDescriptionRecord");
            WriteXMLEndTag("AllSubscriptionsRecord", pXml, iIndent);
            break;
        case eLastChangedExistingAppOrSubscriptionTime:
            RequireSize<CValidateFieldsException>(
                it, 8, "Bad LastChangedExistingAppOrSubscriptionTime field in CContentDescriptionRecord");
            WriteXMLElement("LastChangedExistingAppOrSubscriptionTime", TimeAt(it), pXml, iIndent);
            break;
        case eIndexAppIdToSubscriptionIdsRecord:
            WriteXMLStartTag("IndexAppIdToSubscriptionIdsRecord", pXml, iIndent);
            ValidateChild<CIndexAppIdToSubscriptionIdsRecord>(
                it, pXml, iIndent + 1, "CIndexAppIdToSubscriptionIdsRecord registered to CContentDescriptionRecord");
            WriteXMLEndTag("IndexAppIdToSubscriptionIdsRecord", pXml, iIndent);
            break;
        default:
            continue;
        }
        ++uCount;
    }
    // Five names are counted and four are enough. The version is present by now in any case, so
    // one of the other four may be missing; a record whose index has not been built yet passes
    // with 4.
    if (uCount < 4)
        throw CValidateFieldsException("Missing field in ContentDescriptionRecord");
}

const uint8_t* CContentDescriptionRecord::GetSerializedVersion(uint32_t* pReturnSizeOfSerializedVersion)
{
    ASSERT_PRE_CONDITION("Valid pReturnSizeOfSerializedVersion", pReturnSizeOfSerializedVersion);
    // After the report there is nowhere to put the size: hand out no image.
    if (!pReturnSizeOfSerializedVersion)
        return nullptr;
    // Must come before the base call: a fault throws before any image is handed out, and a field
    // added by the check is then part of the image. The null stream asks for the check alone.
    ValidateFields(nullptr, 0);
    return CMultiFieldBlob::GetSerializedVersion(pReturnSizeOfSerializedVersion);
}

void CContentDescriptionRecord::WriteXMLDocument(std::ostream& os)
{
    // The declaration is written before anything is checked, so a record that fails leaves a
    // partial document in the stream. A caller that needs all or nothing should write to a buffer
    // first.
    WriteXMLDeclaration(os);
    WriteXMLRootElement(os, 0);
}

void CContentDescriptionRecord::WriteXMLRootElement(std::ostream& os, int iIndent)
{
    WriteXMLStartTag("ContentDescriptionRecord", &os, iIndent);
    // Writing and checking are one pass, so a record cannot be dumped without also meeting the
    // rules for its fields.
    ValidateFields(&os, iIndent + 1);
    WriteXMLEndTag("ContentDescriptionRecord", &os, iIndent);
}

// Turns the lists of applications per subscription into lists of subscriptions per application, in
// three passes: make an empty list for each application, fill the lists from the subscriptions,
// then move them into one index record and add that to this record. For example, if subscription 7
// lists applications 0 and 2, then 7 is added to the lists of 0 and 2.
void CContentDescriptionRecord::BuildIndexAppIdToSubscriptionIds()
{
    // Declared first so that its items, which it holds as children, are closed before it.
    CIndexAppIdToSubscriptionIdsRecord index;
    // The catalogue promises AppIds 0, 1, 2 ... in index order, so that an AppId is a position
    // in a list. The entries are found by AppId all the same: when the promise is broken the
    // assertions report it and nothing is looked up outside what was built.
    std::map<uint32_t, std::unique_ptr<CAppSubscriptionIdsRecord>> mapAppSubscriptionIds;

    {
        // The view is confined to this block, so it is closed before the record is changed at the
        // end. The same goes for the subscriptions below.
        CAllAppsRecord allApps(this);
        for (TFieldIter it = allApps.begin(); !AtEnd(allApps, it); ++it)
        {
            const uint32_t uAppId = it.GetNumericFieldName();
            // The list is created even if no subscription will name the application, so the next
            // pass can tell an unknown AppId from one not yet used.
            mapAppSubscriptionIds[uAppId].reset(new CAppSubscriptionIdsRecord());
            CAppRecord AppRecord(it, nullptr, 0);
            ReportUnless(AppRecord.GetAppId() == uAppId, "AppRecord.GetAppId() == uAppId", __LINE__);
            // After the entry is added, the size less one is the position just filled. AppIds 0,
            // 1, 3 give sizes 1, 2, 3, so the third is reported because 2 is not 3.
            ReportUnless(mapAppSubscriptionIds.size() - 1 == uAppId, "vecAppSubscriptionIdsRecords.size() - 1 == uAppId",
                         __LINE__);
        }
    }
    {
        CAllSubscriptionsRecord allSubscriptions(this);
        for (TFieldIter it = allSubscriptions.begin(); !AtEnd(allSubscriptions, it); ++it)
        {
            const uint32_t uSubscriptionId = it.GetNumericFieldName();
            CSubscriptionRecord SubscriptionRecord(it, nullptr, 0);
            ReportUnless(SubscriptionRecord.GetSubscriptionId() == uSubscriptionId,
                         "SubscriptionRecord.GetSubscriptionId() == uSubscriptionId", __LINE__);
            CSubscriptionAppIdsRecord appIds(&SubscriptionRecord);
            for (TFieldIter itApp = appIds.begin(); !AtEnd(appIds, itApp); ++itApp)
            {
                const uint32_t SubscriptionAppId = itApp.GetNumericFieldName();
                const auto found = mapAppSubscriptionIds.find(SubscriptionAppId);
                ReportUnless(found != mapAppSubscriptionIds.end(),
                             "SubscriptionAppId < vecAppSubscriptionIdsRecords.size()", __LINE__);
                // An AppId missing from the application list is reported and then skipped, since
                // there is no list to add to.
                if (found != mapAppSubscriptionIds.end())
                    found->second->AddField(uSubscriptionId, 0, nullptr, 0);
            }
        }
    }
    for (auto& entry : mapAppSubscriptionIds)
    {
        // An application in no subscription is reported here, yet its empty list still goes into
        // the index.
        ReportUnless(entry.second->GetNumFields() > 0, "vecAppSubscriptionIdsRecords[ AppId ]->GetNumFields() > 0",
                     __LINE__);
        const uint32_t uAppId = entry.first;
        // The map iterates in ascending order of AppId, so the entries are added in that order
        // whatever order the applications were read in.
        index.AddField(4, reinterpret_cast<const uint8_t*>(&uAppId), entry.second.get(), 0);
    }
    const uint32_t uIndexFieldId = eIndexAppIdToSubscriptionIdsRecord;
    AddField(4, reinterpret_cast<const uint8_t*>(&uIndexFieldId), &index, 1);
}

} // namespace Zarn
