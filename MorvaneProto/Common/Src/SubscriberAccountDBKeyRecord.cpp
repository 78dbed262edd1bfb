/*
 * Checks the records of a subscriber account and, in the same walk, writes them as XML. The
 * ValidateFields methods test the size or text of the fields they know, write them to pXml and
 * hand nested records to ValidateChild one indent deeper; a count of the fields found then shows
 * whether one is missing. CSubscriberAccountRecord is the root: it runs the checks when built from
 * serialized bytes and again before it hands out an image, with a null stream where no XML is
 * wanted. Stripping takes passwords and billing data out of the record itself and then holds it to
 * a shorter set of fields.
 */
#include "MorvaneProto/Common/Inc/SubscriberAccountDBKeyRecord.h"

namespace Zarn {

using namespace recordfields;

namespace {

// One row per billing field: the XML element name and the text of the exception for a bad field.
// The row is found by field id minus eFirstFieldId, so rows must stand in the order of the ids.
struct SBillingField
{
    const char* szElement;
    const char* szMessage;
};

// The texts are the server's own, misspellings included.
const SBillingField sc_BillingFields[CAccountBillingInfoRecord::eLastFieldId] = {
    {"FirstName", "Bad FirstName field in CAccountBillingInfoRecord"},
    {"OptionalMiddleName", "Bad OptionalMiddleName field in CAccountBillingInfoRecord"},
    {"LastName", "Bad LastName field in CAccountBillingInfoRecord"},
    {"HouseAptSuiteNumber", "Bad HouseAptSuiteNumber field in CAccountBillingInfoRecord"},
    {"Street1", "Bad Street1 field in CAccountBillingInfoRecord"},
    {"Street2", "Bad Street2 field in CAccountBillingInfoRecord"},
    {"City", "Bad City field in CAccountBillingInfoRecord"},
    {"StateCode", "Bad StateCode field in CAccountBillingInfoRecord"},
    {"PostCode", "Bad PostCode field in CAccountBillingInfoRecord"},
    {"Country", "Bad Country field in CAccountBillingInfoRecord"},
    {"CeditCardType", "Bad CreditCardTpe field in CAccountBillingInfoRecord"},
    {"CreditCardNumber", "Bad CreditCardNumber field in CAccountBillingInfoRecord"},
    {"CreditCardExpirationMonth", "Bad CeditCardExpirationMonth field in CAccountBillingInfoRecord"},
    {"CreditCardExpirationYear", "Bad CreditCardExpirationYear field in CAccountBillingInfoRecord"},
    {"PhoneNumber", "Bad PhoneNumber field in CAccountBillingInfoRecord"},
    {"EmailAddress", "Bad EmailAddress field in CAccountBillingInfoRecord"},
    {"BillingSystemAccountID", "Bad BillingSystemAccountID field in CAccountBillingInfoRecord"},
};

} // namespace

void CAccountBillingInfoRecord::ValidateFields(std::ostream* pXml, int iIndent)
{
    uint32_t uCount = 0;
    for (TFieldIter it = begin(); !AtEnd(*this, it); ++it)
    {
        const uint32_t uId = it.GetNumericFieldName();
        // Unknown ids are passed over without counting, so they neither fail the record nor stand
        // in for a missing field. The test also keeps the index below inside the table.
        if (uId < eFirstFieldId || uId > eLastFieldId)
            continue;
        const SBillingField& field = sc_BillingFields[uId - eFirstFieldId];
        const char* szText = RequireText<CValidateFieldsException>(it, field.szMessage);
        ++uCount;
        WriteXMLElement(field.szElement, szText, pXml, iIndent);
    }
    // The last id doubles as the number of fields, which fits ids that run from 1. So a record
    // without OptionalMiddleName is refused too, whatever the field's name says.
    if (uCount < eLastFieldId)
        throw CValidateFieldsException("Missing field in CAccountBillingInfoRecord");
}

// Needs both known fields, the digest and the salt, each of a fixed size. They are binary, so they
// are written from pointer and size and not as text.
void CAccountUserPasswordRecord::ValidateFields(std::ostream* pXml, int iIndent)
{
    uint32_t uCount = 0;
    for (TFieldIter it = begin(); !AtEnd(*this, it); ++it)
    {
        const uint32_t uId = it.GetNumericFieldName();
        const char* szElement = nullptr;
        if (uId == eSaltedPassphraseDigest)
        {
            RequireSize<CValidateFieldsException>(it, cuSizeOfDigest,
                                                  "Bad SaltedPassphraseDigest field in CAccountUserPasswordRecord");
            szElement = "SaltedPassphraseDigest";
        }
        else if (uId == ePassphraseSalt)
        {
            RequireSize<CValidateFieldsException>(it, cuSizeOfSalt,
                                                  "Bad PassphraseSalt field in CAccountUserPasswordRecord");
            szElement = "PassphraseSalt";
        }
        else
        {
            continue;
        }
        ++uCount;
        uint32_t uSize = 0;
        const uint8_t* pData = it.GetFieldData(&uSize);
        WriteXMLBinaryElement(szElement, pData, uSize, pXml, iIndent);
    }
    if (uCount < 2)
        throw CValidateFieldsException("Missing field in CAccountUserPasswordRecord");
}

// Lets ValidateContainer check one CAccountUserPasswordRecord per user name. The text for an empty
// container is given here, while CAccountSubscriptionsRecord passes null in its place.
void CAccountUserPasswordsRecord::ValidateFields(std::ostream* pXml, int iIndent)
{
    ValidateContainer<CAccountUserPasswordRecord, CValidateFieldsException>(
        *this, "Empty AccountUserPasswordsRecord", true, "AccountUserPasswordRecord", "UserName",
        "CAccountUserPasswordRecord registered to CAccountUserPasswordsRecord", pXml, iIndent);
}

void CUserAppAccessRightsRecord::ValidateFields(std::ostream* pXml, int iIndent)
{
    ValidateKeySet<CValidateFieldsException>(*this, nullptr, "Bad field in CUserAppAccessRightsRecord", "AppId", pXml,
                                             iIndent);
}

void CAccountUserRecord::ValidateFields(std::ostream* pXml, int iIndent)
{
    uint32_t uCount = 0;
    for (TFieldIter it = begin(); !AtEnd(*this, it); ++it)
    {
        switch (it.GetNumericFieldName())
        {
        case eTavonLocalUserID:
            // The size is tested before ValueAt reads the four bytes, so that a shorter field
            // cannot make it read past the end. Keep the same order for the other numbers and
            // times below.
            RequireSize<CValidateFieldsException>(it, 4, "Bad TavonLocalUserID field in CAccountUserRecord");
            ++uCount;
            WriteXMLElement("TavonLocalUserID", ValueAt<uint32_t>(it), pXml, iIndent);
            break;
        case eUserType:
            RequireSize<CValidateFieldsException>(it, 2, "Bad UserType field in CAccountUserRecord");
            ++uCount;
            // Only the administrator bit is looked at: a value with further bits set is still
            // "Administrator", and one without it is "Base", 0 included.
            WriteXMLElement("UserType",
                            (ValueAt<uint16_t>(it) & cu16UserTypeAdministrator) ? "Administrator" : "Base", pXml,
                            iIndent);
            break;
        case eUserAppAccessRightsRecord:
            WriteXMLStartTag("UserAppAccessRightsRecord", pXml, iIndent);
            ValidateChild<CUserAppAccessRightsRecord>(it, pXml, iIndent + 1,
                                                      "CUserAppAccessRightsRecord registered to CAccountUserRecord");
            ++uCount;
            WriteXMLEndTag("UserAppAccessRightsRecord", pXml, iIndent);
            break;
        default:
            break;
        }
    }
    // Three kinds of field are counted and two are enough: a user with an id and a type passes
    // without access rights.
    if (uCount < 2)
        throw CValidateFieldsException("Missing field in CAccountUserRecord");
}

void CAccountUsersRecord::ValidateFields(std::ostream* pXml, int iIndent)
{
    ValidateContainer<CAccountUserRecord, CValidateFieldsException>(
        *this, "Empty AccountUsersRecord", true, "AccountUserRecord", "UserName",
        "CAccountUserRecord registered to CAccountUsersRecord", pXml, iIndent);
}

void CAccountSubscriptionRecord::ValidateFields(std::ostream* pXml, int iIndent)
{
    uint32_t uCount = 0;
    for (TFieldIter it = begin(); !AtEnd(*this, it); ++it)
    {
        switch (it.GetNumericFieldName())
        {
        case eSubscribedDate:
            RequireSize<CValidateFieldsException>(it, 8, "Bad eSubscribedDate field CAccountSubscriptionRecord");
            ++uCount;
            WriteXMLElement("SubscribedDate", TimeAt(it), pXml, iIndent);
            break;
        case eUnsubscribedDate:
            RequireSize<CValidateFieldsException>(it, 8, "Bad UnsubscribedDate field in CAccountSubscriptionRecord");
            ++uCount;
            WriteXMLElement("UnsubscribedDate", TimeAt(it), pXml, iIndent);
            break;
        default:
            break;
        }
    }
    // Either date is enough: a subscription with just one of them passes, and one with neither is
    // refused.
    if (uCount < 1)
        throw CValidateFieldsException("Missing field in CAccountSubscriptionRecord");
}

void CAccountSubscriptionsRecord::ValidateFields(std::ostream* pXml, int iIndent)
{
    ValidateContainer<CAccountSubscriptionRecord, CValidateFieldsException>(
        *this, nullptr, false, "AccountSubscriptionRecord", "SubscriptionId",
        "CAccountSubscriptionRecord registered to CAccountSubscriptionsRecord", pXml, iIndent);
}

void CDerivedSubscribedAppsRecord::ValidateFields(std::ostream* pXml, int iIndent)
{
    ValidateKeySet<CValidateFieldsException>(*this, nullptr, "Bad field in CDerivedSubscribedAppsRecord", "AppId", pXml,
                                             iIndent);
}

// ---------------------------------------------------------------------------------------------

CSubscriberAccountRecord::CSubscriberAccountRecord(EMemoryOwnership eMemoryOwnership, const uint8_t* pSerialized,
                                                   uint32_t uSizeOfSerialized, const uint8_t* pFirstTimeDecryptionKey,
                                                   uint8_t u8StrippedDown, std::ostream* pXml, int iIndent)
    : CMultiFieldBlob(eMemoryOwnership, pSerialized, uSizeOfSerialized, 11, 0, pFirstTimeDecryptionKey)
{
    // Runs in the constructor, so bad bytes throw and no object comes into being; the base part,
    // complete by then, is destroyed in the usual way. u8StrippedDown says which set of fields the
    // bytes must have.
    ValidateFields(u8StrippedDown, pXml, iIndent);
}

// Builds the record from ready fields without checking them; the checks come when
// GetSerializedVersion or StripDownAndGetSerializedVersion is called.
CSubscriberAccountRecord::CSubscriberAccountRecord(std::vector<CFieldValue>& vecFields, uint32_t uIndexRoom,
                                                   uint32_t uExtraSpareGrowth)
    : CMultiFieldBlob(vecFields, uIndexRoom, uExtraSpareGrowth)
{
}

CSubscriberAccountRecord::~CSubscriberAccountRecord()
{
}

const uint8_t* CSubscriberAccountRecord::GetSerializedVersion(uint32_t* pReturnSizeOfSerializedVersion)
{
    ASSERT_PRE_CONDITION("Valid pReturnSizeOfSerializedVersion", pReturnSizeOfSerializedVersion);
    // After the report there is nowhere to put the size: hand out no image.
    if (!pReturnSizeOfSerializedVersion)
        return nullptr;
    // Checks against the full set, so fields changed since construction are caught before the
    // image leaves. A record that has been stripped has no passwords, counts 8 where 9 are needed,
    // and throws here.
    ValidateFields(0, nullptr, 0);
    return CMultiFieldBlob::GetSerializedVersion(pReturnSizeOfSerializedVersion);
}

// Takes the top-level fields in the iterator's order, so the XML has that order too. Nine are
// required: version, name, creation time, passwords, users, subscriptions, derived apps, the time
// these were last recalculated, and cell id. A stripped record needs the same without passwords,
// which makes eight, and u8StrippedDown also turns passwords or billing data into an error.
void CSubscriberAccountRecord::ValidateFields(uint8_t u8StrippedDown, std::ostream* pXml, int iIndent)
{
    uint32_t uCount = 0;
    for (TFieldIter it = begin(); !AtEnd(*this, it); ++it)
    {
        switch (it.GetNumericFieldName())
        {
        case eVersionNum:
        {
            RequireSize<CValidateFieldsException>(it, 2, "Bad VersionNum field in CSubscriberAccountRecord");
            ++uCount;
            const uint16_t u16Version = ValueAt<uint16_t>(it);
            // Refuses only version 0; there is no upper bound, so 2 or 7 passes as well.
            if (u16Version < 1)
                throw CValidateFieldsException("SubscriberAccountRecord is version " + ToDecimalString(u16Version) +
                                               " but required to be " + "1");
            WriteXMLElement("VersionNum", static_cast<uint32_t>(u16Version), pXml, iIndent);
            break;
        }
        case eUniqueAccountName:
        {
            const char* szName =
                RequireText<CValidateFieldsException>(it, "Empty UniqueAccountName in CSubscriberAccountRecord");
            ++uCount;
            WriteXMLElement("UniqueAccountName", szName, pXml, iIndent);
            break;
        }
        case eAccountCreationTime:
            RequireSize<CValidateFieldsException>(it, 8, "Bad AccountCreationTime field in CSubscriberAccountRecord");
            ++uCount;
            WriteXMLElement("AccountCreationTime", TimeAt(it), pXml, iIndent);
            break;
        case eOptionalAccountBillingInfoRecord:
            if (u8StrippedDown)
                throw CValidateFieldsException(
                    "OptionalBillingInfoRecord field left in stripped in CSubscriberAccountRecord");
            WriteXMLStartTag("OptionalAccountBillingInfoRecord", pXml, iIndent);
            ValidateChild<CAccountBillingInfoRecord>(it, pXml, iIndent + 1,
                                                     "CAccountBillingInfoRecord registered to CSubscriberAccountRecord");
            WriteXMLEndTag("OptionalAccountBillingInfoRecord", pXml, iIndent);
            // Not counted, because billing data is optional: counting it would let a full record
            // with billing data but without, say, its cell id reach 9.
            break;
        case eAccountUserPasswordsRecord:
            if (u8StrippedDown)
                throw CValidateFieldsException(
                    "AccountUserPasswordsRecord field left in stripped in CSubscriberAccountRecord");
            WriteXMLStartTag("AccountUserPasswordsRecord", pXml, iIndent);
            ValidateChild<CAccountUserPasswordsRecord>(
                it, pXml, iIndent + 1, "CAccountUserPasswordsRecord registered to CSubscriberAccountRecord");
            ++uCount;
            WriteXMLEndTag("AccountUserPasswordsRecord", pXml, iIndent);
            break;
        case eAccountUsersRecord:
            WriteXMLStartTag("AccountUsersRecord", pXml, iIndent);
            ValidateChild<CAccountUsersRecord>(it, pXml, iIndent + 1,
                                               "CAccountUsersRecord registered to CSubscriberAccountRecord");
            ++uCount;
            WriteXMLEndTag("AccountUsersRecord", pXml, iIndent);
            break;
        case eAccountSubscriptionsRecord:
            WriteXMLStartTag("AccountSubscriptionsRecord", pXml, iIndent);
            ValidateChild<CAccountSubscriptionsRecord>(
                it, pXml, iIndent + 1, "CAccountSubscriptionsRecord registered to CSubscriberAccountRecord");
            ++uCount;
            WriteXMLEndTag("AccountSubscriptionsRecord", pXml, iIndent);
            break;
        case eDerivedSubscribedAppsRecord:
            WriteXMLStartTag("DerivedSubscribedAppsRecord", pXml, iIndent);
            ValidateChild<CDerivedSubscribedAppsRecord>(
                it, pXml, iIndent + 1, "CDerivedSubscribedAppsRecord registered to CSubscriberAccountRecord");
            ++uCount;
            WriteXMLEndTag("DerivedSubscribedAppsRecord", pXml, iIndent);
            break;
        case eLastRecalcDerivedSubscribedAppsTime:
            RequireSize<CValidateFieldsException>(
                it, 8, "Bad LastRecalcDerivedSubscribedAppsTimefield in CSubscriberAccountRecord");
            ++uCount;
            WriteXMLElement("LastRecalcDerivedSubscribedAppsTime", TimeAt(it), pXml, iIndent);
            break;
        case eCellId:
            RequireSize<CValidateFieldsException>(it, 4, "Bad CellId field in CSubscriberAccountRecord");
            ++uCount;
            WriteXMLElement("CellId", ValueAt<uint32_t>(it), pXml, iIndent);
            break;
        default:
            break;
        }
    }
    // Names are unique, so the count reaches the mark only when every required field is there.
    if (uCount < (u8StrippedDown ? 8u : 9u))
        throw CValidateFieldsException("Missing field in CSubscriberAccountRecord");
}

const uint8_t* CSubscriberAccountRecord::StripDownAndGetSerializedVersion(uint32_t* pReturnSizeOfSerializedVersion)
{
    ASSERT_PRE_CONDITION("Valid pReturnSizeOfSerializedVersion", pReturnSizeOfSerializedVersion);
    // After the report there is nowhere to put the size: hand out no image.
    if (!pReturnSizeOfSerializedVersion)
        return nullptr;
    // DeleteField takes the field name as raw bytes, here four, so the enum values need variables
    // whose address can be passed.
    const uint32_t uPasswords = eAccountUserPasswordsRecord;
    const uint32_t uBilling = eOptionalAccountBillingInfoRecord;
    // Deletes from this object, not from a copy: afterwards it no longer passes the full check in
    // GetSerializedVersion. Billing data may be absent already; the stripped check below makes
    // sure that neither field is left.
    DeleteField(4, reinterpret_cast<const uint8_t*>(&uPasswords));
    DeleteField(4, reinterpret_cast<const uint8_t*>(&uBilling));

    Invariant();
    // Versions cached before the two deletions no longer match the fields, so they are dropped
    // first. Trimming comes last, once the image is owned.
    RecursivelyPrepareForAccess(eInvalidateCachedPreprocessedVersions, 0, 0);
    // With nothing required this only turns a borrowed image into an owned one.
    RecursivelyEnsureSizeOfSpareCapacity(0, 0);
    RecursivelyTrimSpareCapacity(0);

    Invariant();
    // A stripped record must have the eight remaining fields and neither of the two removed ones;
    // otherwise this throws and no image is returned.
    ValidateFields(1, nullptr, 0);
    return CMultiFieldBlob::GetSerializedVersion(pReturnSizeOfSerializedVersion);
}

void CSubscriberAccountRecord::WriteXMLDocument(std::ostream& os, uint8_t u8StrippedDown,
                                                const std::string& sAccountName)
{
    // An XML declaration may only stand at the very start of a document, so it goes out before the
    // root element, which begins at indent 0.
    WriteXMLDeclaration(os);
    WriteXMLRootElement(os, 0, u8StrippedDown, sAccountName);
}

void CSubscriberAccountRecord::WriteXMLRootElement(std::ostream& os, int iIndent, uint8_t u8StrippedDown,
                                                   const std::string& sAccountName)
{
    // Without a name the root is a plain start tag; with one it also carries AccountName. The end
    // tag is the same either way.
    if (sAccountName.empty())
        WriteXMLStartTag("SubscriberAccountRecord", &os, iIndent);
    else
        WriteXMLItemStartTag("SubscriberAccountRecord", "AccountName", sAccountName, &os, iIndent);
    // The fields are checked while they are written, one indent inside the root. A bad record
    // throws from here with part of the XML already in the stream, and the end tag below is not
    // written.
    ValidateFields(u8StrippedDown, &os, iIndent + 1);
    WriteXMLEndTag("SubscriberAccountRecord", &os, iIndent);
}

} // namespace Zarn
