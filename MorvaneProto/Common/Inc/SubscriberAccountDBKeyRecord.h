// The subscriber account record and its child records.
//
// The full copy (with billing data and password digests) exists only while a new account is
// sent to the server; the client keeps only the stripped-down copy, which it receives after
// logon and account commands, strips again, checks and stores as plaintext.
//
// Children are views over a field of their parent's image, opened in place; they must be
// closed before the parent. Not thread-safe: a record and its views belong to one thread at a
// time.
#pragma once

#include "MorvaneProto/Common/Inc/RecordFields.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace Zarn {

class CAccountBillingInfoRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    // First name to billing-system account id: 17 required texts.
    enum : uint32_t
    {
        eFirstFieldId = 1,
        eLastFieldId = 17
    };

    // Opened by the validating parent, which checks it.
    explicit CAccountBillingInfoRecord(const recordfields::TFieldIter& iterField)
        : CMultiFieldBlob(iterField, 18, nullptr)
    {
    }

    void ValidateFields(std::ostream* pXml, int iIndent);
};

class CAccountUserPasswordRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    enum EFieldId : uint32_t
    {
        eSaltedPassphraseDigest = 1,
        ePassphraseSalt = 2
    };
    enum : uint32_t
    {
        cuSizeOfDigest = 20,
        cuSizeOfSalt = 8
    };

    explicit CAccountUserPasswordRecord(const recordfields::TFieldIter& iterField)
        : CMultiFieldBlob(iterField, 3, nullptr)
    {
    }
    explicit CAccountUserPasswordRecord(std::vector<CFieldValue>& vecFields) : CMultiFieldBlob(vecFields, 3, 0) {}

    void ValidateFields(std::ostream* pXml, int iIndent);
};

// Keyed by user name.
class CAccountUserPasswordsRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    CAccountUserPasswordsRecord() : CMultiFieldBlob(0, 0) {}
    CAccountUserPasswordsRecord(const recordfields::TFieldIter& iterField, std::ostream* pXml, int iIndent)
        : CMultiFieldBlob(iterField, 1, nullptr)
    {
        ValidateFields(pXml, iIndent);
    }

    void ValidateFields(std::ostream* pXml, int iIndent);
};

// The applications one user may run: AppIds with empty data. May be empty.
class CUserAppAccessRightsRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    CUserAppAccessRightsRecord() : CMultiFieldBlob(0, 0) {}
    explicit CUserAppAccessRightsRecord(const recordfields::TFieldIter& iterField)
        : CMultiFieldBlob(iterField, 1, nullptr)
    {
    }

    void ValidateFields(std::ostream* pXml, int iIndent);
};

class CAccountUserRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    enum EFieldId : uint32_t
    {
        eTavonLocalUserID = 1,
        eUserType = 2,
        eUserAppAccessRightsRecord = 3
    };
    // Bit 0 of the user type.
    enum : uint16_t
    {
        cu16UserTypeAdministrator = 1
    };

    explicit CAccountUserRecord(const recordfields::TFieldIter& iterField) : CMultiFieldBlob(iterField, 4, nullptr) {}
    explicit CAccountUserRecord(std::vector<CFieldValue>& vecFields) : CMultiFieldBlob(vecFields, 4, 0) {}

    void ValidateFields(std::ostream* pXml, int iIndent);

    // Asserts that the field is there with its 2 bytes.
    uint16_t GetUserType()
    {
        return recordfields::GetFixedField<uint16_t>(*this, eUserType, "uSizeOfFieldData == sizeof( ReturnValue )");
    }
};

// Keyed by user name; at least one user.
class CAccountUsersRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    CAccountUsersRecord() : CMultiFieldBlob(0, 0) {}
    CAccountUsersRecord(const recordfields::TFieldIter& iterField, std::ostream* pXml, int iIndent)
        : CMultiFieldBlob(iterField, 1, nullptr)
    {
        ValidateFields(pXml, iIndent);
    }

    void ValidateFields(std::ostream* pXml, int iIndent);
};

class CAccountSubscriptionRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    enum EFieldId : uint32_t
    {
        eSubscribedDate = 1,
        eUnsubscribedDate = 2
    };

    CAccountSubscriptionRecord(const recordfields::TFieldIter& iterField, std::ostream* pXml, int iIndent)
        : CMultiFieldBlob(iterField, 3, nullptr)
    {
        ValidateFields(pXml, iIndent);
    }

    void ValidateFields(std::ostream* pXml, int iIndent);
};

// Keyed by SubscriptionId; may be empty.
class CAccountSubscriptionsRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    CAccountSubscriptionsRecord() : CMultiFieldBlob(0, 0) {}
    CAccountSubscriptionsRecord(const recordfields::TFieldIter& iterField, std::ostream* pXml, int iIndent)
        : CMultiFieldBlob(iterField, 1, nullptr)
    {
        ValidateFields(pXml, iIndent);
    }

    void ValidateFields(std::ostream* pXml, int iIndent);
};

// The applications the account's subscriptions give access to: AppIds with empty data.
class CDerivedSubscribedAppsRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    explicit CDerivedSubscribedAppsRecord(uint32_t uIndexRoom) : CMultiFieldBlob(uIndexRoom, 0) {}
    CDerivedSubscribedAppsRecord(const recordfields::TFieldIter& iterField, std::ostream* pXml, int iIndent)
        : CMultiFieldBlob(iterField, 1, nullptr)
    {
        ValidateFields(pXml, iIndent);
    }

    void ValidateFields(std::ostream* pXml, int iIndent);
};

class CSubscriberAccountRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    enum EFieldId : uint32_t
    {
        eVersionNum = 0,
        eUniqueAccountName = 1,
        eAccountCreationTime = 2,
        eOptionalAccountBillingInfoRecord = 4,
        eAccountUserPasswordsRecord = 5,
        eAccountUsersRecord = 6,
        eAccountSubscriptionsRecord = 7,
        eDerivedSubscribedAppsRecord = 8,
        eLastRecalcDerivedSubscribedAppsTime = 9,
        eCellId = 10
    };

    // Builds the blob from the image (the key decrypts an encrypted image) and checks it in the
    // form the flag names; a fault leaves no object.
    CSubscriberAccountRecord(EMemoryOwnership eMemoryOwnership, const uint8_t* pSerialized, uint32_t uSizeOfSerialized,
                             const uint8_t* pFirstTimeDecryptionKey, uint8_t u8StrippedDown, std::ostream* pXml,
                             int iIndent);
    // A new record, checked when it is serialised.
    CSubscriberAccountRecord(std::vector<CFieldValue>& vecFields, uint32_t uIndexRoom, uint32_t uExtraSpareGrowth);
    ~CSubscriberAccountRecord() override;

    // Checks the record as a full copy first: a record that fails is never serialised.
    const uint8_t* GetSerializedVersion(uint32_t* pReturnSizeOfSerializedVersion) override;

    void ValidateFields(uint8_t u8StrippedDown, std::ostream* pXml, int iIndent);

    // Drops billing data and passwords, gives up every spare byte up to the root and returns
    // exactly the used image, checked as stripped down.
    const uint8_t* StripDownAndGetSerializedVersion(uint32_t* pReturnSizeOfSerializedVersion);

    void WriteXMLDocument(std::ostream& os, uint8_t u8StrippedDown, const std::string& sAccountName);
    void WriteXMLRootElement(std::ostream& os, int iIndent, uint8_t u8StrippedDown, const std::string& sAccountName);
};

} // namespace Zarn
