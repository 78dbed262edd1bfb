/*
 * Checks that user and content tickets serialise to fixed images, read back with their values and
 * refuse malformed fields. The helpers build a ticket from sample values or open one from image
 * bytes. Most refusals start from a valid sample image, change it through an edit and compare the
 * exception type and message raised on opening. Other tests work on a ticket object directly, to
 * show when its fields are checked and what its getters return once a field is damaged. The last
 * test opens damaged copies of both fixture images. The tests share no mutable state, so their
 * order does not matter.
 */
#include "MorvaneProto/Common/Inc/ClientAuthenticationTickets.h"

#include "Common/Misc/BlobImageMemory.h"
#include "MorvaneProto/Common/Src/RecordFixtures.h"
#include "MorvaneProto/Common/Src/RecordTestSupport.h"
#include "Support/RecordBuilders.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using namespace recordbuilders;
using namespace recordtest;
using common::CMultiFieldBlob;
using Zarn::CClientAuthenticationTicket;
using Zarn::CClientContentTicket;

// A row holds a label, the edit made to the valid sample, the exception type expected and its
// message.
typedef SMalformedCase<FEdit> TCase;
// Both ticket classes raise this one type for a bad field, so only the message tells which class's
// check refused the image.
typedef CClientAuthenticationTicket::CValidateFieldsException TTicket;

// Copies by the reported size, not up to a NUL, because images hold zero bytes. A ticket with a
// bad field throws from here, since serialising checks the fields.
std::string Serialized(CMultiFieldBlob& blob)
{
    uint32_t uSize = 0;
    const uint8_t* p = blob.GetSerializedVersion(&uSize);
    return std::string(reinterpret_cast<const char*>(p), uSize);
}

// The caller owns the result. The server part's length is narrowed to 16 bits here, so a part of
// 65536 bytes would be passed as length 0; cases about oversized parts therefore edit an image
// instead.
CClientAuthenticationTicket* NewUserTicket(const STicket& t)
{
    return new CClientAuthenticationTicket(t.u16Version, t.sAccountName, t.sUserName, t.u32ClientExternalIPAddr,
                                           t.u32ClientLocalIPAddr, Data(t.sSessionKey),
                                           BSL::CTime(static_cast<int64_t>(t.u64CreationTime)),
                                           BSL::CTime(static_cast<int64_t>(t.u64ValidUntilTime)),
                                           static_cast<uint16_t>(t.sServerReadablePart.size()),
                                           Data(t.sServerReadablePart), 9);
}

// Opening is the whole check: the ticket is dropped on return, and a refusal reaches the caller as
// the constructor's exception.
void OpenUserTicket(const std::string& sImage)
{
    CClientAuthenticationTicket ticket(CMultiFieldBlob::eCopyImmediately, Data(sImage), Size(sImage), 9);
}

void OpenContentTicket(const std::string& sImage)
{
    CClientContentTicket ticket(CMultiFieldBlob::eCopyImmediately, Data(sImage), Size(sImage), 12);
}

TEST(ClientAuthenticationTicketTest, TicketsFromValuesSerialiseToTheHandWrittenImages)
{
    // The image builder is compared with the fixtures first, because the refusal tests take their
    // valid starting image from it. If it drifted, their rows could fail for a reason other than
    // the edit.
    EXPECT_EQ(FromHex(recordfixtures::cszUserTicket), BuildTicket(SampleUserTicket()));
    EXPECT_EQ(FromHex(recordfixtures::cszContentTicket), BuildTicket(SampleContentTicket()));

    std::unique_ptr<CClientAuthenticationTicket> pUser(NewUserTicket(SampleUserTicket()));
    EXPECT_EQ(FromHex(recordfixtures::cszUserTicket), Serialized(*pUser));

    const STicket t = SampleContentTicket();
    CClientContentTicket content(t.u16Version, t.sAccountName, t.sUserName, t.u32ClientExternalIPAddr,
                                 t.u32ClientLocalIPAddr, Data(t.sSessionKey),
                                 BSL::CTime(static_cast<int64_t>(t.u64CreationTime)),
                                 BSL::CTime(static_cast<int64_t>(t.u64ValidUntilTime)),
                                 static_cast<uint16_t>(t.sServerReadablePart.size()), Data(t.sServerReadablePart),
                                 t.u32AppId, t.u32ContentServerIPAddr, t.u16ContentServerPort);
    EXPECT_EQ(FromHex(recordfixtures::cszContentTicket), Serialized(content));
}

TEST(ClientAuthenticationTicketTest, ImagesReadBackWithTheirValues)
{
    const std::string sImage = FromHex(recordfixtures::cszContentTicket);
    // The ticket cache hands over the block it has read.
    uint8_t* pBlock = static_cast<uint8_t*>(common::AllocateBlobImage(sImage.size()));
    // Ends the test here on a failed allocation, before the copy would write through null.
    ASSERT_NE(nullptr, pBlock);
    std::memcpy(pBlock, sImage.data(), sImage.size());
    // The ticket owns the block from here on, so the test must not free it.
    CClientContentTicket ticket(CMultiFieldBlob::eTakeOwnershipOfMallocedSerializedBlob, pBlock, Size(sImage), 12);
    EXPECT_EQ("acme", ticket.GetUniqueAccountName());
    EXPECT_EQ("alice", ticket.GetAccountUserName());
    EXPECT_EQ(0x1401A8C0u, ticket.GetClientExternalIPAddr());
    EXPECT_EQ(0x0500000Au, ticket.GetClientLocalIPAddr());
    // The key starts with a zero byte, so the explicit length of 16 is needed; without it the
    // expected string would be empty.
    EXPECT_EQ(std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16),
              std::string(reinterpret_cast<const char*>(ticket.GetClientToServerAESSessionKey()), 16));
    EXPECT_EQ(static_cast<int64_t>(TimeOf(2004, 3, 23, 10, 30, 0)), ticket.GetTicketValidUntilTime().GetMicroseconds());
    uint16_t u16Size = 0;
    const uint8_t* pPart = ticket.GetServerReadablePart(&u16Size);
    EXPECT_EQ("opaque-part", std::string(reinterpret_cast<const char*>(pPart), u16Size));
    EXPECT_EQ(0x0302010Au, ticket.GetContentServerIPAddr());
    EXPECT_EQ(27030u, ticket.GetContentServerListeningOnPort());
}

TEST(ClientAuthenticationTicketTest, ContentTicketPassesAsUserTicketButNotTheOtherWayRound)
{
    // A null type means nothing was thrown. The content image carries fields 9 to 11 on top of the
    // user fields, and a user ticket accepts the extra ones.
    EXPECT_EQ(nullptr, FailureOf([] { OpenUserTicket(FromHex(recordfixtures::cszContentTicket)); }).pType);
    const SFailure failure = FailureOf([] { OpenContentTicket(FromHex(recordfixtures::cszUserTicket)); });
    EXPECT_EQ("Missing field in CClientContentTicket", failure.sMessage);
    // The null test comes first so that a ticket opened without an exception fails the expectation
    // instead of dereferencing null.
    EXPECT_TRUE(failure.pType && *failure.pType == typeid(TTicket));
}

TEST(ClientAuthenticationTicketTest, AcceptsAnyVersionAndUnknownFieldsInAUserTicket)
{
    STicket version7 = SampleUserTicket();
    version7.u16Version = 7;
    EXPECT_EQ(nullptr, FailureOf([&] { OpenUserTicket(BuildTicket(version7)); }).pType);
    // Field 12 is unknown to both classes, but only the content ticket refuses it, as its own
    // table of cases shows.
    const std::string sExtra =
        BuildTicket(SampleUserTicket(), EditAt("Ticket", [](FieldList& f) { SetField(f, 12, "anything"); }));
    EXPECT_EQ(nullptr, FailureOf([&] { OpenUserTicket(sExtra); }).pType);
}

TEST(ClientAuthenticationTicketTest, UserTicketRefusesMalformedFields)
{
    // Each row changes one field, so the message can come only from that change. A name holding
    // just its NUL is a proper string and fails the ticket's own check for emptiness, while one
    // without a NUL already fails in the blob's string reader, with the blob's exception type. The
    // length 65536 is the first that 16 bits cannot hold.
    const std::vector<TCase> cases = {
        {"version of 4 bytes", EditAt("Ticket", [](FieldList& f) { SetField(f, 0, U32(0)); }), &typeid(TTicket),
         "Bad eVersionNum field CClientAuthenticationTicket"},
        {"account name only a NUL", EditAt("Ticket", [](FieldList& f) { SetField(f, 1, Text("")); }),
         &typeid(TTicket), "Bad eUniqueAccountName field CClientAuthenticationTicket"},
        {"account name without NUL", EditAt("Ticket", [](FieldList& f) { SetField(f, 1, "acm"); }),
         &typeid(CMultiFieldBlob::CStringFieldNotTerminatedException),
         "GetFieldDataAsCString() zero-length or not null-terminated"},
        {"user name only a NUL", EditAt("Ticket", [](FieldList& f) { SetField(f, 2, Text("")); }), &typeid(TTicket),
         "Bad eAccountUserName field CClientAuthenticationTicket"},
        {"external address of 2 bytes", EditAt("Ticket", [](FieldList& f) { SetField(f, 3, U16(1)); }),
         &typeid(TTicket), "Bad eClientExternalIPAddr field in CClientAuthenticationTicket"},
        {"local address of 8 bytes", EditAt("Ticket", [](FieldList& f) { SetField(f, 4, U64(1)); }),
         &typeid(TTicket), "Bad eClientLocalIPAddr field in CClientAuthenticationTicket"},
        {"session key of 15 bytes", EditAt("Ticket", [](FieldList& f) { SetField(f, 5, std::string(15, 'k')); }),
         &typeid(TTicket), "Bad eClientToServerAESSessionKey field in CClientAuthenticationTicket"},
        {"creation time of 4 bytes", EditAt("Ticket", [](FieldList& f) { SetField(f, 6, U32(1)); }),
         &typeid(TTicket), "Bad eTicketCreationTime field CClientAuthenticationTicket"},
        {"expiry of 9 bytes", EditAt("Ticket", [](FieldList& f) { SetField(f, 7, std::string(9, '\0')); }),
         &typeid(TTicket), "Bad TicketValidUntilTime field in CClientAuthenticationTicket"},
        {"server part of no bytes", EditAt("Ticket", [](FieldList& f) { SetField(f, 8, ""); }), &typeid(TTicket),
         "Bad ServerReadablePart field in CClientAuthenticationTicket"},
        // It goes back to the server behind a 16-bit length.
        {"server part longer than 65535 bytes",
         EditAt("Ticket", [](FieldList& f) { SetField(f, 8, std::string(65536, 'p')); }), &typeid(TTicket),
         "Bad ServerReadablePart field in CClientAuthenticationTicket"},
        {"no expiry", EditAt("Ticket", [](FieldList& f) { RemoveField(f, 7); }), &typeid(TTicket),
         "Missing field in CClientAuthenticationTicket"},
        {"field name of 5 bytes", EditAt("Ticket", [](FieldList& f) { AddNamedField(f, "abcde", ""); }),
         &typeid(CMultiFieldBlob::CFieldNameNotNumeriCBlobException), "GetNumericFieldName(): not numeric"},
    };
    // The sample is built anew for each edit, so changes do not pile up from row to row.
    ExpectRefusals(cases, [](const FEdit& fnEdit) { OpenUserTicket(BuildTicket(SampleUserTicket(), fnEdit)); });
}

TEST(ClientAuthenticationTicketTest, ContentTicketRefusesMalformedAndForeignFields)
{
    // The first row shows that a content ticket also applies the user ticket's checks, with that
    // class's name in the message. In the port row the value 27030 would fit in two bytes; it is
    // the field's width of four that is refused.
    const std::vector<TCase> cases = {
        {"fault in the user-ticket part", EditAt("Ticket", [](FieldList& f) { SetField(f, 2, Text("")); }),
         &typeid(TTicket), "Bad eAccountUserName field CClientAuthenticationTicket"},
        {"AppId of 2 bytes", EditAt("Ticket", [](FieldList& f) { SetField(f, 9, U16(1)); }), &typeid(TTicket),
         "Bad AppId field CClientContentTicket"},
        {"server address of 3 bytes", EditAt("Ticket", [](FieldList& f) { SetField(f, 10, "abc"); }),
         &typeid(TTicket), "Bad ContentServerIPAddr field CClientContentTicket"},
        {"port of 4 bytes", EditAt("Ticket", [](FieldList& f) { SetField(f, 11, U32(27030)); }), &typeid(TTicket),
         "Bad ContentServerListeningOnPort field in CClientContentTicket"},
        {"extra field 12", EditAt("Ticket", [](FieldList& f) { SetField(f, 12, ""); }), &typeid(TTicket),
         "Unknown field in CClientContentTicket"},
        // 256 (00 01 00 00) sorts before 9 (09 00 00 00).
        {"extra field 256 is met before a bad field 9",
         EditAt("Ticket",
                [](FieldList& f) {
                    // Both faults sit in one image so that the message reveals which field was met
                    // first: starting with field 9 would give "Bad AppId field
                    // CClientContentTicket" instead.
                    SetField(f, 256, "");
                    SetField(f, 9, "");
                }),
         &typeid(TTicket), "Unknown field in CClientContentTicket"},
        {"no port", EditAt("Ticket", [](FieldList& f) { RemoveField(f, 11); }), &typeid(TTicket),
         "Missing field in CClientContentTicket"},
    };
    ExpectRefusals(cases, [](const FEdit& fnEdit) { OpenContentTicket(BuildTicket(SampleContentTicket(), fnEdit)); });
}

TEST(ClientAuthenticationTicketTest, TicketFromValuesIsCheckedBeforeItIsSerialised)
{
    STicket t = SampleUserTicket();
    // The constructor accepts the empty name; the refusal comes only when the ticket is
    // serialised.
    t.sUserName.clear();
    std::unique_ptr<CClientAuthenticationTicket> pTicket(NewUserTicket(t));
    uint32_t uSize = 0;
    EXPECT_EQ("Bad eAccountUserName field CClientAuthenticationTicket",
              FailureOf([&] { pTicket->GetSerializedVersion(&uSize); }).sMessage);

    testsupport::CExpectAssertions expect;
    // The user name is still empty here, yet null comes back and nothing is thrown, so a null size
    // pointer is turned away before the fields are checked.
    EXPECT_EQ(nullptr, pTicket->GetSerializedVersion(nullptr));
}

// A getter relies on the check made when the ticket was built; when a field is not what it
// should be, it reports and hands out nothing shorter than its callers read.
TEST(ClientAuthenticationTicketTest, GettersOfAMissingFieldReportAndStayInRange)
{
    std::unique_ptr<CClientAuthenticationTicket> pTicket(NewUserTicket(SampleUserTicket()));
    // Fields are named by the four bytes of their number, passed by address, so each enumerator
    // needs a variable.
    const uint32_t uKeyId = CClientAuthenticationTicket::eClientToServerAESSessionKey;
    const uint32_t uPartId = CClientAuthenticationTicket::eServerReadablePart;
    const uint32_t uLocalId = CClientAuthenticationTicket::eClientLocalIPAddr;
    // The fields are damaged after construction, since opening an image with such fields would be
    // refused before any getter could run.
    pTicket->AddOrUpdateField(4, reinterpret_cast<const uint8_t*>(&uKeyId), 3, Data("abc"));
    pTicket->DeleteField(4, reinterpret_cast<const uint8_t*>(&uPartId));
    pTicket->DeleteField(4, reinterpret_cast<const uint8_t*>(&uLocalId));
    const uint32_t uExternalId = CClientAuthenticationTicket::eClientExternalIPAddr;
    // With bytes of 0xff, a partial copy would show up as a nonzero address.
    pTicket->AddOrUpdateField(4, reinterpret_cast<const uint8_t*>(&uExternalId), 3, Data("\xff\xff\xff"));
    // Declared after the damage is done, so that the count below covers the getter calls alone.
    testsupport::CExpectAssertions expect;
    const uint8_t* pKey = pTicket->GetClientToServerAESSessionKey();
    // The getter must still give 16 readable bytes, as callers read that many whatever the field's
    // real size; the three bytes "abc" must not show through.
    EXPECT_EQ(std::string(16, '\0'), std::string(reinterpret_cast<const char*>(pKey), 16));
    // Starts at 7 so that the zero expected below proves the getter wrote the size itself.
    uint16_t u16Size = 7;
    EXPECT_EQ(nullptr, pTicket->GetServerReadablePart(&u16Size));
    EXPECT_EQ(0u, u16Size);
    EXPECT_EQ(0u, pTicket->GetClientLocalIPAddr());
    // A field of another size is not copied, not even its first bytes.
    EXPECT_EQ(0u, pTicket->GetClientExternalIPAddr());
    // One report from each of the four getters called: key, server part, local address and
    // external address.
    EXPECT_EQ(4u, expect.Count());
}

TEST(ClientAuthenticationTicketMutationTest, DamagedImagesOnlyRaiseTicketAndBlobExceptions)
{
    size_t uRefused = 0;
    uRefused += MutateAndOpen(FromHex(recordfixtures::cszUserTicket), 1214, 1500, [](const std::string& sImage) {
        CClientAuthenticationTicket ticket(CMultiFieldBlob::eCopyOnWrite, Data(sImage), Size(sImage), 9);
        // The results are dropped; the calls are there to read the fields of a damaged image that
        // the constructor let through.
        ticket.GetAccountUserName();
        ticket.GetClientToServerAESSessionKey();
        ticket.GetTicketValidUntilTime();
        uint16_t u16Size = 0;
        ticket.GetServerReadablePart(&u16Size);
        // A ticket that got this far is serialised, and its output is opened as a new ticket, so
        // the written form is exercised as well as the read one.
        const std::string sAgain = Serialized(ticket);
        CClientAuthenticationTicket again(CMultiFieldBlob::eCopyImmediately, Data(sAgain), Size(sAgain), 9);
    });
    uRefused += MutateAndOpen(FromHex(recordfixtures::cszContentTicket), 1215, 1500, [](const std::string& sImage) {
        CClientContentTicket ticket(CMultiFieldBlob::eCopyOnWrite, Data(sImage), Size(sImage), 12);
        ticket.GetContentServerIPAddr();
        ticket.GetContentServerListeningOnPort();
        Serialized(ticket);
    });
    // The two runs of 1500 make 3000, so more than 750 images must be refused. Without this floor
    // the test would also pass if the damage hardly ever reached a check.
    EXPECT_GT(uRefused, 3000u / 4);
}

} // namespace
