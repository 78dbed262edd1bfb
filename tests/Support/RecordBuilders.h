// Serialised account records, content description records and tickets, assembled from values
// byte by byte, for tests and for the protocol peer that serves them.
//
// The builders write plain images (format 1, 'P', spare 0) with the fields of each record in
// id order and the items of each container in the order given. They do not use the records'
// own classes, so a layout fault in those classes shows as a difference.
//
// Every record passes through an edit hook before it is assembled: a test can remove, resize
// or add fields at any depth to make a malformed record. The hook receives a path naming the
// record:
//   account:  "Account", "Billing", "Passwords", "Password:<user>", "Users", "User:<user>",
//             "AccessRights:<user>", "Subscriptions", "Subscription:<id>", "DerivedApps"
//   catalogue: "ContentDescription", "AllApps", "App:<id>", "LaunchOptions:<id>",
//             "LaunchOption:<id>:<idx>", "Icons:<id>", "AllSubscriptions", "Subscription:<id>",
//             "SubscriptionAppIds:<id>", "Index", "IndexItem:<appid>"
//   tickets:  "Ticket"
// Thread safety: plain functions over values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace recordbuilders {

// One field: its name bytes (4 for a numeric id) and its data bytes.
struct SField
{
    std::string sName;
    std::string sData;
};
typedef std::vector<SField> FieldList;
typedef std::function<void(const std::string& sPath, FieldList& fields)> FEdit;

// Little-endian values, as records hold them.
std::string U16(uint16_t u);
std::string U32(uint32_t u);
std::string U64(uint64_t u);
std::string Flag(bool b);
// The characters and one NUL.
std::string Text(const std::string& s);
// The 4-byte name of a numeric field.
std::string IdName(uint32_t uId);

// A plain blob image of the fields, in list order.
std::string Image(const FieldList& fields, uint32_t uSpare = 0);

// Field-list edits for the hook. RemoveField and SetField find the field by numeric id;
// SetField replaces its data or appends it.
void RemoveField(FieldList& fields, uint32_t uId);
void SetField(FieldList& fields, uint32_t uId, const std::string& sData);
void AddNamedField(FieldList& fields, const std::string& sName, const std::string& sData);
// An edit that applies fnEdit to the record at sPath only.
FEdit EditAt(const std::string& sPath, std::function<void(FieldList&)> fnEdit);

// Microseconds since 0001-01-01 of a UTC date and time.
uint64_t TimeOf(int nYear, int nMonth, int nDay, int nHour = 0, int nMinute = 0, int nSecond = 0,
                uint32_t u32Microsecond = 0);

// ---------------------------------------------------------------------------------------------
// Account record

struct SAccountUser
{
    std::string sName;
    bool bHasLocalUserId = true;
    uint32_t u32LocalUserId = 0;
    uint16_t u16UserType = 1;
    std::vector<uint32_t> vecAppIds;
};

struct SAccountPassword
{
    std::string sUserName;
    std::string sSaltedDigest; // 20 bytes
    std::string sSalt;         // 8 bytes
};

struct SAccountSubscription
{
    uint32_t u32SubscriptionId = 0;
    bool bHasSubscribedDate = true;
    uint64_t u64SubscribedDate = 0;
    bool bHasUnsubscribedDate = false;
    uint64_t u64UnsubscribedDate = 0;
};

struct SAccountRecord
{
    uint16_t u16Version = 1;
    std::string sAccountName;
    uint64_t u64CreationTime = 0;
    bool bWithBilling = false;
    std::vector<std::string> vecBilling; // ids 1 to 17 in order
    bool bWithPasswords = false;
    std::vector<SAccountPassword> vecPasswords;
    std::vector<SAccountUser> vecUsers;
    std::vector<SAccountSubscription> vecSubscriptions;
    std::vector<uint32_t> vecDerivedAppIds;
    uint64_t u64LastRecalcTime = 0;
    uint32_t u32CellId = 0;
};

// A stripped-down record of one administrator with one subscription and two derived
// applications; the full one adds billing data and the password.
SAccountRecord SampleStrippedAccount();
SAccountRecord SampleFullAccount();
std::string BuildAccountRecord(const SAccountRecord& account, const FEdit& fnEdit = FEdit());

// ---------------------------------------------------------------------------------------------
// Content description record

struct SLaunchOption
{
    uint32_t u32Idx = 0;
    std::string sDescription;
    std::string sCommandLine;
    uint32_t u32IconIdx = 0;
    bool bNoDesktopShortcut = false;
    bool bNoStartMenuShortcut = false;
    bool bLongRunningUnattended = false;
};

struct SApp
{
    uint32_t u32AppId = 0;
    std::string sName;
    uint32_t u32VersionId = 0;
    std::string sVersionLabel;
    std::string sInstallDirName;
    uint32_t u32MinCacheFileSizeMB = 0;
    uint32_t u32MaxCacheFileSizeMB = 0;
    std::vector<SLaunchOption> vecLaunchOptions;
    std::vector<std::pair<uint32_t, std::string>> vecIcons;
    uint32_t u32OnFirstLaunch = 0xFFFFFFFFu;
    bool bIsBandwidthGreedy = false;
};

struct SSubscription
{
    uint32_t u32SubscriptionId = 0;
    std::string sName;
    uint64_t u64Duration = 0;
    uint32_t u32CostInCents = 0;
    bool bIsAutoRenewing = true;
    std::vector<uint32_t> vecAppIds;
    uint32_t u32OnSubscribeRunAppId = 0;
    uint32_t u32OnSubscribeRunLaunchOptionIdx = 0;
};

struct SContentDescription
{
    uint16_t u16Version = 1;
    std::vector<SApp> vecApps;
    std::vector<SSubscription> vecSubscriptions;
    uint64_t u64LastChangedTime = 0;
    // The index is computed from the applications and subscriptions.
    bool bWithIndex = true;
};

// 28 days in microseconds: the only period the client's subscriptions page accepts.
const uint64_t cu64FourWeeks = 28ull * 24 * 3600 * 1000000;

// Two applications (0 and 1) and two subscriptions (10 granting 0 and 1; 11 granting 1).
SContentDescription SampleContentDescription();
std::string BuildContentDescriptionRecord(const SContentDescription& catalogue, const FEdit& fnEdit = FEdit());

// ---------------------------------------------------------------------------------------------
// Tickets

struct STicket
{
    uint16_t u16Version = 0;
    std::string sAccountName;
    std::string sUserName;
    uint32_t u32ClientExternalIPAddr = 0;
    uint32_t u32ClientLocalIPAddr = 0;
    std::string sSessionKey; // 16 bytes
    uint64_t u64CreationTime = 0;
    uint64_t u64ValidUntilTime = 0;
    std::string sServerReadablePart;
    bool bContentTicket = false;
    uint32_t u32AppId = 0;
    uint32_t u32ContentServerIPAddr = 0;
    uint16_t u16ContentServerPort = 0;
};

STicket SampleUserTicket();
STicket SampleContentTicket();
// Fields 0 to 8 (and 9 to 11 for a content ticket) in id order.
std::string BuildTicket(const STicket& ticket, const FEdit& fnEdit = FEdit());

} // namespace recordbuilders
