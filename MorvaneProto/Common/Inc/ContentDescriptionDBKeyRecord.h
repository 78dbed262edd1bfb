// The content description record: the service's catalogue of applications (with launch
// options and icons) and subscriptions, and the index from each application to the
// subscriptions that include it.
//
// The top-level record owns a copy of the image it is built from. Every other class is a view
// over a field of its parent, opened in place and checked before its constructor returns; views
// must be closed before the record. Not thread-safe: a record and its views belong to one
// thread at a time.
#pragma once

#include "MorvaneProto/Common/Inc/AppLaunchOption.h"
#include "MorvaneProto/Common/Inc/RecordFields.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace Zarn {

// Declared ahead because the views take pointers to parents that are defined further down. The
// constructors that need a complete parent are therefore defined inline after it.
class CContentDescriptionRecord;
class CAppRecord;
class CSubscriptionRecord;
class CAllSubscriptionsRecord;

// One launch option as stored. It has no field for its own number: that is the key it lies under
// in the application's launch options record.
class CAppLaunchOptionRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    enum EFieldId : uint32_t
    {
        // The ids are the keys of the fields in the stored image, so renumbering one would make
        // existing records unreadable.
        eDescription = 1,
        eCommandLine = 2,
        eAppIconIdx = 3,
        eNoDesktopShortcut = 4,
        eNoStartMenuShortcut = 5,
        eLongRunningUnattended = 6
    };

    // Opens the option from a parent's field iterator. The 7 is one above the highest field id, so
    // it has to follow the enum when a field is added.
    CAppLaunchOptionRecord(const recordfields::TFieldIter& iterField, std::ostream* pXml, int iIndent)
        : CMultiFieldBlob(iterField, 7, nullptr)
    {
        // A throw from the check leaves no object behind, so code holding one of these views knows
        // its fields passed. The caller's stream and indent are handed on, while constructors that
        // open by key pass null and 0.
        ValidateFields(pXml, iIndent);
    }

    void ValidateFields(std::ostream* pXml, int iIndent);

    // Returned by value, so the text stays usable after the view is closed.
    std::string GetDescription() { return GetFieldDataAsCStringById(eDescription); }
    std::string GetCommandLine() { return GetFieldDataAsCStringById(eCommandLine); }
    // This is a key into the icons record of the same application, not an icon itself.
    uint32_t GetAppIconIdx() { return recordfields::GetU32Field(*this, eAppIconIdx); }
    bool GetNoDesktopShortcut() { return recordfields::GetFlagField(*this, eNoDesktopShortcut); }
    bool GetNoStartMenuShortcut() { return recordfields::GetFlagField(*this, eNoStartMenuShortcut); }
    bool GetLongRunningUnattended() { return recordfields::GetFlagField(*this, eLongRunningUnattended); }
    TAppLaunchOption GetLaunchOption();
};

// Defined here because it calls the record's getters and so needs the complete class. The strings
// are copied and the flags become 0 or 1, so the result does not depend on the record or its
// image.
inline TAppLaunchOption::TAppLaunchOption(CAppLaunchOptionRecord& record)
    : Description(record.GetDescription()),
      CommandLine(record.GetCommandLine()),
      AppIconIdx(record.GetAppIconIdx()),
      bNoDesktopShortcut(record.GetNoDesktopShortcut() ? 1 : 0),
      bNoStartMenuShortcut(record.GetNoStartMenuShortcut() ? 1 : 0),
      bLongRunningUnattended(record.GetLongRunningUnattended() ? 1 : 0)
{
}

// Gives callers a plain value to keep when the view has to be closed before its parent.
inline TAppLaunchOption CAppLaunchOptionRecord::GetLaunchOption()
{
    return TAppLaunchOption(*this);
}

// Launch options of one application, keyed by LaunchOptionIdx.
class CAppLaunchOptionsRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    explicit CAppLaunchOptionsRecord(CAppRecord* pAppRecord);
    // Opened from the iterator of the application's fields. The keys are option numbers and not a
    // fixed set of ids, so no enum sets the second argument here.
    CAppLaunchOptionsRecord(const recordfields::TFieldIter& iterField, std::ostream* pXml, int iIndent)
        : CMultiFieldBlob(iterField, 1, nullptr)
    {
        ValidateFields(pXml, iIndent);
    }

    void ValidateFields(std::ostream* pXml, int iIndent);
};

// Icon files of one application, keyed by IconIdx, each stored whole.
class CAppIconsRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    explicit CAppIconsRecord(CAppRecord* pAppRecord);
    CAppIconsRecord(const recordfields::TFieldIter& iterField, std::ostream* pXml, int iIndent)
        : CMultiFieldBlob(iterField, 1, nullptr)
    {
        ValidateFields(pXml, iIndent);
    }

    void ValidateFields(std::ostream* pXml, int iIndent);
};

// All applications, keyed by AppId.
class CAllAppsRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    explicit CAllAppsRecord(CContentDescriptionRecord* pContentDescriptionRecord);
    CAllAppsRecord(const recordfields::TFieldIter& iterField, std::ostream* pXml, int iIndent)
        : CMultiFieldBlob(iterField, 1, nullptr)
    {
        ValidateFields(pXml, iIndent);
    }

    void ValidateFields(std::ostream* pXml, int iIndent);
};

// One application, stored under its AppId. The id appears twice, as the key in the parent and as
// field 1; GetAppId reads the field.
class CAppRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    enum EFieldId : uint32_t
    {
        eAppId = 1,
        eName = 2,
        eCurVersionId = 3,
        eCurVersionLabel = 4,
        eInstallDirName = 5,
        eMinCacheFileSizeMB = 6,
        eMaxCacheFileSizeMB = 7,
        // Fields 8 and 9 hold whole nested records. They have no getter here and are opened by
        // constructing CAppLaunchOptionsRecord or CAppIconsRecord on this record.
        eAppLaunchOptionsRecord = 8,
        eAppIconsRecord = 9,
        eOnFirstLaunch = 10,
        eIsBandwidthGreedy = 11
    };
    // OnFirstLaunch when no launch option is to run.
    static const uint32_t cuNoLaunchOption = 0xFFFFFFFFu;

    CAppRecord(uint32_t uAppId, CAllAppsRecord* pAllAppsRecord) : CMultiFieldBlob(pAllAppsRecord, uAppId, 12, nullptr)
    {
        // Opening by AppId checks the entry at once, with a null stream since no XML is wanted.
        ValidateFields(nullptr, 0);
    }
    // The 12 is one above the highest id, eIsBandwidthGreedy = 11, and matches the constructor
    // that opens by AppId.
    CAppRecord(const recordfields::TFieldIter& iterField, std::ostream* pXml, int iIndent)
        : CMultiFieldBlob(iterField, 12, nullptr)
    {
        ValidateFields(pXml, iIndent);
    }

    void ValidateFields(std::ostream* pXml, int iIndent);

    uint32_t GetAppId() { return recordfields::GetU32Field(*this, eAppId); }
    std::string GetName() { return GetFieldDataAsCStringById(eName); }
    uint32_t GetCurVersionId() { return recordfields::GetU32Field(*this, eCurVersionId); }
    std::string GetCurVersionLabel() { return GetFieldDataAsCStringById(eCurVersionLabel); }
    std::string GetInstallDirName() { return GetFieldDataAsCStringById(eInstallDirName); }
    // Both limits are in megabytes. Widen them before converting to bytes: 4096 * 1048576 is 2^32,
    // which wraps to 0 in a uint32_t.
    uint32_t GetMinCacheFileSizeMB() { return recordfields::GetU32Field(*this, eMinCacheFileSizeMB); }
    uint32_t GetMaxCacheFileSizeMB() { return recordfields::GetU32Field(*this, eMaxCacheFileSizeMB); }
    // Compare with cuNoLaunchOption before using the value as an option number; 0 is not the
    // marker for "none".
    uint32_t GetOnFirstLaunch() { return recordfields::GetU32Field(*this, eOnFirstLaunch); }
    bool GetIsBandwidthGreedy() { return recordfields::GetFlagField(*this, eIsBandwidthGreedy); }
};

// Stands after CAppRecord because both the enum value and the conversion to the base pointer need
// the complete class. The view reads field 8 of the application and must be closed before it.
inline CAppLaunchOptionsRecord::CAppLaunchOptionsRecord(CAppRecord* pAppRecord)
    : CMultiFieldBlob(pAppRecord, static_cast<uint32_t>(CAppRecord::eAppLaunchOptionsRecord), 0, nullptr)
{
    ValidateFields(nullptr, 0);
}

// Same arrangement for field 9; the cast turns the parent's enum value into the plain id the base
// class is given.
inline CAppIconsRecord::CAppIconsRecord(CAppRecord* pAppRecord)
    : CMultiFieldBlob(pAppRecord, static_cast<uint32_t>(CAppRecord::eAppIconsRecord), 0, nullptr)
{
    ValidateFields(nullptr, 0);
}

// The AppIds a subscription grants, as a key set.
class CSubscriptionAppIdsRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    explicit CSubscriptionAppIdsRecord(CSubscriptionRecord* pSubscriptionRecord);
    CSubscriptionAppIdsRecord(const recordfields::TFieldIter& iterField, std::ostream* pXml, int iIndent)
        : CMultiFieldBlob(iterField, 1, nullptr)
    {
        ValidateFields(pXml, iIndent);
    }

    void ValidateFields(std::ostream* pXml, int iIndent);
};

// One subscription, stored under its SubscriptionId, with the id held again in field 1. The
// applications it grants lie in the nested record of field 6, opened through
// CSubscriptionAppIdsRecord.
class CSubscriptionRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    enum EFieldId : uint32_t
    {
        eSubscriptionId = 1,
        eName = 2,
        eSubscriptionDuration = 3,
        eCostInCents = 4,
        eIsAutoRenewing = 5,
        eSubscriptionAppIdsRecord = 6,
        eOnSubscribeRunAppId = 7,
        eOnSubscribeRunLaunchOptionIdx = 8
    };

    CSubscriptionRecord(uint32_t uSubscriptionId, CAllSubscriptionsRecord* pAllSubscriptionsRecord);
    // The 9 is one above the highest id, eOnSubscribeRunLaunchOptionIdx = 8, and has to agree with
    // the constructor that opens by SubscriptionId.
    CSubscriptionRecord(const recordfields::TFieldIter& iterField, std::ostream* pXml, int iIndent)
        : CMultiFieldBlob(iterField, 9, nullptr)
    {
        ValidateFields(pXml, iIndent);
    }

    void ValidateFields(std::ostream* pXml, int iIndent);

    uint32_t GetSubscriptionId() { return recordfields::GetU32Field(*this, eSubscriptionId); }
    std::string GetName() { return GetFieldDataAsCStringById(eName); }
    // The length of one period, in microseconds.
    BSL::CTime GetSubscriptionDuration() { return recordfields::GetTimeField(*this, eSubscriptionDuration); }
    // Whole cents, so 1995 stands for 19.95.
    uint32_t GetCostInCents() { return recordfields::GetU32Field(*this, eCostInCents); }
    bool GetIsAutoRenewing() { return recordfields::GetFlagField(*this, eIsAutoRenewing); }
    uint32_t GetOnSubscribeRunAppId() { return recordfields::GetU32Field(*this, eOnSubscribeRunAppId); }
    // Read this together with GetOnSubscribeRunAppId: launch options are numbered within one
    // application, so the index means nothing without the AppId.
    uint32_t GetOnSubscribeRunLaunchOptionIdx()
    {
        return recordfields::GetU32Field(*this, eOnSubscribeRunLaunchOptionIdx);
    }
};

// Placed after CSubscriptionRecord for its enum value and base conversion; it opens field 6 and
// checks the key set before returning.
inline CSubscriptionAppIdsRecord::CSubscriptionAppIdsRecord(CSubscriptionRecord* pSubscriptionRecord)
    : CMultiFieldBlob(pSubscriptionRecord, static_cast<uint32_t>(CSubscriptionRecord::eSubscriptionAppIdsRecord), 0,
                      nullptr)
{
    ValidateFields(nullptr, 0);
}

// All subscriptions, keyed by SubscriptionId.
class CAllSubscriptionsRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    explicit CAllSubscriptionsRecord(CContentDescriptionRecord* pContentDescriptionRecord);
    CAllSubscriptionsRecord(const recordfields::TFieldIter& iterField, std::ostream* pXml, int iIndent)
        : CMultiFieldBlob(iterField, 1, nullptr)
    {
        ValidateFields(pXml, iIndent);
    }

    void ValidateFields(std::ostream* pXml, int iIndent);
};

// Waits until CAllSubscriptionsRecord is complete, since a pointer to it converts to the base
// class only then.
inline CSubscriptionRecord::CSubscriptionRecord(uint32_t uSubscriptionId, CAllSubscriptionsRecord* pAllSubscriptionsRecord)
    : CMultiFieldBlob(pAllSubscriptionsRecord, uSubscriptionId, 9, nullptr)
{
    ValidateFields(nullptr, 0);
}

// The SubscriptionIds whose subscriptions grant one application, as a key set.
class CAppSubscriptionIdsRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    CAppSubscriptionIdsRecord() : CMultiFieldBlob(0, 0) {}
    // Opens an existing key set and checks it. The default constructor starts an empty record
    // instead and runs no check.
    CAppSubscriptionIdsRecord(const recordfields::TFieldIter& iterField, std::ostream* pXml, int iIndent)
        : CMultiFieldBlob(iterField, 0, nullptr)
    {
        ValidateFields(pXml, iIndent);
    }

    void ValidateFields(std::ostream* pXml, int iIndent);
};

// One item per application, keyed by AppId.
class CIndexAppIdToSubscriptionIdsRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    CIndexAppIdToSubscriptionIdsRecord() : CMultiFieldBlob(0, 0) {}
    // As with the key set above, this form checks stored data, while the default constructor
    // begins an empty index to be filled.
    CIndexAppIdToSubscriptionIdsRecord(const recordfields::TFieldIter& iterField, std::ostream* pXml, int iIndent)
        : CMultiFieldBlob(iterField, 1, nullptr)
    {
        ValidateFields(pXml, iIndent);
    }

    void ValidateFields(std::ostream* pXml, int iIndent);
};

// Root of the catalogue. Applications and subscriptions are the source data; the index in field 4
// repeats their relation the other way round, from application to subscriptions, and has to be
// rebuilt when either side changes.
class CContentDescriptionRecord : public common::CMultiFieldBlob
{
public:
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    enum EFieldId : uint32_t
    {
        eVersionNum = 0,
        eAllAppsRecord = 1,
        eAllSubscriptionsRecord = 2,
        eLastChangedExistingAppOrSubscriptionTime = 3,
        eIndexAppIdToSubscriptionIdsRecord = 4
    };

    // Copies the image and checks it.
    CContentDescriptionRecord(const uint8_t* pSerialized, uint32_t uSizeOfSerialized)
        : CMultiFieldBlob(eCopyImmediately, pSerialized, uSizeOfSerialized, 5, 0, nullptr)
    {
        // Runs on the record's own copy, so the caller may release its image once the constructor
        // returns. Only this level is opened from raw bytes; the views below start from a parent
        // or an iterator.
        ValidateFields(nullptr, 0);
    }
    ~CContentDescriptionRecord() override {}

    // A record without a version number gets version 0, which then fails the check.
    void ValidateFields(std::ostream* pXml, int iIndent);
    const uint8_t* GetSerializedVersion(uint32_t* pReturnSizeOfSerializedVersion) override;

    void WriteXMLDocument(std::ostream& os);
    void WriteXMLRootElement(std::ostream& os, int iIndent);

    // Derives field 4 from the applications and subscriptions, replacing what was there.
    void BuildIndexAppIdToSubscriptionIds();
};

// Last in the chain of definitions, since it needs the root record's enum. A lookup goes root,
// CAllAppsRecord, CAppRecord, and the views are closed in the opposite order.
inline CAllAppsRecord::CAllAppsRecord(CContentDescriptionRecord* pContentDescriptionRecord)
    : CMultiFieldBlob(pContentDescriptionRecord, static_cast<uint32_t>(CContentDescriptionRecord::eAllAppsRecord), 0,
                      nullptr)
{
    ValidateFields(nullptr, 0);
}

// The subscription side works the same way from field 2, and its views likewise have to be closed
// before the root.
inline CAllSubscriptionsRecord::CAllSubscriptionsRecord(CContentDescriptionRecord* pContentDescriptionRecord)
    : CMultiFieldBlob(pContentDescriptionRecord,
                      static_cast<uint32_t>(CContentDescriptionRecord::eAllSubscriptionsRecord), 0, nullptr)
{
    ValidateFields(nullptr, 0);
}

} // namespace Zarn
