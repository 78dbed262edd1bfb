/*
 * Takes subscriber account records from raw bytes to fields, XML and serialised bytes again.
 * Images are either written by hand as hex or built from a sample account, with an edit function
 * that changes the fields of one nested record while the image is put together. Opening an image
 * also checks it: 1 asks for a stripped record, one without billing data and passwords, and 0 for
 * a full one. Refusals are compared by message and, in the table of malformed records, by exact
 * class too. At the end, seeded random damage covers what the tables do not list.
 */
#include "MorvaneProto/Common/Inc/SubscriberAccountDBKeyRecord.h"

#include "MorvaneProto/Common/Src/RecordFixtures.h"
#include "MorvaneProto/Common/Src/RecordTestSupport.h"
#include "Support/RecordBuilders.h"
#include "Support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace recordbuilders;
using namespace recordtest;
using common::CMultiFieldBlob;
using Zarn::CSubscriberAccountRecord;

// The edit receives the path of a nested record and its field list, so one function can change
// several records of the same image.
typedef SMalformedCase<FEdit> TCase;

// The constructor does the checking, so building the record and dropping it is the whole test. The
// null stream means that the check writes no XML.
void OpenAccount(const std::string& sImage, uint8_t u8StrippedDown)
{
    CSubscriberAccountRecord record(CMultiFieldBlob::eCopyImmediately, Data(sImage), Size(sImage), nullptr,
                                    u8StrippedDown, nullptr, 0);
}

// Copies with an explicit length, as record data contains NULs. The copy also stays valid when the
// record that owns the bytes changes or goes away.
std::string Bytes(const uint8_t* p, uint32_t uSize)
{
    return std::string(reinterpret_cast<const char*>(p), uSize);
}

// The other tests rely on the builders; comparing them with images written by hand keeps a mistake
// in the builders from hiding the same mistake in the record class.
TEST(SubscriberAccountRecordTest, BuildersLayRecordsOutAsTheHandWrittenImages)
{
    EXPECT_EQ(FromHex(recordfixtures::cszStrippedAccountRecord), BuildAccountRecord(SampleStrippedAccount()));
    EXPECT_EQ(FromHex(recordfixtures::cszFullAccountRecord), BuildAccountRecord(SampleFullAccount()));
}

TEST(SubscriberAccountRecordTest, StrippedImageOpensAndItsUsersCanBeRead)
{
    const std::string sImage = FromHex(recordfixtures::cszStrippedAccountRecord);
    CSubscriberAccountRecord record(CMultiFieldBlob::eCopyOnWrite, Data(sImage), Size(sImage), nullptr, 1, nullptr, 0);
    // The name is stored with its closing NUL and returned without it.
    EXPECT_EQ("acme", record.GetFieldDataAsCStringById(CSubscriberAccountRecord::eUniqueAccountName));

    // An iterator needs a record to start from, so it is set to the end first and GetFieldData
    // then moves it to the field found.
    CMultiFieldBlob::index_iterator itUsers = record.end();
    uint32_t uSize = 0;
    ASSERT_TRUE(record.GetFieldData(CSubscriberAccountRecord::eAccountUsersRecord, &uSize, &itUsers));
    // The nested record is opened through the iterator into its parent. Each level is declared
    // after the one it comes from, so it is destroyed before it.
    Zarn::CAccountUsersRecord users(itUsers, nullptr, 0);
    CMultiFieldBlob::index_iterator itAlice = users.end();
    const std::string sAlice = "alice";
    // Users are filed under their bare name: 5 bytes and no NUL, unlike the account name, which is
    // a value and carries one.
    ASSERT_TRUE(users.GetFieldData(5, Data(sAlice), &uSize, &itAlice));
    Zarn::CAccountUserRecord alice(itAlice);
    // 1 is the type that the XML of this same image calls Administrator.
    EXPECT_EQ(1u, alice.GetUserType());

    // The same image lacks the passwords a full copy must hold.
    EXPECT_EQ("Missing field in CSubscriberAccountRecord",
              FailureOf([&] { record.ValidateFields(0, nullptr, 0); }).sMessage);
}

// Logon hands over an image with spare bytes; what is kept is exactly the used bytes of the
// record without billing data and passwords.
TEST(SubscriberAccountRecordTest, StripDownGivesExactlyTheStrippedImage)
{
    std::string sFull = FromHex(recordfixtures::cszFullAccountRecord);
    // The seven extra bytes and the 7 in byte 6 of the header belong together: that byte tells the
    // record how much of the image is spare. Changing only one of the two would make the sizes
    // disagree.
    sFull.append(7, '\0');
    sFull[6] = 7;
    // Copy on write lets the record start on the caller's bytes, so stripping must first make a
    // copy of its own. The check on byte 6 further down would catch a change made in place.
    CSubscriberAccountRecord record(CMultiFieldBlob::eCopyOnWrite, Data(sFull), Size(sFull), nullptr, 0, nullptr, 0);
    record.SetAutoPreprocessPlaintext();
    uint32_t uSize = 0;
    // The bytes belong to the record, so they are compared before the next call and the pointer is
    // fetched anew after it.
    const uint8_t* p = record.StripDownAndGetSerializedVersion(&uSize);
    EXPECT_EQ(FromHex(recordfixtures::cszStrippedAccountRecord), Bytes(p, uSize));
    EXPECT_EQ(0u, record.GetSizeOfSpareCapacityInBlobHeader());
    // The size in the header has to match the size reported to the caller, or the kept bytes could
    // not be opened again on their own.
    EXPECT_EQ(uSize, record.GetSizeOfSerializedBlobInBlobHeader());
    // The caller's image is left as it was.
    EXPECT_EQ(7, sFull[6]);

    // Stripping again changes nothing; a full serialisation is refused.
    p = record.StripDownAndGetSerializedVersion(&uSize);
    EXPECT_EQ(FromHex(recordfixtures::cszStrippedAccountRecord), Bytes(p, uSize));
    // A full serialisation checks the record as a full one, and stripping has taken the passwords
    // that this check requires.
    EXPECT_EQ("Missing field in CSubscriberAccountRecord", FailureOf([&] { record.GetSerializedVersion(&uSize); }).sMessage);
}

TEST(SubscriberAccountRecordTest, StripDownOfAStrippedImageWithSpareOnlyDropsTheSpare)
{
    std::string sImage = FromHex(recordfixtures::cszStrippedAccountRecord);
    sImage.append(30, '\0');
    // Thirty bytes of spare, again announced in byte 6. There is nothing left to strip here, so
    // dropping the spare is all the call has to do.
    sImage[6] = 30;
    CSubscriberAccountRecord record(CMultiFieldBlob::eCopyImmediately, Data(sImage), Size(sImage), nullptr, 1, nullptr, 0);
    uint32_t uSize = 0;
    const uint8_t* p = record.StripDownAndGetSerializedVersion(&uSize);
    EXPECT_EQ(FromHex(recordfixtures::cszStrippedAccountRecord), Bytes(p, uSize));
}

TEST(SubscriberAccountRecordTest, NewRecordFromFieldsIsCheckedWhenSerialised)
{
    const std::string sFull = BuildAccountRecord(SampleFullAccount());
    // The plain base class gives access to the fields without any of the account's own checks.
    CMultiFieldBlob parsed(CMultiFieldBlob::eCopyImmediately, Data(sFull), Size(sFull), 0, 0, nullptr);
    std::vector<CMultiFieldBlob::CFieldValue> vecFields;
    std::vector<std::string> vecData;
    // The field values below point into these strings, and a short string keeps its characters
    // inside the object itself. If the vector grew and moved its strings, those pointers would
    // dangle, so the reserve has to cover all the fields.
    vecData.reserve(16);
    for (CMultiFieldBlob::index_iterator it = parsed.begin(); !(it == parsed.end()); ++it)
    {
        uint32_t uSize = 0;
        const uint8_t* p = it.GetFieldData(&uSize);
        vecData.push_back(Bytes(p, uSize));
        // The data pointer is taken from the copy in vecData, not from the local text, which ends
        // with the statement. vecData must live until the record has been built.
        vecFields.push_back(CMultiFieldBlob::CFieldValue(it.GetNumericFieldName(), uSize, Data(vecData.back())));
    }
    CSubscriberAccountRecord record(vecFields, 11, 50);
    uint32_t uSize = 0;
    // The constructor that takes fields is followed by no check here; the first sign that the
    // record is complete is that serialising it gives an image.
    EXPECT_NE(nullptr, record.GetSerializedVersion(&uSize));

    const uint32_t uCellId = CSubscriberAccountRecord::eCellId;
    // A field is named by the four bytes of its id, so the id is passed by address with length 4,
    // not as a number.
    record.DeleteField(4, reinterpret_cast<const uint8_t*>(&uCellId));
    // Taking out one required field after a good serialisation must be noticed at the next one, so
    // an earlier result of the check may not be reused.
    EXPECT_EQ("Missing field in CSubscriberAccountRecord", FailureOf([&] { record.GetSerializedVersion(&uSize); }).sMessage);
}

// Records that must be accepted, as full copies unless they are stripped-down samples.
TEST(SubscriberAccountRecordTest, AcceptsWhatTheFormatAllows)
{
    SAccountRecord noBilling = SampleFullAccount();
    noBilling.bWithBilling = false;
    // Strips the sample to the least that is still valid: no rights, no derived applications and
    // no local user id, and a user type other than the sample's.
    SAccountRecord bare = SampleFullAccount();
    bare.vecSubscriptions.clear();
    bare.vecDerivedAppIds.clear();
    bare.vecUsers[0].vecAppIds.clear();
    bare.vecUsers[0].bHasLocalUserId = false;
    bare.vecUsers[0].u16UserType = 2;
    // The list was cleared above, so the new entry is number 0. It holds only an unsubscribed
    // date, which shows that one of the two dates is enough; the table of refusals has the entry
    // with neither.
    bare.vecSubscriptions.push_back(SAccountSubscription());
    bare.vecSubscriptions[0].bHasSubscribedDate = false;
    bare.vecSubscriptions[0].bHasUnsubscribedDate = true;
    // Version 2 is accepted, whereas the table of refusals shows version 0 being turned away.
    SAccountRecord version2 = SampleFullAccount();
    version2.u16Version = 2;
    const struct
    {
        const char* szCase;
        std::string sImage;
    } cases[] = {
        {"no billing data", BuildAccountRecord(noBilling)},
        {"version 2", BuildAccountRecord(version2)},
        {"no local user id, empty rights, only an unsubscribed date", BuildAccountRecord(bare)},
        {"unknown ids 11 and 300 hold anything",
         BuildAccountRecord(SampleFullAccount(), EditAt("Account",
                                                        [](FieldList& f) {
                                                            // Ids without a meaning are skipped whatever they
                                                            // hold, one byte or none, so a record with
                                                            // additional fields still opens.
                                                            SetField(f, 11, "x");
                                                            SetField(f, 300, "");
                                                        }))},
        {"billing id 18 holds anything",
         BuildAccountRecord(SampleFullAccount(), EditAt("Billing", [](FieldList& f) { SetField(f, 18, "\x01"); }))},
        {"password record with an unknown id",
         BuildAccountRecord(SampleFullAccount(), EditAt("Password:alice", [](FieldList& f) { SetField(f, 3, ""); }))},
    };
    // A null type means that nothing was thrown. Each case is opened as a full record, passwords
    // required.
    for (const auto& c : cases)
        EXPECT_EQ(nullptr, FailureOf([&] { OpenAccount(c.sImage, 0); }).pType) << c.szCase;
}

TEST(SubscriberAccountRecordTest, RefusesMalformedRecordsWithTheirMessages)
{
    typedef CSubscriberAccountRecord::CValidateFieldsException TAccount;
    typedef CMultiFieldBlob::CStringFieldNotTerminatedException TNotTerminated;
    typedef CMultiFieldBlob::CFieldNameNotNumeriCBlobException TNotNumeric;
    // Each case starts from the valid full sample, so the message can come only from the edit. The
    // class is compared exactly, because faults found by the blob, such as a missing NUL or a name
    // that is not a number, have classes of their own and must not turn into the account's.
    const std::vector<TCase> cases = {
        {"no account name", EditAt("Account", [](FieldList& f) { RemoveField(f, 1); }), &typeid(TAccount),
         "Missing field in CSubscriberAccountRecord"},
        {"no users", EditAt("Account", [](FieldList& f) { RemoveField(f, 6); }), &typeid(TAccount),
         "Missing field in CSubscriberAccountRecord"},
        {"version 0", EditAt("Account", [](FieldList& f) { SetField(f, 0, U16(0)); }), &typeid(TAccount),
         "SubscriberAccountRecord is version 0 but required to be 1"},
        {"version of 3 bytes", EditAt("Account", [](FieldList& f) { SetField(f, 0, std::string("\x01\0\0", 3)); }),
         &typeid(TAccount), "Bad VersionNum field in CSubscriberAccountRecord"},
        {"account name only a NUL", EditAt("Account", [](FieldList& f) { SetField(f, 1, Text("")); }),
         &typeid(TAccount), "Empty UniqueAccountName in CSubscriberAccountRecord"},
        {"account name without NUL", EditAt("Account", [](FieldList& f) { SetField(f, 1, "acme"); }),
         &typeid(TNotTerminated), "GetFieldDataAsCString() zero-length or not null-terminated"},
        {"account name of no bytes", EditAt("Account", [](FieldList& f) { SetField(f, 1, ""); }),
         &typeid(TNotTerminated), "GetFieldDataAsCString() zero-length or not null-terminated"},
        {"creation time of 7 bytes", EditAt("Account", [](FieldList& f) { SetField(f, 2, std::string(7, '\1')); }),
         &typeid(TAccount), "Bad AccountCreationTime field in CSubscriberAccountRecord"},
        {"recalculation time of 4 bytes", EditAt("Account", [](FieldList& f) { SetField(f, 9, U32(1)); }),
         &typeid(TAccount), "Bad LastRecalcDerivedSubscribedAppsTimefield in CSubscriberAccountRecord"},
        {"cell id stored as text", EditAt("Account", [](FieldList& f) { SetField(f, 10, Text("5")); }),
         &typeid(TAccount), "Bad CellId field in CSubscriberAccountRecord"},
        {"users field holding text, not a record", EditAt("Account", [](FieldList& f) { SetField(f, 6, Text("x")); }),
         &typeid(CMultiFieldBlob::CInvalidSerializedBlobException),
         "CMultiFieldBlob(pSerialized): Invalid ExpectedSizeOfSerializedImage"},
        {"field name of 5 bytes", EditAt("Account", [](FieldList& f) { AddNamedField(f, "abcde", ""); }),
         &typeid(TNotNumeric), "GetNumericFieldName(): not numeric"},
        {"field name of 3 bytes", EditAt("Account", [](FieldList& f) { AddNamedField(f, "abc", ""); }),
         &typeid(TNotNumeric), "GetNumericFieldName(): not numeric"},
        {"two faults: the lower id decides",
         EditAt("Account",
                [](FieldList& f) {
                    // Version and cell id are both wrong. The check goes through the fields in
                    // order and stops at the first fault, so the version in field 0 is reported
                    // and field 10 is not.
                    SetField(f, 0, U16(0));
                    SetField(f, 10, "");
                }),
         &typeid(TAccount), "SubscriberAccountRecord is version 0 but required to be 1"},
        {"ignored id 300 sorts first, the fault behind it still counts",
         EditAt("Account",
                [](FieldList& f) {
                    SetField(f, 300, "junk");
                    SetField(f, 10, "");
                }),
         &typeid(TAccount), "Bad CellId field in CSubscriberAccountRecord"},
        // Child records.
        {"middle name only a NUL", EditAt("Billing", [](FieldList& f) { SetField(f, 2, Text("")); }),
         &typeid(Zarn::CAccountBillingInfoRecord::CValidateFieldsException),
         "Bad OptionalMiddleName field in CAccountBillingInfoRecord"},
        {"credit card type only a NUL", EditAt("Billing", [](FieldList& f) { SetField(f, 11, Text("")); }),
         &typeid(Zarn::CAccountBillingInfoRecord::CValidateFieldsException),
         "Bad CreditCardTpe field in CAccountBillingInfoRecord"},
        {"16 billing fields", EditAt("Billing", [](FieldList& f) { RemoveField(f, 17); }),
         &typeid(Zarn::CAccountBillingInfoRecord::CValidateFieldsException),
         "Missing field in CAccountBillingInfoRecord"},
        {"digest of 16 bytes", EditAt("Password:alice", [](FieldList& f) { SetField(f, 1, std::string(16, 'd')); }),
         &typeid(Zarn::CAccountUserPasswordRecord::CValidateFieldsException),
         "Bad SaltedPassphraseDigest field in CAccountUserPasswordRecord"},
        {"salt of 9 bytes", EditAt("Password:alice", [](FieldList& f) { SetField(f, 2, std::string(9, 's')); }),
         &typeid(Zarn::CAccountUserPasswordRecord::CValidateFieldsException),
         "Bad PassphraseSalt field in CAccountUserPasswordRecord"},
        {"no salt", EditAt("Password:alice", [](FieldList& f) { RemoveField(f, 2); }),
         &typeid(Zarn::CAccountUserPasswordRecord::CValidateFieldsException),
         "Missing field in CAccountUserPasswordRecord"},
        {"no passwords", EditAt("Passwords", [](FieldList& f) { f.clear(); }),
         &typeid(Zarn::CAccountUserPasswordsRecord::CValidateFieldsException), "Empty AccountUserPasswordsRecord"},
        {"user with only a user type",
         EditAt("User:alice",
                [](FieldList& f) {
                    // Takes away the local user id and the access rights and leaves the type
                    // alone. The local user id by itself may be absent, as the accepted cases
                    // show.
                    RemoveField(f, 1);
                    RemoveField(f, 3);
                }),
         &typeid(Zarn::CAccountUserRecord::CValidateFieldsException), "Missing field in CAccountUserRecord"},
        {"user type of 4 bytes", EditAt("User:alice", [](FieldList& f) { SetField(f, 2, U32(1)); }),
         &typeid(Zarn::CAccountUserRecord::CValidateFieldsException), "Bad UserType field in CAccountUserRecord"},
        {"local user id of 2 bytes", EditAt("User:alice", [](FieldList& f) { SetField(f, 1, U16(0)); }),
         &typeid(Zarn::CAccountUserRecord::CValidateFieldsException),
         "Bad TavonLocalUserID field in CAccountUserRecord"},
        {"access right carrying a byte", EditAt("AccessRights:alice", [](FieldList& f) { SetField(f, 7, "\x01"); }),
         &typeid(Zarn::CUserAppAccessRightsRecord::CValidateFieldsException),
         "Bad field in CUserAppAccessRightsRecord"},
        {"no users in the users record", EditAt("Users", [](FieldList& f) { f.clear(); }),
         &typeid(Zarn::CAccountUsersRecord::CValidateFieldsException), "Empty AccountUsersRecord"},
        {"subscription without dates", EditAt("Subscription:10", [](FieldList& f) { f.clear(); }),
         &typeid(Zarn::CAccountSubscriptionRecord::CValidateFieldsException),
         "Missing field in CAccountSubscriptionRecord"},
        {"subscribed date of 4 bytes", EditAt("Subscription:10", [](FieldList& f) { SetField(f, 1, U32(1)); }),
         &typeid(Zarn::CAccountSubscriptionRecord::CValidateFieldsException),
         "Bad eSubscribedDate field CAccountSubscriptionRecord"},
        {"unsubscribed date of 9 bytes",
         EditAt("Subscription:10", [](FieldList& f) { SetField(f, 2, std::string(9, '\0')); }),
         &typeid(Zarn::CAccountSubscriptionRecord::CValidateFieldsException),
         "Bad UnsubscribedDate field in CAccountSubscriptionRecord"},
        // Index order compares names byte by byte: 256 (00 01 00 00) comes before 10 (0a 00 00 00).
        {"subscription 256 is checked before subscription 10",
         [](const std::string& sPath, FieldList& f) {
             // Adds a second subscription, under id 256, whose record has no fields at all and
             // therefore no dates.
             if (sPath == "Subscriptions")
                 AddNamedField(f, IdName(256), Image({}));
             // Damages the existing subscription in another way, so the message tells which was
             // checked first: a missing field points to 256, a bad subscribed date would point to
             // 10.
             if (sPath == "Subscription:10")
                 SetField(f, 1, U32(1));
         },
         &typeid(Zarn::CAccountSubscriptionRecord::CValidateFieldsException),
         "Missing field in CAccountSubscriptionRecord"},
        {"derived application carrying a byte", EditAt("DerivedApps", [](FieldList& f) { SetField(f, 1, "\x01"); }),
         &typeid(Zarn::CDerivedSubscribedAppsRecord::CValidateFieldsException),
         "Bad field in CDerivedSubscribedAppsRecord"},
        {"derived application with a 5-byte name",
         EditAt("DerivedApps", [](FieldList& f) { AddNamedField(f, "abcde", ""); }), &typeid(TNotNumeric),
         "GetNumericFieldName(): not numeric"},
    };
    // Builds the sample anew for each case with that case's edit and opens it as a full record.
    ExpectRefusals(cases, [](const FEdit& fnEdit) { OpenAccount(BuildAccountRecord(SampleFullAccount(), fnEdit), 0); });
}

TEST(SubscriberAccountRecordTest, StrippedCheckRefusesBillingDataAndPasswords)
{
    // This image has both kinds of data that a stripped record may not hold; the billing data is
    // reported first.
    const std::string sFull = BuildAccountRecord(SampleFullAccount());
    EXPECT_EQ("OptionalBillingInfoRecord field left in stripped in CSubscriberAccountRecord",
              FailureOf([&] { OpenAccount(sFull, 1); }).sMessage);
    // With the billing data gone the check gets as far as the passwords, so the second refusal can
    // be seen by itself.
    SAccountRecord noBilling = SampleFullAccount();
    noBilling.bWithBilling = false;
    EXPECT_EQ("AccountUserPasswordsRecord field left in stripped in CSubscriberAccountRecord",
              FailureOf([&] { OpenAccount(BuildAccountRecord(noBilling), 1); }).sMessage);
    // The stripped-down sample, checked as stripped and as full.
    const std::string sStripped = BuildAccountRecord(SampleStrippedAccount());
    // The same bytes pass one check and fail the other: what must be absent from a stripped record
    // is required in a full one.
    EXPECT_EQ(nullptr, FailureOf([&] { OpenAccount(sStripped, 1); }).pType);
    EXPECT_EQ("Missing field in CSubscriberAccountRecord", FailureOf([&] { OpenAccount(sStripped, 0); }).sMessage);
}

// The exact text for the hand-written stripped image. Each level is indented by one more tab, and
// an element with an attribute has a blank before its closing bracket. Times are written in UTC
// with six decimals, so a difference of 250 microseconds shows as .000250. User type 1 is written
// as a word, while ids stay numbers.
const char* const cszStrippedAccountXml =
    "<?xml version=\"1.0\" ?>\n"
    "<SubscriberAccountRecord>\n"
    "\t<VersionNum>1</VersionNum>\n"
    "\t<UniqueAccountName>acme</UniqueAccountName>\n"
    "\t<AccountCreationTime>2004-03-22T10:30:00.000000Z</AccountCreationTime>\n"
    "\t<AccountUsersRecord>\n"
    "\t\t<AccountUserRecord UserName=\"alice\" >\n"
    "\t\t\t<TavonLocalUserID>0</TavonLocalUserID>\n"
    "\t\t\t<UserType>Administrator</UserType>\n"
    "\t\t\t<UserAppAccessRightsRecord>\n"
    "\t\t\t\t<AppId>7</AppId>\n"
    "\t\t\t</UserAppAccessRightsRecord>\n"
    "\t\t</AccountUserRecord>\n"
    "\t</AccountUsersRecord>\n"
    "\t<AccountSubscriptionsRecord>\n"
    "\t\t<AccountSubscriptionRecord SubscriptionId=\"10\" >\n"
    "\t\t\t<SubscribedDate>2004-03-22T10:31:00.000000Z</SubscribedDate>\n"
    "\t\t</AccountSubscriptionRecord>\n"
    "\t</AccountSubscriptionsRecord>\n"
    "\t<DerivedSubscribedAppsRecord>\n"
    "\t\t<AppId>0</AppId>\n"
    "\t\t<AppId>1</AppId>\n"
    "\t</DerivedSubscribedAppsRecord>\n"
    "\t<LastRecalcDerivedSubscribedAppsTime>2004-03-22T10:31:00.000250Z</LastRecalcDerivedSubscribedAppsTime>\n"
    "\t<CellId>5</CellId>\n"
    "</SubscriberAccountRecord>\n";

TEST(SubscriberAccountRecordTest, WritesItsXmlDocument)
{
    const std::string sImage = FromHex(recordfixtures::cszStrippedAccountRecord);
    CSubscriberAccountRecord record(CMultiFieldBlob::eCopyImmediately, Data(sImage), Size(sImage), nullptr, 1, nullptr, 0);
    std::ostringstream os;
    // An empty name leaves the AccountName attribute out of the root element.
    record.WriteXMLDocument(os, 1, "");
    EXPECT_EQ(cszStrippedAccountXml, os.str());

    // With a name, the root carries it; the record's own lines do not change.
    std::ostringstream named;
    // Written without the XML header and one level deep, as a part of a larger document: the root
    // has one tab and its fields have two. Only start and end are compared, because the lines
    // between are covered by the full text above.
    record.WriteXMLRootElement(named, 1, 1, "acme");
    EXPECT_THAT(named.str(), ::testing::StartsWith("\t<SubscriberAccountRecord AccountName=\"acme\" >\n\t\t<VersionNum>"));
    EXPECT_THAT(named.str(), ::testing::EndsWith("\t\t<CellId>5</CellId>\n\t</SubscriberAccountRecord>\n"));
}

TEST(SubscriberAccountRecordTest, FullXmlShowsBillingAndDigestsAsStored)
{
    SAccountRecord account = SampleFullAccount();
    // Type 2 is written as Base, so together with the Administrator of the stripped sample both
    // words are covered.
    account.vecUsers[0].u16UserType = 2;
    const std::string sImage = BuildAccountRecord(account);
    CSubscriberAccountRecord record(CMultiFieldBlob::eCopyImmediately, Data(sImage), Size(sImage), nullptr, 0, nullptr, 0);
    std::ostringstream os;
    record.WriteXMLDocument(os, 0, "");
    const std::string sXml = os.str();
    EXPECT_THAT(sXml, ::testing::HasSubstr("\t<OptionalAccountBillingInfoRecord>\n\t\t<FirstName>Ada</FirstName>\n"));
    EXPECT_THAT(sXml, ::testing::HasSubstr("\t\t<CeditCardType>VISA</CeditCardType>\n"));
    // Binary fields are written as 0x and two digits a byte: 40 digits for the 20 bytes of the
    // digest and 16 for the 8 bytes of the salt. The table of refusals turns away 16 and 9 bytes
    // for the same two fields.
    EXPECT_THAT(sXml, ::testing::HasSubstr("\t<AccountUserPasswordsRecord>\n"
                                           "\t\t<AccountUserPasswordRecord UserName=\"alice\" >\n"
                                           "\t\t\t<SaltedPassphraseDigest>0x0102030405060708090a0b0c0d0e0f1011121314"
                                           "</SaltedPassphraseDigest>\n"
                                           "\t\t\t<PassphraseSalt>0xa0a1a2a3a4a5a6a7</PassphraseSalt>\n"
                                           "\t\t</AccountUserPasswordRecord>\n"));
    EXPECT_THAT(sXml, ::testing::HasSubstr("\t\t\t<UserType>Base</UserType>\n"));
}

TEST(SubscriberAccountRecordTest, FailedCheckLeavesTheLinesWrittenSoFar)
{
    // The creation time is replaced by 4 bytes where 8 are needed, which makes field 2 the first
    // bad one.
    const std::string sImage =
        BuildAccountRecord(SampleStrippedAccount(), EditAt("Account", [](FieldList& f) { SetField(f, 2, U32(0)); }));
    std::ostringstream os;
    CSubscriberAccountRecord* pNoRecord = nullptr;
    const SFailure failure = FailureOf([&] {
        // When a constructor throws, the assignment does not happen and the language frees the
        // memory, so the pointer stays null and there is nothing to delete.
        pNoRecord = new CSubscriberAccountRecord(CMultiFieldBlob::eCopyImmediately, Data(sImage), Size(sImage),
                                                 nullptr, 1, &os, 2);
    });
    EXPECT_EQ(nullptr, pNoRecord);
    EXPECT_EQ("Bad AccountCreationTime field in CSubscriberAccountRecord", failure.sMessage);
    // Checking and writing are one pass over the fields. Versions and name in fields 0 and 1 were
    // good and are already in the stream when field 2 fails, so a caller that gets the exception
    // has to discard the partial text. The two tabs come from the indent of 2.
    EXPECT_EQ("\t\t<VersionNum>1</VersionNum>\n\t\t<UniqueAccountName>acme</UniqueAccountName>\n", os.str());
}

// A live view on a field is checked in place; a view of the wrong class is reported, not
// checked with a second view on the same field.
TEST(SubscriberAccountRecordTest, ChildOpenOnAFieldIsCheckedInPlace)
{
    const std::string sImage = FromHex(recordfixtures::cszStrippedAccountRecord);
    CSubscriberAccountRecord record(CMultiFieldBlob::eCopyImmediately, Data(sImage), Size(sImage), nullptr, 1, nullptr, 0);
    // The iterator stays on the users field for both blocks below, each of which opens a view of a
    // different class through it.
    CMultiFieldBlob::index_iterator it = record.end();
    uint32_t uSize = 0;
    record.GetFieldData(CSubscriberAccountRecord::eAccountUsersRecord, &uSize, &it);
    {
        // The view is still open while the record is checked. The user's line in the output shows
        // that the check went into the nested record all the same. The block closes the view
        // before the next one is opened on the field.
        Zarn::CAccountUsersRecord users(it, nullptr, 0);
        std::ostringstream os;
        record.ValidateFields(1, &os, 0);
        EXPECT_THAT(os.str(), ::testing::HasSubstr("<AccountUserRecord UserName=\"alice\" >"));
    }
    {
        // A view of the plain base class on the same field cannot run the checks of the users
        // record.
        CMultiFieldBlob wrongClass(it, 1, nullptr);
        // Must exist before the call that asserts, as it collects the assertions raised while it
        // is in scope.
        testsupport::CExpectAssertions expect;
        record.ValidateFields(1, nullptr, 0);
        // Fatal on purpose: without a recorded assertion the access to the first entry on the next
        // line would be out of range.
        ASSERT_EQ(1u, expect.Count());
        EXPECT_EQ("CAccountUsersRecord registered to CSubscriberAccountRecord", expect.Records()[0].sName);
    }
}

TEST(SubscriberAccountRecordTest, NullSizePointerIsReportedAndGivesNoImage)
{
    const std::string sImage = FromHex(recordfixtures::cszFullAccountRecord);
    CSubscriberAccountRecord record(CMultiFieldBlob::eCopyImmediately, Data(sImage), Size(sImage), nullptr, 0, nullptr, 0);
    // A null size pointer is a mistake of the calling program and not of the data, so it shows as
    // an assertion and a null result instead of an exception. Two calls give two assertions.
    testsupport::CExpectAssertions expect;
    EXPECT_EQ(nullptr, record.GetSerializedVersion(nullptr));
    EXPECT_EQ(nullptr, record.StripDownAndGetSerializedVersion(nullptr));
    EXPECT_EQ(2u, expect.Count());
}

TEST(SubscriberAccountRecordMutationTest, DamagedImagesOnlyRaiseRecordAndBlobExceptions)
{
    const std::string sFull = BuildAccountRecord(SampleFullAccount());
    const std::string sStripped = BuildAccountRecord(SampleStrippedAccount());
    size_t uRefused = 0;
    // The fixed seed gives the same damaged images in each run, so a failing round can be
    // repeated. An exception from any step in the function counts as a refusal of that image, not
    // just one from opening it.
    uRefused += MutateAndOpen(sFull, 20261214, 1500, [](const std::string& sImage) {
        CSubscriberAccountRecord record(CMultiFieldBlob::eCopyOnWrite, Data(sImage), Size(sImage), nullptr, 0, nullptr, 0);
        std::ostringstream os;
        // Writing the XML converts the stored times, so it reaches values that the check of sizes
        // lets through.
        record.WriteXMLDocument(os, 0, "acme");
        record.SetAutoPreprocessPlaintext();
        uint32_t uSize = 0;
        const uint8_t* p = record.StripDownAndGetSerializedVersion(&uSize);
        // Whatever was accepted strips to a record that is accepted again.
        const std::string sKept(reinterpret_cast<const char*>(p), uSize);
        // The kept bytes are copied first and opened as a stripped record, which shows that
        // stripping does not turn an accepted image into one that its own check refuses.
        CSubscriberAccountRecord again(CMultiFieldBlob::eCopyImmediately, Data(sKept), Size(sKept), nullptr, 1,
                                       nullptr, 0);
        // The size in the header equals the number of bytes kept, so no spare is left behind.
        EXPECT_EQ(sKept.size(), again.GetSizeOfSerializedBlobInBlobHeader());
    });
    // A second run starts from the stripped sample, so that damage also meets the other set of
    // rules.
    uRefused += MutateAndOpen(sStripped, 7, 1500, [](const std::string& sImage) {
        CSubscriberAccountRecord record(CMultiFieldBlob::eCopyImmediately, Data(sImage), Size(sImage), nullptr, 1,
                                        nullptr, 0);
        std::ostringstream os;
        record.WriteXMLDocument(os, 1, "");
    });
    // The two runs make 3000 images, so more than 750 have to be refused. A lower count would mean
    // that the damage hardly reaches the checks and that the runs prove little.
    EXPECT_GT(uRefused, 3000u / 4);
}

} // namespace
