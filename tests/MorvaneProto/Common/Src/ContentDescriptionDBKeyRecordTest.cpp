/*
 * Checks the content description record by opening serialised images of it and comparing what the
 * getters, the XML writer, the serialiser and the index builder give back. The images come from a
 * hand-written hex text or from a builder, which lets an edit change the field list at a named
 * path while it lays the record out. Opening the top record also checks the records nested in it,
 * so damage deep inside shows without opening a child. Children are opened from their parent or
 * from an iterator over it, so the parent comes first and outlives them.
 */
#include "MorvaneProto/Common/Inc/ContentDescriptionDBKeyRecord.h"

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
using namespace Zarn;

// The input of a case is an edit and not a finished image. Whoever runs the table therefore also
// supplies the step that builds an image with the edit and opens it.
typedef SMalformedCase<FEdit> TCase;
typedef CMultiFieldBlob::index_iterator TIter;

// The constructor does the checking and throws on a bad image, so coming back at all means that
// the image was accepted. The record itself is not needed.
void OpenCatalogue(const std::string& sImage)
{
    CContentDescriptionRecord record(Data(sImage), Size(sImage));
}

// A missing field reads as an empty string, the same as a field without bytes.
std::string FieldBytes(CMultiFieldBlob& blob, uint32_t uId)
{
    uint32_t uSize = 0;
    const uint8_t* p = blob.GetFieldData(uId, &uSize);
    return p ? std::string(reinterpret_cast<const char*>(p), uSize) : std::string();
}

// Copies the bytes out, so that the result stays comparable after the blob is changed or gone. The
// call checks the record on the way and throws when it is not valid, as the test of an application
// in no subscription shows.
std::string Serialized(CMultiFieldBlob& blob)
{
    uint32_t uSize = 0;
    const uint8_t* p = blob.GetSerializedVersion(&uSize);
    return std::string(reinterpret_cast<const char*>(p), uSize);
}

// Ties the builder to an image written out by hand. The other tests may then take the builder's
// images as correct, and a failure here should be looked at before theirs.
TEST(ContentDescriptionRecordTest, BuilderLaysTheRecordOutAsTheHandWrittenImage)
{
    EXPECT_EQ(FromHex(recordfixtures::cszContentDescriptionRecord),
              BuildContentDescriptionRecord(SampleContentDescription()));
}

TEST(ContentDescriptionRecordTest, ApplicationsOptionsIconsAndSubscriptionsReadBack)
{
    const std::string sImage = FromHex(recordfixtures::cszContentDescriptionRecord);
    CContentDescriptionRecord record(Data(sImage), Size(sImage));
    {
        // A child is opened on its parent by key: the list on the record, then application 1 on
        // the list. The numbers given to CAppRecord are AppIds and not positions.
        CAllAppsRecord apps(&record);
        CAppRecord tern(1, &apps);
        EXPECT_EQ(1u, tern.GetAppId());
        EXPECT_EQ("Tern", tern.GetName());
        EXPECT_EQ(7u, tern.GetCurVersionId());
        EXPECT_EQ("2.1", tern.GetCurVersionLabel());
        EXPECT_EQ("tern", tern.GetInstallDirName());
        EXPECT_EQ(50u, tern.GetMinCacheFileSizeMB());
        EXPECT_EQ(200u, tern.GetMaxCacheFileSizeMB());
        EXPECT_EQ(1u, tern.GetOnFirstLaunch());
        EXPECT_TRUE(tern.GetIsBandwidthGreedy());
        {
            CAppLaunchOptionsRecord options(&tern);
            std::vector<TAppLaunchOption> vecOptions;
            for (TIter it = options.begin(); !(it == options.end()); ++it)
            {
                CAppLaunchOptionRecord option(it, nullptr, 0);
                // The option record goes away at the end of each turn, so its values are taken
                // over into a TAppLaunchOption, which is still read after the loop.
                vecOptions.push_back(TAppLaunchOption(option));
            }
            // ASSERT, because the lines below index both elements.
            ASSERT_EQ(2u, vecOptions.size());
            EXPECT_EQ("tern.exe -x", vecOptions[0].CommandLine);
            EXPECT_FALSE(vecOptions[0].bLongRunningUnattended);
            EXPECT_EQ("Server", vecOptions[1].Description);
            EXPECT_EQ("ternd.exe", vecOptions[1].CommandLine);
            EXPECT_EQ(1u, vecOptions[1].AppIconIdx);
            EXPECT_TRUE(vecOptions[1].bNoDesktopShortcut);
            EXPECT_TRUE(vecOptions[1].bNoStartMenuShortcut);
            EXPECT_TRUE(vecOptions[1].bLongRunningUnattended);
        }
        CAppIconsRecord icons(&tern);
        EXPECT_EQ("ICO1", FieldBytes(icons, 1));
        CAppRecord quill(0, &apps);
        // The sample stores 0xFFFFFFFF here for application 0, where application 1 has the launch
        // option index 1. The getter passes it on as an ordinary number.
        EXPECT_EQ(0xFFFFFFFFu, quill.GetOnFirstLaunch());
        EXPECT_FALSE(quill.GetIsBandwidthGreedy());
    }
    CAllSubscriptionsRecord subscriptions(&record);
    CSubscriptionRecord basic(10, &subscriptions);
    EXPECT_EQ(10u, basic.GetSubscriptionId());
    EXPECT_EQ("Basic", basic.GetName());
    // Durations are held in microseconds, like times: 28 days * 86400 seconds * 1000000.
    EXPECT_EQ(static_cast<int64_t>(cu64FourWeeks), basic.GetSubscriptionDuration().GetMicroseconds());
    EXPECT_EQ(999u, basic.GetCostInCents());
    EXPECT_TRUE(basic.GetIsAutoRenewing());
    EXPECT_EQ(0u, basic.GetOnSubscribeRunAppId());
    CSubscriptionRecord ternOnly(11, &subscriptions);
    EXPECT_EQ(1u, ternOnly.GetOnSubscribeRunLaunchOptionIdx());
    CSubscriptionAppIdsRecord appIds(&ternOnly);
    std::vector<uint32_t> vecAppIds;
    // The granted AppIds are the names of the fields. The fields carry no bytes, and one that does
    // is refused.
    for (TIter it = appIds.begin(); !(it == appIds.end()); ++it)
        vecAppIds.push_back(it.GetNumericFieldName());
    // The braces make a vector with the single element 1, not a vector of one zero.
    EXPECT_EQ(std::vector<uint32_t>{1}, vecAppIds);
}

TEST(ContentDescriptionRecordTest, AcceptsWhatTheFormatAllows)
{
    // The version is changed in the description before building and not by an edit, so this case
    // needs its own source; its edit is an empty function.
    SContentDescription version2 = SampleContentDescription();
    version2.u16Version = 2;
    // One of the top record's fields 1 to 4 may be missing, whichever it is, and so may field 11
    // of an application; the refusal table shows that a second missing field is too many. Ids
    // outside the known ones are not looked at. An id stored inside a record is not compared with
    // the key it is filed under, nor is a granted application looked up.
    const struct
    {
        const char* szCase;
        FEdit fnEdit;
    } cases[] = {
        {"version 2", FEdit()},
        {"no applications field", EditAt("ContentDescription", [](FieldList& f) { RemoveField(f, 1); })},
        {"no subscriptions field", EditAt("ContentDescription", [](FieldList& f) { RemoveField(f, 2); })},
        {"no change time", EditAt("ContentDescription", [](FieldList& f) { RemoveField(f, 3); })},
        {"no index", EditAt("ContentDescription", [](FieldList& f) { RemoveField(f, 4); })},
        {"unknown ids 7 and 300", EditAt("ContentDescription",
                                         [](FieldList& f) {
                                             // An unknown field is accepted with contents and
                                             // without, and with an id on either side of 255.
                                             SetField(f, 7, "x");
                                             SetField(f, 300, "");
                                         })},
        {"application without IsBandwidthGreedy", EditAt("App:1", [](FieldList& f) { RemoveField(f, 11); })},
        {"application ids 0 and 12 hold anything", EditAt("App:1",
                                                          [](FieldList& f) {
                                                              SetField(f, 0, "");
                                                              SetField(f, 12, "z");
                                                          })},
        {"AppId differing from its key", EditAt("App:1", [](FieldList& f) { SetField(f, 1, U32(99)); })},
        {"SubscriptionId differing from its key",
         EditAt("Subscription:11", [](FieldList& f) { SetField(f, 1, U32(98)); })},
        {"subscription granting an unknown application",
         EditAt("SubscriptionAppIds:11", [](FieldList& f) { SetField(f, 5, ""); })},
        {"a flag holding 2", EditAt("LaunchOption:1:0", [](FieldList& f) { SetField(f, 6, "\x02"); })},
    };
    for (const auto& c : cases)
    {
        // The first case is picked out by its text. If its name is changed here or in the table
        // alone, the case quietly builds the version 1 sample and still passes.
        const std::string sImage = BuildContentDescriptionRecord(c.szCase == std::string("version 2")
                                                                     ? version2
                                                                     : SampleContentDescription(),
                                                                 c.fnEdit);
        // A null type means that nothing was thrown.
        EXPECT_EQ(nullptr, FailureOf([&] { OpenCatalogue(sImage); }).pType) << c.szCase;
    }

    // The unknown application is found missing only when it is opened.
    const std::string sImage = BuildContentDescriptionRecord(
        SampleContentDescription(), EditAt("SubscriptionAppIds:11", [](FieldList& f) { SetField(f, 5, ""); }));
    // The record opens although subscription 11 grants application 5, which the catalogue lacks.
    // The gap shows when that application is asked for by key.
    CContentDescriptionRecord record(Data(sImage), Size(sImage));
    CAllAppsRecord apps(&record);
    const SFailure failure = FailureOf([&] { CAppRecord missing(5, &apps); });
    EXPECT_EQ("CMultiFieldBlob(pParent,FieldName): Field does not exist", failure.sMessage);
    // The pointer is tested first, as it is null when nothing was thrown. Comparing type_info
    // objects asks for exactly this class and would not take a derived one.
    EXPECT_TRUE(failure.pType && *failure.pType == typeid(CMultiFieldBlob::CFieldDoesNotExistException));
}

// The string getter keeps an inner NUL; the XML shows the text before it, unescaped.
TEST(ContentDescriptionRecordTest, ValuesRenderAsStoredAndReadAsTheGettersSay)
{
    const std::string sImage =
        BuildContentDescriptionRecord(SampleContentDescription(), [](const std::string& sPath, FieldList& f) {
            // The 12 bytes are 6 of text, a NUL, 4 of text and the closing NUL. The length has to
            // be given, because the string constructor would otherwise stop at the first NUL. The
            // getter drops the last byte and returns 11, while the XML stops after the first 6.
            if (sPath == "App:0")
                SetField(f, 2, std::string("Qu<ill\0beta\0", 12));
            // A byte of 2 in the last flag of application 1's launch option 1, to compare the
            // number shown in the XML with the truth value from the getter.
            if (sPath == "LaunchOption:1:1")
                SetField(f, 6, "\x02");
        });
    CContentDescriptionRecord record(Data(sImage), Size(sImage));
    std::ostringstream os;
    record.WriteXMLDocument(os);
    EXPECT_THAT(os.str(), ::testing::HasSubstr("\t\t\t<Name>Qu<ill</Name>\n"));
    // A flag holding 2 shows as 2 and reads as set.
    EXPECT_THAT(os.str(), ::testing::HasSubstr("\t\t\t\t\t<bLongRunningUnattended>2</bLongRunningUnattended>\n"));
    CAllAppsRecord apps(&record);
    CAppRecord quill(0, &apps);
    EXPECT_EQ(std::string("Qu<ill\0beta", 11), quill.GetName());
    CAppRecord tern(1, &apps);
    CAppLaunchOptionsRecord options(&tern);
    CMultiFieldBlob::index_iterator it = options.begin();
    // The second entry is launch option 1, the one whose flag was edited.
    ++it;
    CAppLaunchOptionRecord server(it, nullptr, 0);
    EXPECT_TRUE(server.GetLongRunningUnattended());
}

// A getter meets only checked fields, unless a caller changed the record since: a field then
// absent or of another size is reported and read as zero, never copied past its end.
TEST(ContentDescriptionRecordTest, GettersOfAMissingOrResizedFieldReportAndReadZero)
{
    const std::string sImage = FromHex(recordfixtures::cszContentDescriptionRecord);
    CContentDescriptionRecord record(Data(sImage), Size(sImage));
    CAllAppsRecord apps(&record);
    CAppRecord tern(1, &apps);
    const uint32_t uMinId = CAppRecord::eMinCacheFileSizeMB;
    const uint32_t uMaxId = CAppRecord::eMaxCacheFileSizeMB;
    // Two bytes where the getter expects four. If they were read anyway the value would not be
    // zero, as both are 0xFF.
    const uint8_t au8Short[2] = {0xFF, 0xFF};
    // Done through the open record, after the checks made at opening. A field is addressed by the
    // bytes of its name, here the four bytes of the id in the machine's own order.
    tern.DeleteField(4, reinterpret_cast<const uint8_t*>(&uMinId));
    tern.AddOrUpdateField(4, reinterpret_cast<const uint8_t*>(&uMaxId), sizeof(au8Short), au8Short);
    // Collects the assertions reported from here on, so that they can be counted instead of
    // failing the test. It comes after the edits, so the count covers the getters alone.
    testsupport::CExpectAssertions expect;
    EXPECT_EQ(0u, tern.GetMinCacheFileSizeMB());
    EXPECT_EQ(0u, tern.GetMaxCacheFileSizeMB());
    // A field that was not touched still reads normally and adds no report, which leaves the count
    // at two: one for the deleted field and one for the resized one.
    EXPECT_EQ(7u, tern.GetCurVersionId());
    EXPECT_EQ(2u, expect.Count());
}

TEST(ContentDescriptionRecordTest, RecordWithoutVersionIsVersionZeroAndKeepsTheField)
{
    // Without field 0 the version counts as 0, and the refusal is the one for a wrong version, not
    // for a missing field.
    const std::string sImage = BuildContentDescriptionRecord(
        SampleContentDescription(), EditAt("ContentDescription", [](FieldList& f) { RemoveField(f, 0); }));
    EXPECT_EQ("ContentDescriptionRecord is version 0 but required to be 1",
              FailureOf([&] { OpenCatalogue(sImage); }).sMessage);

    const std::string sValid = BuildContentDescriptionRecord(SampleContentDescription());
    CContentDescriptionRecord record(Data(sValid), Size(sValid));
    const uint32_t uVersionId = CContentDescriptionRecord::eVersionNum;
    // The same from the other side: the record was valid when opened and loses its version
    // afterwards, so the check has to be called by hand.
    record.DeleteField(4, reinterpret_cast<const uint8_t*>(&uVersionId));
    EXPECT_EQ("ContentDescriptionRecord is version 0 but required to be 1",
              FailureOf([&] { record.ValidateFields(nullptr, 0); }).sMessage);
    // The failed check leaves its mark: field 0 was deleted above and is now there again, as a
    // 16-bit zero.
    EXPECT_EQ(U16(0), FieldBytes(record, 0));
}

TEST(ContentDescriptionRecordTest, RefusesMalformedRecordsWithTheirMessages)
{
    // Each record class has an exception type of its own, so the expected type tells which level
    // refused the image, besides the text.
    typedef CContentDescriptionRecord::CValidateFieldsException TRecord;
    typedef CAppRecord::CValidateFieldsException TApp;
    typedef CAppLaunchOptionRecord::CValidateFieldsException TOption;
    typedef CSubscriptionRecord::CValidateFieldsException TSubscription;
    // A case gives an edit, the exact exception type and the message. Its edit spoils one thing in
    // a valid catalogue, so that the check meant is the first to fail. Text("") is a lone NUL and
    // thus an empty but terminated string, which gets the record's own message; a name without its
    // NUL fails earlier, in the blob's string access, with the blob's exception.
    const std::vector<TCase> cases = {
        {"version of 3 bytes",
         EditAt("ContentDescription", [](FieldList& f) { SetField(f, 0, std::string("\x01\0\0", 3)); }),
         &typeid(TRecord), "Bad VersionNum field in CContentDescriptionRecord"},
        {"version 0", EditAt("ContentDescription", [](FieldList& f) { SetField(f, 0, U16(0)); }), &typeid(TRecord),
         "ContentDescriptionRecord is version 0 but required to be 1"},
        {"two of fields 1 to 4 missing",
         EditAt("ContentDescription",
                [](FieldList& f) {
                    // Two fields have to go, since the record is accepted with any single one of
                    // these missing.
                    RemoveField(f, 1);
                    RemoveField(f, 4);
                }),
         &typeid(TRecord), "Missing field in ContentDescriptionRecord"},
        {"change time of 4 bytes", EditAt("ContentDescription", [](FieldList& f) { SetField(f, 3, U32(0)); }),
         &typeid(TRecord), "Bad LastChangedExistingAppOrSubscriptionTime field in CContentDescriptionRecord"},
        {"field name of 3 bytes", EditAt("ContentDescription", [](FieldList& f) { AddNamedField(f, "abc", ""); }),
         &typeid(CMultiFieldBlob::CFieldNameNotNumeriCBlobException), "GetNumericFieldName(): not numeric"},
        {"no applications", EditAt("AllApps", [](FieldList& f) { f.clear(); }),
         &typeid(CAllAppsRecord::CValidateFieldsException), "Empty CAllAppsRecord"},
        {"application keyed by a 5-byte name", EditAt("AllApps", [](FieldList& f) { AddNamedField(f, "abcde", ""); }),
         &typeid(CMultiFieldBlob::CFieldNameNotNumeriCBlobException), "GetNumericFieldName(): not numeric"},
        {"application without IsBandwidthGreedy and OnFirstLaunch",
         EditAt("App:1",
                [](FieldList& f) {
                    // Field 11 alone may be missing, so the refusal needs another one gone with
                    // it.
                    RemoveField(f, 10);
                    RemoveField(f, 11);
                }),
         &typeid(TApp), "Missing field in CAppRecord"},
        {"AppId of 2 bytes", EditAt("App:1", [](FieldList& f) { SetField(f, 1, U16(1)); }), &typeid(TApp),
         "Bad AppId in CAppRecord"},
        {"name only a NUL", EditAt("App:1", [](FieldList& f) { SetField(f, 2, Text("")); }), &typeid(TApp),
         "Empty Description in CAppRecord"},
        {"name without NUL", EditAt("App:1", [](FieldList& f) { SetField(f, 2, "Tern"); }),
         &typeid(CMultiFieldBlob::CStringFieldNotTerminatedException),
         "GetFieldDataAsCString() zero-length or not null-terminated"},
        {"version id of 8 bytes", EditAt("App:1", [](FieldList& f) { SetField(f, 3, U64(7)); }), &typeid(TApp),
         "Bad VersionId in CAppRecord"},
        {"version label only a NUL", EditAt("App:1", [](FieldList& f) { SetField(f, 4, Text("")); }), &typeid(TApp),
         "Empty Version in CAppRecord"},
        {"install folder only a NUL", EditAt("App:1", [](FieldList& f) { SetField(f, 5, Text("")); }), &typeid(TApp),
         "Empty InstallDirName in CAppRecord"},
        {"minimum size of 2 bytes", EditAt("App:1", [](FieldList& f) { SetField(f, 6, U16(1)); }), &typeid(TApp),
         "Bad MinCacheFileSizeMB field in CAppRecord"},
        {"maximum size as text", EditAt("App:1", [](FieldList& f) { SetField(f, 7, Text("2000")); }), &typeid(TApp),
         "Bad MaxCacheFileSizeMB field in CAppRecord"},
        {"first launch of 1 byte", EditAt("App:1", [](FieldList& f) { SetField(f, 10, "\x01"); }), &typeid(TApp),
         "Bad OnFirstLaunch field in CAppRecord"},
        {"greedy flag of 4 bytes", EditAt("App:1", [](FieldList& f) { SetField(f, 11, U32(1)); }), &typeid(TApp),
         "Bad IsBandwidthGreedy field in CAppRecord"},
        {"launch options field holding a number", EditAt("App:1", [](FieldList& f) { SetField(f, 8, U32(1)); }),
         &typeid(CMultiFieldBlob::CInvalidSerializedBlobException),
         "CMultiFieldBlob(pSerialized): Invalid ExpectedSizeOfSerializedImage"},
        // Index order: application 256 (00 01 00 00) is checked before application 1 (01 00 00 00).
        {"application 256 is checked before application 1",
         [](const std::string& sPath, FieldList& f) {
             // Both applications are bad in different ways. The new 256 has no fields at all, and
             // application 1 gets an empty name. The message about missing fields shows that 256
             // was met first; otherwise it would be the one about the empty text.
             if (sPath == "AllApps")
                 AddNamedField(f, IdName(256), Image({}));
             if (sPath == "App:1")
                 SetField(f, 2, Text(""));
         },
         &typeid(TApp), "Missing field in CAppRecord"},
        {"no launch options", EditAt("LaunchOptions:1", [](FieldList& f) { f.clear(); }),
         &typeid(CAppLaunchOptionsRecord::CValidateFieldsException), "Empty CAppLaunchOptionsRecord"},
        {"launch option without its last flag", EditAt("LaunchOption:1:1", [](FieldList& f) { RemoveField(f, 6); }),
         &typeid(TOption), "Missing field in CAppLaunchOption"},
        {"description only a NUL", EditAt("LaunchOption:1:1", [](FieldList& f) { SetField(f, 1, Text("")); }),
         &typeid(TOption), "Empty description in CAppLaunchOption"},
        {"command line only a NUL", EditAt("LaunchOption:1:1", [](FieldList& f) { SetField(f, 2, Text("")); }),
         &typeid(TOption), "Empty command-line in CAppLaunchOption"},
        {"icon index of 2 bytes", EditAt("LaunchOption:1:1", [](FieldList& f) { SetField(f, 3, U16(1)); }),
         &typeid(TOption), "Bad AppIconIdx field in CAppLaunchOption"},
        {"no-desktop flag of 2 bytes", EditAt("LaunchOption:1:1", [](FieldList& f) { SetField(f, 4, U16(1)); }),
         &typeid(TOption), "Bad bNoDesktopShortcut field in CAppLaunchOption"},
        {"no-start-menu flag of 2 bytes", EditAt("LaunchOption:1:1", [](FieldList& f) { SetField(f, 5, U16(1)); }),
         &typeid(TOption), "Bad bStartMenuDesktopShortcut field in CAppLaunchOption"},
        {"long-running flag of no bytes", EditAt("LaunchOption:1:1", [](FieldList& f) { SetField(f, 6, ""); }),
         &typeid(TOption), "Bad bLongRunningUnattended field in CAppLaunchOption"},
        {"no icons", EditAt("Icons:1", [](FieldList& f) { f.clear(); }),
         &typeid(CAppIconsRecord::CValidateFieldsException), "Empty CAppIconsRecord"},
        {"icon of no bytes", EditAt("Icons:1", [](FieldList& f) { SetField(f, 1, ""); }),
         &typeid(CAppIconsRecord::CValidateFieldsException), "Bad field in CAppIconsRecord"},
        {"no subscriptions", EditAt("AllSubscriptions", [](FieldList& f) { f.clear(); }),
         &typeid(CAllSubscriptionsRecord::CValidateFieldsException), "Empty CAllSubscriptionsRecord"},
        {"subscription without its launch option", EditAt("Subscription:11", [](FieldList& f) { RemoveField(f, 8); }),
         &typeid(TSubscription), "Missing field in CSubscriptionRecord"},
        {"SubscriptionId of 8 bytes", EditAt("Subscription:11", [](FieldList& f) { SetField(f, 1, U64(11)); }),
         &typeid(TSubscription), "Bad SubscriptionId field in CSubscriptionRecord"},
        {"subscription name only a NUL", EditAt("Subscription:11", [](FieldList& f) { SetField(f, 2, Text("")); }),
         &typeid(TSubscription), "Empty Name in CSubscriptionRecord"},
        {"duration of 4 bytes", EditAt("Subscription:11", [](FieldList& f) { SetField(f, 3, U32(1)); }),
         &typeid(TSubscription), "Bad eSubscriptionDuration field CSubscriptionRecord"},
        {"cost of 2 bytes", EditAt("Subscription:11", [](FieldList& f) { SetField(f, 4, U16(1)); }),
         &typeid(TSubscription), "Bad CostInCents field in CSubscriptionRecord"},
        {"auto-renewing of 4 bytes", EditAt("Subscription:11", [](FieldList& f) { SetField(f, 5, U32(1)); }),
         &typeid(TSubscription), "Bad bAutoRenewing field in CSubscriptionRecord"},
        {"run application of 1 byte", EditAt("Subscription:11", [](FieldList& f) { SetField(f, 7, "\x01"); }),
         &typeid(TSubscription), "Bad OnSubscribeRunAppId field in CSubscriptionRecord"},
        {"run launch option of 8 bytes", EditAt("Subscription:11", [](FieldList& f) { SetField(f, 8, U64(1)); }),
         &typeid(TSubscription), "Bad OnSubscribeRunLaunchOption field in CSubscriptionRecord"},
        {"subscription granting nothing", EditAt("SubscriptionAppIds:11", [](FieldList& f) { f.clear(); }),
         &typeid(CSubscriptionAppIdsRecord::CValidateFieldsException), "Empty CSubscriptionAppIdsRecord"},
        {"granted application carrying a byte",
         EditAt("SubscriptionAppIds:11", [](FieldList& f) { SetField(f, 1, "\x01"); }),
         &typeid(CSubscriptionAppIdsRecord::CValidateFieldsException), "Bad field in CSubscriptionAppIdsRecord"},
        {"index without items", EditAt("Index", [](FieldList& f) { f.clear(); }),
         &typeid(CIndexAppIdToSubscriptionIdsRecord::CValidateFieldsException),
         "Empty IndexAppIdToSubscriptionIdsRecord"},
        {"index item without subscriptions", EditAt("IndexItem:1", [](FieldList& f) { f.clear(); }),
         &typeid(CAppSubscriptionIdsRecord::CValidateFieldsException), "Empty AppSubscriptionIdsRecord"},
        {"index entry carrying a byte", EditAt("IndexItem:1", [](FieldList& f) { SetField(f, 11, "\x01"); }),
         &typeid(CAppSubscriptionIdsRecord::CValidateFieldsException), "Bad field in AppSubscriptionIdsRecord"},
    };
    // Building belongs to the tested step as run here, but the edits change plain field lists, so
    // the exceptions expected come from opening the image.
    ExpectRefusals(cases, [](const FEdit& fnEdit) {
        OpenCatalogue(BuildContentDescriptionRecord(SampleContentDescription(), fnEdit));
    });
}

// One application with one launch option and one icon, one subscription, and the index.
SContentDescription SmallCatalogue()
{
    // Cutting both lists to one element keeps application 0 and subscription 10. The
    // subscription's grants are then reduced to application 0, so that it names nothing the
    // catalogue no longer has and the index gets a single item.
    SContentDescription catalogue = SampleContentDescription();
    catalogue.vecApps.resize(1);
    catalogue.vecSubscriptions.resize(1);
    catalogue.vecSubscriptions[0].vecAppIds = {0};
    return catalogue;
}

// Compared byte by byte, so the tabs, one per level, and the blank before the closing bracket of a
// tag with an attribute count too. A key appears twice, as attribute and as field. The duration is
// printed like a time counted from the first day of year 1: 28 days after January 1 is 0001-01-29.
// OnFirstLaunch shows 0xFFFFFFFF as the unsigned 4294967295.
const char* const cszSmallCatalogueXml =
    "<?xml version=\"1.0\" ?>\n"
    "<ContentDescriptionRecord>\n"
    "\t<VersionNum>1</VersionNum>\n"
    "\t<AllAppsRecord>\n"
    "\t\t<AppRecord AppId=\"0\" >\n"
    "\t\t\t<AppId>0</AppId>\n"
    "\t\t\t<Name>Quill</Name>\n"
    "\t\t\t<CurVersionId>3</CurVersionId>\n"
    "\t\t\t<CurVersionLabel>1.0.3</CurVersionLabel>\n"
    "\t\t\t<InstallDirName>quill</InstallDirName>\n"
    "\t\t\t<MinCacheFileSizeMB>100</MinCacheFileSizeMB>\n"
    "\t\t\t<MaxCacheFileSizeMB>500</MaxCacheFileSizeMB>\n"
    "\t\t\t<AppLaunchOptionsRecord>\n"
    "\t\t\t\t<AppLaunchOptionRecord LaunchOptionIdx=\"0\" >\n"
    "\t\t\t\t\t<Description>Play</Description>\n"
    "\t\t\t\t\t<CommandLine>quill.exe</CommandLine>\n"
    "\t\t\t\t\t<AppIconIdx>0</AppIconIdx>\n"
    "\t\t\t\t\t<bNoDesktopShortcut>0</bNoDesktopShortcut>\n"
    "\t\t\t\t\t<bNoStartMenuShortcut>0</bNoStartMenuShortcut>\n"
    "\t\t\t\t\t<bLongRunningUnattended>0</bLongRunningUnattended>\n"
    "\t\t\t\t</AppLaunchOptionRecord>\n"
    "\t\t\t</AppLaunchOptionsRecord>\n"
    "\t\t\t<AppIconsRecord>\n"
    "\t\t\t\t<AppIconData IconIdx=\"0\" >0x00000100</AppIconData>\n"
    "\t\t\t</AppIconsRecord>\n"
    "\t\t\t<OnFirstLaunch>4294967295</OnFirstLaunch>\n"
    "\t\t\t<IsBandwidthGreedy>0</IsBandwidthGreedy>\n"
    "\t\t</AppRecord>\n"
    "\t</AllAppsRecord>\n"
    "\t<AllSubscriptionsRecord>\n"
    "\t\t<SubscriptionRecord SubscriptionId=\"10\" >\n"
    "\t\t\t<SubscriptionId>10</SubscriptionId>\n"
    "\t\t\t<Name>Basic</Name>\n"
    "\t\t\t<SubscriptionDuration>0001-01-29T00:00:00.000000Z</SubscriptionDuration>\n"
    "\t\t\t<CostInCents>999</CostInCents>\n"
    "\t\t\t<IsAutoRenewing>1</IsAutoRenewing>\n"
    "\t\t\t<SubscriptionAppIdsRecord>\n"
    "\t\t\t\t<AppId>0</AppId>\n"
    "\t\t\t</SubscriptionAppIdsRecord>\n"
    "\t\t\t<OnSubscribeRunAppId>0</OnSubscribeRunAppId>\n"
    "\t\t\t<OnSubscribeRunLaunchOptionIdx>0</OnSubscribeRunLaunchOptionIdx>\n"
    "\t\t</SubscriptionRecord>\n"
    "\t</AllSubscriptionsRecord>\n"
    "\t<LastChangedExistingAppOrSubscriptionTime>2004-05-01T00:00:00.000000Z</LastChangedExistingAppOrSubscriptionTime>\n"
    "\t<IndexAppIdToSubscriptionIdsRecord>\n"
    "\t\t<AppSubscriptionIdsRecord AppId=\"0\" >\n"
    "\t\t\t<SubscriptionId>10</SubscriptionId>\n"
    "\t\t</AppSubscriptionIdsRecord>\n"
    "\t</IndexAppIdToSubscriptionIdsRecord>\n"
    "</ContentDescriptionRecord>\n";

TEST(ContentDescriptionRecordTest, WritesItsXmlDocument)
{
    // The extra field 7 is accepted on opening and has no place in the expected text: the writer
    // leaves out an id it does not know.
    const std::string sImage = BuildContentDescriptionRecord(
        SmallCatalogue(), EditAt("ContentDescription", [](FieldList& f) { SetField(f, 7, U32(4)); }));
    CContentDescriptionRecord record(Data(sImage), Size(sImage));
    std::ostringstream os;
    record.WriteXMLDocument(os);
    EXPECT_EQ(cszSmallCatalogueXml, os.str());
}

TEST(ContentDescriptionRecordTest, ChildOpenOnAFieldIsCheckedInPlace)
{
    const std::string sImage = BuildContentDescriptionRecord(SmallCatalogue());
    CContentDescriptionRecord record(Data(sImage), Size(sImage));
    // Two children stay open on the record while it is written. The document has to be the same as
    // from a record on which none was opened.
    CAllAppsRecord apps(&record);
    CAppRecord quill(0, &apps);
    std::ostringstream os;
    record.WriteXMLDocument(os);
    EXPECT_EQ(cszSmallCatalogueXml, os.str());
}

TEST(ContentDescriptionRecordTest, IndexIsBuiltFromApplicationsAndSubscriptions)
{
    SContentDescription catalogue = SampleContentDescription();
    // Application 2 is a copy of application 1 under a new id. This gives the ids 0, 1, 2 without
    // a gap, which the index builder expects.
    catalogue.vecApps.push_back(catalogue.vecApps[1]);
    catalogue.vecApps[2].u32AppId = 2;
    catalogue.vecSubscriptions[0].vecAppIds = {0, 1};
    catalogue.vecSubscriptions[1].vecAppIds = {1, 2};
    // The expected image is built first, with the index the test builder makes. The same
    // description without its index is then the input, so the two differ in that field alone.
    const std::string sExpected = BuildContentDescriptionRecord(catalogue);
    catalogue.bWithIndex = false;
    const std::string sWithout = BuildContentDescriptionRecord(catalogue);

    CContentDescriptionRecord record(Data(sWithout), Size(sWithout));
    record.BuildIndexAppIdToSubscriptionIds();
    // Items 0: {10}, 1: {10, 11}, 2: {11}, added as the last field of an exactly sized image.
    EXPECT_EQ(sExpected, Serialized(record));
    // A second run replaces the index instead of adding another, so the bytes stay the same.
    record.BuildIndexAppIdToSubscriptionIds();
    EXPECT_EQ(sExpected, Serialized(record));
}

// The builder expects AppIds 0, 1, 2 ... in index order; when they are not, it reports and
// still indexes every application it found, reading nothing outside what it built.
TEST(ContentDescriptionRecordTest, IndexBuilderReportsBrokenExpectationsAndStaysInRange)
{
    SContentDescription catalogue = SampleContentDescription();
    catalogue.vecApps.push_back(catalogue.vecApps[1]);
    // The ids are now 0, 1 and 256. As names they are sorted by their bytes, low byte first, which
    // puts 256 between 0 and 1.
    catalogue.vecApps[2].u32AppId = 256;
    // 256 is an application out of sequence, 9 is none at all; the index has to take the first and
    // leave out the second.
    catalogue.vecSubscriptions[1].vecAppIds = {1, 256, 9};
    // The test builder also makes an index item for the granted 9. It is removed here, because the
    // code under test has no application to file it under.
    const std::string sExpected =
        BuildContentDescriptionRecord(catalogue, EditAt("Index", [](FieldList& f) { RemoveField(f, 9); }));
    catalogue.bWithIndex = false;
    const std::string sWithout = BuildContentDescriptionRecord(catalogue);

    CContentDescriptionRecord record(Data(sWithout), Size(sWithout));
    testsupport::CExpectAssertions expect;
    // After application 0 the list has one entry and 1 - 1 = 0 fits. For 256 it has two, and 1 is
    // not 256; for 1 it has three, and 2 is not 1. That makes two reports. The third comes from
    // the granted 9, while the granted 256 raises none although it is larger than the list.
    record.BuildIndexAppIdToSubscriptionIds();
    std::vector<std::string> vecExpressions;
    for (const testsupport::SAssertRecord& r : expect.Records())
        vecExpressions.push_back(r.sExpression);
    // Index order visits 0, 256, 1: both later keys break the promise; 9 is no application.
    EXPECT_THAT(vecExpressions, ::testing::ElementsAre("vecAppSubscriptionIdsRecords.size() - 1 == uAppId",
                                                       "vecAppSubscriptionIdsRecords.size() - 1 == uAppId",
                                                       "SubscriptionAppId < vecAppSubscriptionIdsRecords.size()"));
    EXPECT_EQ(sExpected, Serialized(record));
}

TEST(ContentDescriptionRecordTest, IndexBuilderReportsAnApplicationInNoSubscription)
{
    SContentDescription catalogue = SampleContentDescription();
    // Both subscriptions now grant application 1 alone or nothing of application 0, which leaves 0
    // with an empty index item.
    catalogue.vecSubscriptions[0].vecAppIds = {1};
    catalogue.bWithIndex = false;
    const std::string sWithout = BuildContentDescriptionRecord(catalogue);
    CContentDescriptionRecord record(Data(sWithout), Size(sWithout));
    {
        // Lives only in this block, so an assertion reported by the serialising below would not be
        // swallowed.
        testsupport::CExpectAssertions expect;
        record.BuildIndexAppIdToSubscriptionIds();
        // ASSERT, because the next line reads the first report.
        ASSERT_EQ(1u, expect.Count());
        EXPECT_EQ("vecAppSubscriptionIdsRecords[ AppId ]->GetNumFields() > 0", expect.Records()[0].sExpression);
    }
    // The record that results is refused rather than serialised.
    uint32_t uSize = 0;
    // Building the index reports the empty item but keeps it. Serialising checks the record again,
    // and there the item is an error.
    EXPECT_EQ("Empty AppSubscriptionIdsRecord", FailureOf([&] { record.GetSerializedVersion(&uSize); }).sMessage);
}

TEST(ContentDescriptionRecordMutationTest, DamagedImagesOnlyRaiseRecordAndBlobExceptions)
{
    const std::string sValid = BuildContentDescriptionRecord(SampleContentDescription());
    // The function runs on damaged copies of a valid image. It goes on past the constructor, since
    // an image that is accepted must also be readable throughout: children, getters, XML and
    // serialising.
    const size_t uRefused = MutateAndOpen(sValid, 20261215, 2500, [](const std::string& sImage) {
        CContentDescriptionRecord record(Data(sImage), Size(sImage));
        uint32_t uSize = 0;
        // The field may be missing in an accepted record. Opening the child regardless would throw
        // and end the walk before the XML and the serialising were tried.
        if (record.GetFieldData(CContentDescriptionRecord::eAllAppsRecord, &uSize))
        {
            CAllAppsRecord apps(&record);
            for (TIter it = apps.begin(); !(it == apps.end()); ++it)
            {
                CAppRecord app(it, nullptr, 0);
                app.GetName();
                // Tested for the same reason as the list of applications; uSize is only a place
                // for the call to write to.
                if (app.GetFieldData(CAppRecord::eAppLaunchOptionsRecord, &uSize))
                {
                    CAppLaunchOptionsRecord options(&app);
                    for (TIter itOption = options.begin(); !(itOption == options.end()); ++itOption)
                    {
                        CAppLaunchOptionRecord option(itOption, nullptr, 0);
                        // Making the value reads the option's fields through the record, which is
                        // the use that a damaged but accepted option has to survive.
                        TAppLaunchOption value(option);
                    }
                }
            }
        }
        std::ostringstream os;
        record.WriteXMLDocument(os);
        record.GetSerializedVersion(&uSize);
    });
    // More than 2500 / 4 = 625 images have to be refused. If the damage hardly ever reached
    // anything that is checked, the test would pass without showing much, and this limit catches
    // that.
    EXPECT_GT(uRefused, 2500u / 4);
}

} // namespace
