/*
 * Turns plain structs into nested binary images, working from the inside out. Each Build function
 * encodes its values as byte strings, collects them in a FieldList and passes the list to
 * Assemble, whose result becomes the data of one field in the record above. Assemble runs the edit
 * hook first and lets Image compute the lengths afterwards, so the sizes of the enclosing records
 * follow whatever the hook changed. The Sample functions supply fixed input values, with their
 * dates from TimeOf. No state is kept between calls.
 */
#include "Support/RecordBuilders.h"

#include <algorithm>
#include <map>

namespace recordbuilders {

// Low byte first: 0x1234 gives the bytes 34 12. The braces list two characters, so zero bytes are
// kept and the result is two bytes long even for 0.
std::string U16(uint16_t u)
{
    return std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
}

// Low half first, so 0x12345678 gives 78 56 34 12; the first cast drops the high half on purpose.
std::string U32(uint32_t u)
{
    return U16(static_cast<uint16_t>(u)) + U16(static_cast<uint16_t>(u >> 16));
}

std::string U64(uint64_t u)
{
    return U32(static_cast<uint32_t>(u)) + U32(static_cast<uint32_t>(u >> 32));
}

// Built from a count and a character, because a string made from a literal holding only a NUL
// would be empty.
std::string Flag(bool b)
{
    return std::string(1, b ? '\x01' : '\x00');
}

// The NUL counts towards the field's length, so an empty text still takes one byte. Session keys,
// digests, salts and icons are put into fields without going through here.
std::string Text(const std::string& s)
{
    return s + std::string(1, '\0');
}

// The name is the id in binary, not its digits: id 10 becomes 0A 00 00 00.
std::string IdName(uint32_t uId)
{
    return U32(uId);
}

// The layout is a 10-byte header (2 bytes of format, 4 of size, 4 of spare), then the fields, then
// uSpare zero bytes. Each field has a 2-byte name length and a 4-byte data length ahead of its
// name and data. One field with a 4-byte name and 2 bytes of data makes a body of 6 + 4 + 2 = 12
// and a size of 22. An empty list gives the bare 10-byte header.
std::string Image(const FieldList& fields, uint32_t uSpare)
{
    std::string sBody;
    for (const SField& field : fields)
        sBody += U16(static_cast<uint16_t>(field.sName.size())) + U32(static_cast<uint32_t>(field.sData.size())) +
                 field.sName + field.sData;
    // The size covers header and body but not the spare bytes, which are announced only by the
    // value after it.
    return std::string("\x01P", 2) + U32(static_cast<uint32_t>(10 + sBody.size())) + U32(uSpare) + sBody +
           std::string(uSpare, '\0');
}

// Removes every field with this name, duplicates included, and does nothing if there is none. The
// match is on bytes, so a text name of exactly four characters can match an id too.
void RemoveField(FieldList& fields, uint32_t uId)
{
    const std::string sName = IdName(uId);
    fields.erase(std::remove_if(fields.begin(), fields.end(), [&](const SField& f) { return f.sName == sName; }),
                 fields.end());
}

// Changes only the first match. The data is taken as it is, so the caller encodes it with U16,
// Text and the like; a field of the wrong length is made simply by passing one.
void SetField(FieldList& fields, uint32_t uId, const std::string& sData)
{
    const std::string sName = IdName(uId);
    for (SField& field : fields)
        if (field.sName == sName)
        {
            field.sData = sData;
            return;
        }
    // A new field goes to the end, which breaks id order if a higher id is already in the list.
    fields.push_back(SField{sName, sData});
}

// Appends without looking for an existing field, so calling it with a name already present
// produces a duplicate.
void AddNamedField(FieldList& fields, const std::string& sName, const std::string& sData)
{
    fields.push_back(SField{sName, sData});
}

// The path must match in full; a container's path does not reach its items. Account and catalogue
// both use "Subscription:<id>", so the same edit would act on either kind of record.
FEdit EditAt(const std::string& sPath, std::function<void(FieldList&)> fnEdit)
{
    // Captured by copy, so the hook stays valid after the arguments of EditAt are gone.
    return [sPath, fnEdit](const std::string& sAt, FieldList& fields) {
        if (sAt == sPath)
            fnEdit(fields);
    };
}

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d)
{
    // January and February count as the last months of the year before, which puts the leap day at
    // the very end of the shifted year. For 1970-01-01, y becomes 1969.
    y -= m <= 2;
    // Rounds down for negative years as well, where plain division would round towards zero: -1
    // gives era -1, not 0. For 1969 the era is 4 and yoe is 369.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day of the shifted year, with 1 March as 0. The 153 is the length of five months from March
    // on, and the integer division spreads the 30 and 31 day months correctly. 1 January gives
    // 1532 / 5 = 306.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 days make 400 years, and 719468 is the distance from 0000-03-01 to 1970-01-01. The
    // example ends as 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The list is taken by value, so the hook edits a copy. Children are assembled before their
// parent, so a parent's hook sees each child as finished bytes in sData and can replace it whole.
std::string Assemble(const std::string& sPath, FieldList fields, const FEdit& fnEdit)
{
    // An empty FEdit, the default argument of the Build functions, would throw if called.
    if (fnEdit)
        fnEdit(sPath, fields);
    return Image(fields);
}

std::string Dec(uint32_t u)
{
    return std::to_string(u);
}

} // namespace

uint64_t TimeOf(int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond, uint32_t u32Microsecond)
{
    // Day 0 moves from 1970-01-01 to 0001-01-01, which lies 719162 days earlier. TimeOf(1970, 1,
    // 1) is therefore 62135596800 seconds, times 1000000.
    const int64_t nDays = DaysFromCivil(nYear, nMonth, nDay) - DaysFromCivil(1, 1, 1);
    // nDays is 64 bits wide, which keeps the product from overflowing int. The parts are not
    // range-checked: hour 24 runs on into the next day.
    const int64_t nSeconds = nDays * 86400 + nHour * 3600 + nMinute * 60 + nSecond;
    return static_cast<uint64_t>(nSeconds) * 1000000u + u32Microsecond;
}

// ---------------------------------------------------------------------------------------------

SAccountRecord SampleStrippedAccount()
{
    SAccountRecord account;
    account.u16Version = 1;
    account.sAccountName = "acme";
    account.u64CreationTime = TimeOf(2004, 3, 22, 10, 30, 0);
    SAccountUser user;
    user.sName = "alice";
    user.u32LocalUserId = 0;
    user.u16UserType = 1;
    user.vecAppIds = {7};
    account.vecUsers.push_back(user);
    SAccountSubscription subscription;
    subscription.u32SubscriptionId = 10;
    subscription.u64SubscribedDate = TimeOf(2004, 3, 22, 10, 31, 0);
    account.vecSubscriptions.push_back(subscription);
    account.vecDerivedAppIds = {0, 1};
    // Equal to the subscribed date plus 250 microseconds, so the two times differ in the encoded
    // record.
    account.u64LastRecalcTime = TimeOf(2004, 3, 22, 10, 31, 0, 250);
    account.u32CellId = 5;
    return account;
}

SAccountRecord SampleFullAccount()
{
    SAccountRecord account = SampleStrippedAccount();
    account.bWithBilling = true;
    // The position decides the field id: entry 0 becomes id 1 and "Springfield", at index 6,
    // becomes id 7. Inserting or dropping an entry shifts all those behind it.
    account.vecBilling = {"Ada",        "M",        "Lovelace", "12",          "1 Main St", "Floor 2",
                          "Springfield", "IL",      "62701",    "US",          "VISA",      "4111111111111111",
                          "12",          "2009",    "555-0100", "ada@acme.test", "B-0042"};
    account.bWithPasswords = true;
    SAccountPassword password;
    // The same name as the user in the stripped sample. BuildAccountRecord does not check that the
    // two lists agree.
    password.sUserName = "alice";
    // Fixed patterns, not a digest computed from a password: bytes 01 to 14 hex here and A0 to A7
    // for the salt.
    for (int i = 1; i <= 20; ++i)
        password.sSaltedDigest.push_back(static_cast<char>(i));
    for (int i = 0; i < 8; ++i)
        password.sSalt.push_back(static_cast<char>(0xA0 + i));
    account.vecPasswords.push_back(password);
    return account;
}

// The hook runs in the order of assembly. For the stripped sample that is "AccessRights:alice",
// "User:alice", "Users", "Subscription:10", "Subscriptions", "DerivedApps" and finally "Account".
// Id 3 is not written.
std::string BuildAccountRecord(const SAccountRecord& account, const FEdit& fnEdit)
{
    FieldList fields;
    fields.push_back({IdName(0), U16(account.u16Version)});
    fields.push_back({IdName(1), Text(account.sAccountName)});
    fields.push_back({IdName(2), U64(account.u64CreationTime)});
    // With the flag off, field 4 is left out altogether and the "Billing" path never reaches the
    // hook; passwords work the same way. Users, subscriptions and derived apps are written even
    // when empty, as a 10-byte image.
    if (account.bWithBilling)
    {
        FieldList billing;
        for (size_t i = 0; i < account.vecBilling.size(); ++i)
            billing.push_back({IdName(static_cast<uint32_t>(i + 1)), Text(account.vecBilling[i])});
        fields.push_back({IdName(4), Assemble("Billing", billing, fnEdit)});
    }
    if (account.bWithPasswords)
    {
        FieldList passwords;
        for (const SAccountPassword& password : account.vecPasswords)
        {
            // Items are named by the user name itself, without a NUL, while the fields inside each
            // item use numeric ids.
            FieldList one{{IdName(1), password.sSaltedDigest}, {IdName(2), password.sSalt}};
            passwords.push_back({password.sUserName, Assemble("Password:" + password.sUserName, one, fnEdit)});
        }
        fields.push_back({IdName(5), Assemble("Passwords", passwords, fnEdit)});
    }
    FieldList users;
    for (const SAccountUser& user : account.vecUsers)
    {
        FieldList rights;
        // The app id is the field's name and the data stays empty; being in the list is the whole
        // information. Derived apps are stored the same way.
        for (uint32_t uAppId : user.vecAppIds)
            rights.push_back({IdName(uAppId), std::string()});
        FieldList one;
        // A missing id leaves the field out, which differs from an id of 0 written as four zero
        // bytes.
        if (user.bHasLocalUserId)
            one.push_back({IdName(1), U32(user.u32LocalUserId)});
        one.push_back({IdName(2), U16(user.u16UserType)});
        one.push_back({IdName(3), Assemble("AccessRights:" + user.sName, rights, fnEdit)});
        users.push_back({user.sName, Assemble("User:" + user.sName, one, fnEdit)});
    }
    fields.push_back({IdName(6), Assemble("Users", users, fnEdit)});
    FieldList subscriptions;
    for (const SAccountSubscription& subscription : account.vecSubscriptions)
    {
        FieldList one;
        if (subscription.bHasSubscribedDate)
            one.push_back({IdName(1), U64(subscription.u64SubscribedDate)});
        if (subscription.bHasUnsubscribedDate)
            one.push_back({IdName(2), U64(subscription.u64UnsubscribedDate)});
        // The field name holds the id in binary and the path holds it in decimal: 0A 00 00 00
        // against "Subscription:10".
        subscriptions.push_back({IdName(subscription.u32SubscriptionId),
                                 Assemble("Subscription:" + Dec(subscription.u32SubscriptionId), one, fnEdit)});
    }
    fields.push_back({IdName(7), Assemble("Subscriptions", subscriptions, fnEdit)});
    FieldList derived;
    for (uint32_t uAppId : account.vecDerivedAppIds)
        derived.push_back({IdName(uAppId), std::string()});
    fields.push_back({IdName(8), Assemble("DerivedApps", derived, fnEdit)});
    fields.push_back({IdName(9), U64(account.u64LastRecalcTime)});
    fields.push_back({IdName(10), U32(account.u32CellId)});
    return Assemble("Account", fields, fnEdit);
}

// ---------------------------------------------------------------------------------------------

SContentDescription SampleContentDescription()
{
    SContentDescription catalogue;
    SApp quill;
    quill.u32AppId = 0;
    quill.sName = "Quill";
    quill.u32VersionId = 3;
    quill.sVersionLabel = "1.0.3";
    quill.sInstallDirName = "quill";
    quill.u32MinCacheFileSizeMB = 100;
    quill.u32MaxCacheFileSizeMB = 500;
    SLaunchOption play;
    play.u32Idx = 0;
    play.sDescription = "Play";
    play.sCommandLine = "quill.exe";
    quill.vecLaunchOptions.push_back(play);
    // The length is given because the data begins with a NUL; without it the string would be
    // empty.
    quill.vecIcons.push_back({0, std::string("\x00\x00\x01\x00", 4)});
    quill.u32OnFirstLaunch = 0xFFFFFFFFu;
    quill.bIsBandwidthGreedy = false;
    catalogue.vecApps.push_back(quill);

    SApp tern;
    tern.u32AppId = 1;
    tern.sName = "Tern";
    tern.u32VersionId = 7;
    tern.sVersionLabel = "2.1";
    tern.sInstallDirName = "tern";
    tern.u32MinCacheFileSizeMB = 50;
    tern.u32MaxCacheFileSizeMB = 200;
    SLaunchOption ternPlay;
    ternPlay.u32Idx = 0;
    ternPlay.sDescription = "Play";
    ternPlay.sCommandLine = "tern.exe -x";
    SLaunchOption ternServer;
    ternServer.u32Idx = 1;
    ternServer.sDescription = "Server";
    ternServer.sCommandLine = "ternd.exe";
    // Points to the second entry of vecIcons below; ternPlay keeps the default of 0. The builder
    // does not check such links.
    ternServer.u32IconIdx = 1;
    ternServer.bNoDesktopShortcut = true;
    ternServer.bNoStartMenuShortcut = true;
    ternServer.bLongRunningUnattended = true;
    tern.vecLaunchOptions = {ternPlay, ternServer};
    tern.vecIcons = {{0, "ICO0"}, {1, "ICO1"}};
    tern.u32OnFirstLaunch = 1;
    tern.bIsBandwidthGreedy = true;
    catalogue.vecApps.push_back(tern);

    SSubscription basic;
    basic.u32SubscriptionId = 10;
    basic.sName = "Basic";
    basic.u64Duration = cu64FourWeeks;
    basic.u32CostInCents = 999;
    basic.bIsAutoRenewing = true;
    basic.vecAppIds = {0, 1};
    basic.u32OnSubscribeRunAppId = 0;
    basic.u32OnSubscribeRunLaunchOptionIdx = 0;
    SSubscription ternOnly;
    ternOnly.u32SubscriptionId = 11;
    ternOnly.sName = "Tern only";
    ternOnly.u64Duration = cu64FourWeeks;
    ternOnly.u32CostInCents = 499;
    ternOnly.bIsAutoRenewing = true;
    ternOnly.vecAppIds = {1};
    ternOnly.u32OnSubscribeRunAppId = 1;
    // Selects ternServer, the launch option with index 1 of app 1.
    ternOnly.u32OnSubscribeRunLaunchOptionIdx = 1;
    catalogue.vecSubscriptions = {basic, ternOnly};
    catalogue.u64LastChangedTime = TimeOf(2004, 5, 1);
    return catalogue;
}

// Apps and subscriptions are each turned into a container of items, and the optional index is
// derived from the same structs. Since the index is computed from the catalogue and not from the
// assembled bytes, a hook that removes an app or changes its subscriptions leaves the index as it
// was.
std::string BuildContentDescriptionRecord(const SContentDescription& catalogue, const FEdit& fnEdit)
{
    FieldList fields;
    fields.push_back({IdName(0), U16(catalogue.u16Version)});

    FieldList apps;
    for (const SApp& app : catalogue.vecApps)
    {
        const std::string sId = Dec(app.u32AppId);
        FieldList options;
        for (const SLaunchOption& option : app.vecLaunchOptions)
        {
            FieldList one{{IdName(1), Text(option.sDescription)},  {IdName(2), Text(option.sCommandLine)},
                          {IdName(3), U32(option.u32IconIdx)},     {IdName(4), Flag(option.bNoDesktopShortcut)},
                          {IdName(5), Flag(option.bNoStartMenuShortcut)},
                          {IdName(6), Flag(option.bLongRunningUnattended)}};
            options.push_back(
                {IdName(option.u32Idx), Assemble("LaunchOption:" + sId + ":" + Dec(option.u32Idx), one, fnEdit)});
        }
        FieldList icons;
        for (const auto& icon : app.vecIcons)
            icons.push_back({IdName(icon.first), icon.second});
        // The app id is stored twice, here as field 1 and below as the item's name, so a hook on
        // "App:<id>" can make the two disagree. Subscriptions repeat their id likewise.
        FieldList one{{IdName(1), U32(app.u32AppId)},
                      {IdName(2), Text(app.sName)},
                      {IdName(3), U32(app.u32VersionId)},
                      {IdName(4), Text(app.sVersionLabel)},
                      {IdName(5), Text(app.sInstallDirName)},
                      {IdName(6), U32(app.u32MinCacheFileSizeMB)},
                      {IdName(7), U32(app.u32MaxCacheFileSizeMB)},
                      {IdName(8), Assemble("LaunchOptions:" + sId, options, fnEdit)},
                      {IdName(9), Assemble("Icons:" + sId, icons, fnEdit)},
                      {IdName(10), U32(app.u32OnFirstLaunch)},
                      {IdName(11), Flag(app.bIsBandwidthGreedy)}};
        apps.push_back({IdName(app.u32AppId), Assemble("App:" + sId, one, fnEdit)});
    }
    fields.push_back({IdName(1), Assemble("AllApps", apps, fnEdit)});

    FieldList subscriptions;
    for (const SSubscription& subscription : catalogue.vecSubscriptions)
    {
        const std::string sId = Dec(subscription.u32SubscriptionId);
        FieldList appIds;
        for (uint32_t uAppId : subscription.vecAppIds)
            appIds.push_back({IdName(uAppId), std::string()});
        FieldList one{{IdName(1), U32(subscription.u32SubscriptionId)},
                      {IdName(2), Text(subscription.sName)},
                      {IdName(3), U64(subscription.u64Duration)},
                      {IdName(4), U32(subscription.u32CostInCents)},
                      {IdName(5), Flag(subscription.bIsAutoRenewing)},
                      {IdName(6), Assemble("SubscriptionAppIds:" + sId, appIds, fnEdit)},
                      {IdName(7), U32(subscription.u32OnSubscribeRunAppId)},
                      {IdName(8), U32(subscription.u32OnSubscribeRunLaunchOptionIdx)}};
        subscriptions.push_back({IdName(subscription.u32SubscriptionId), Assemble("Subscription:" + sId, one, fnEdit)});
    }
    fields.push_back({IdName(2), Assemble("AllSubscriptions", subscriptions, fnEdit)});
    fields.push_back({IdName(3), U64(catalogue.u64LastChangedTime)});

    if (catalogue.bWithIndex)
    {
        // Items in AppId order, each with its SubscriptionIds in the order the catalogue lists them.
        std::map<uint32_t, std::vector<uint32_t>> mapIndex;
        // The lookup alone creates an empty entry, so an app that no subscription grants still
        // gets an index item.
        for (const SApp& app : catalogue.vecApps)
            mapIndex[app.u32AppId];
        // An app id that is granted but missing from vecApps gets an entry as well. The sample
        // yields 0 with {10} and 1 with {10, 11}.
        for (const SSubscription& subscription : catalogue.vecSubscriptions)
            for (uint32_t uAppId : subscription.vecAppIds)
                mapIndex[uAppId].push_back(subscription.u32SubscriptionId);
        FieldList index;
        for (const auto& entry : mapIndex)
        {
            FieldList one;
            for (uint32_t uSubscriptionId : entry.second)
                one.push_back({IdName(uSubscriptionId), std::string()});
            index.push_back({IdName(entry.first), Assemble("IndexItem:" + Dec(entry.first), one, fnEdit)});
        }
        fields.push_back({IdName(4), Assemble("Index", index, fnEdit)});
    }
    return Assemble("ContentDescription", fields, fnEdit);
}

// ---------------------------------------------------------------------------------------------

STicket SampleUserTicket()
{
    STicket ticket;
    ticket.u16Version = 0;
    ticket.sAccountName = "acme";
    ticket.sUserName = "alice";
    // U32 writes the low byte first, so this value comes out as C0 A8 01 14, the address in dotted
    // order.
    ticket.u32ClientExternalIPAddr = 0x1401A8C0; // 192.168.1.20 in its in-memory socket form
    ticket.u32ClientLocalIPAddr = 0x0500000A;    // 10.0.0.5
    for (int i = 0; i < 16; ++i)
        ticket.sSessionKey.push_back(static_cast<char>(i));
    ticket.u64CreationTime = TimeOf(2004, 3, 22, 10, 30, 0);
    // Exactly 24 hours after the creation time.
    ticket.u64ValidUntilTime = TimeOf(2004, 3, 23, 10, 30, 0);
    ticket.sServerReadablePart = "opaque-part";
    return ticket;
}

STicket SampleContentTicket()
{
    STicket ticket = SampleUserTicket();
    ticket.bContentTicket = true;
    ticket.u32AppId = 1;
    ticket.u32ContentServerIPAddr = 0x0302010A; // 10.1.2.3
    ticket.u16ContentServerPort = 27030;
    return ticket;
}

// The session key and the server-readable part go in as raw bytes, without a NUL or any length
// check, so a test can pass a key of the wrong size directly in the struct.
std::string BuildTicket(const STicket& ticket, const FEdit& fnEdit)
{
    FieldList fields{{IdName(0), U16(ticket.u16Version)},
                     {IdName(1), Text(ticket.sAccountName)},
                     {IdName(2), Text(ticket.sUserName)},
                     {IdName(3), U32(ticket.u32ClientExternalIPAddr)},
                     {IdName(4), U32(ticket.u32ClientLocalIPAddr)},
                     {IdName(5), ticket.sSessionKey},
                     {IdName(6), U64(ticket.u64CreationTime)},
                     {IdName(7), U64(ticket.u64ValidUntilTime)},
                     {IdName(8), ticket.sServerReadablePart}};
    // The flag alone decides; app id, address and port are ignored when it is off, even if set.
    if (ticket.bContentTicket)
    {
        fields.push_back({IdName(9), U32(ticket.u32AppId)});
        fields.push_back({IdName(10), U32(ticket.u32ContentServerIPAddr)});
        // The port goes out low byte first, 27030 as 96 69, unlike the address, whose bytes appear
        // in dotted order.
        fields.push_back({IdName(11), U16(ticket.u16ContentServerPort)});
    }
    return Assemble("Ticket", fields, fnEdit);
}

} // namespace recordbuilders
