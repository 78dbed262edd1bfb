// Damaged content-ticket messages and stored ticket lists, each parsed where a read outside it
// faults: only the refusals of the parsers, never a crash or an assertion.
#include "MorvaneProto/Client/Src/TicketCache.h"

#include "Common/Network/WSABUFWrapper.h"
#include "MorvaneProto/Client/Src/AuthenticationCrypto.h"
#include "MorvaneProto/Client/Src/PreauthenticationFailedException.h"
#include "MorvaneProto/Client/Src/TicketGrantingServerCommands.h"
#include "Support/MutationHarness.h"
#include "Support/RecordBuilders.h"
#include "Vectors/ContentTicketsVectors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

namespace cv = content_tickets_vectors;

const uint32_t cuBudget = testsupport::cuDefaultMutationBudget;

BSL::CTime VectorNow()
{
    return BSL::CTime(cv::ci64Now);
}

// The messages of the vector's reply, each without its size.
std::vector<std::string> VectorMessages()
{
    const std::string sReply = cv::Reply();
    std::vector<std::string> vecMessages;
    size_t uAt = 2;
    while (uAt + 2 <= sReply.size())
    {
        const size_t uSize = (static_cast<uint8_t>(sReply[uAt]) << 8) | static_cast<uint8_t>(sReply[uAt + 1]);
        vecMessages.push_back(sReply.substr(uAt + 2, uSize));
        uAt += 2 + uSize;
    }
    return vecMessages;
}

// The harness parses in place; the message buffer receives into its own block, which is where
// the parser's reads are bounded, so the mutant is copied in as a socket would deliver it.
TEST(ContentTicketsMutationTest, DamagedContentTicketMessagesAreRefusedCleanly)
{
    Zarn::SetAuthenticationNowForTesting(&VectorNow);
    Zarn::SetClientClockFunctionForTesting([](const SYSTEMTIME*) -> BOOL { return FALSE; });
    const std::string sKey = cv::SessionKey();
    const std::string sServerPart = cv::ServerPart();
    Zarn::CClientAuthenticationTicket userTicket(0, cv::Account(), cv::User(), cv::cu32External, cv::cu32Local,
                                                 reinterpret_cast<const uint8_t*>(sKey.data()), VectorNow(),
                                                 BSL::CTime(cv::ci64Now + 3600000000LL),
                                                 static_cast<uint16_t>(sServerPart.size()),
                                                 reinterpret_cast<const uint8_t*>(sServerPart.data()), 9);
    const std::vector<std::string> vecMessages = VectorMessages();
    ASSERT_EQ(static_cast<size_t>(cv::cnTickets), vecMessages.size());
    // Both undamaged messages read.
    for (const std::string& sMessage : vecMessages)
    {
        CWSABUFWrapper wrapper(2048, 1);
        wrapper.PrepareToReceive(static_cast<uint32_t>(sMessage.size()));
        memcpy(wrapper.GetWSABUFsToReceive()[0].buf, sMessage.data(), sMessage.size());
        ASSERT_TRUE(wrapper.ReceiveCompleted(static_cast<uint32_t>(sMessage.size())));
        EXPECT_TRUE(ExtractContentTicketMsg(wrapper, static_cast<uint16_t>(sMessage.size()), userTicket, 1).get() !=
                    nullptr);
    }

    testsupport::CMutationRun run("content-ticket message", cuBudget);
    run.Run<std::runtime_error>(
        [&](testsupport::CMutant& mutant) {
            const std::string& sMessage = vecMessages[mutant.Random().Below(static_cast<uint32_t>(vecMessages.size()))];
            mutant.Bytes().assign(sMessage.begin(), sMessage.end());
            testsupport::MutateBytes(mutant, mutant.Bytes());
        },
        [&](const uint8_t* p, uint32_t u) {
            // A size carried by a u16 on the wire: 1 to 65535.
            if (u == 0 || u > 0xFFFF)
                throw std::runtime_error("message size outside the u16");
            CWSABUFWrapper wrapper(2048, 1);
            wrapper.PrepareToReceive(u);
            memcpy(wrapper.GetWSABUFsToReceive()[0].buf, p, u);
            wrapper.ReceiveCompleted(u);
            TContentTicketPtr rcpTicket = ExtractContentTicketMsg(wrapper, static_cast<uint16_t>(u), userTicket, 1);
            rcpTicket->ValidateFields();
        });
    Zarn::SetAuthenticationNowForTesting(nullptr);
    Zarn::SetClientClockFunctionForTesting(nullptr);
}

std::string Frame(const std::string& sImage)
{
    return std::string(1, static_cast<char>(sImage.size() >> 8)) + static_cast<char>(sImage.size() & 0xFF) + sImage;
}

TEST(ContentTicketsMutationTest, DamagedStoredTicketListsAreRefusedCleanly)
{
    // Three tickets laid out by the record builders, not by the ticket class.
    recordbuilders::STicket ticket = recordbuilders::SampleContentTicket();
    std::string sList;
    for (uint16_t u16Port : {27030, 27031, 27032})
    {
        ticket.u16ContentServerPort = u16Port;
        ticket.sServerReadablePart.resize(100 + u16Port % 3 * 50, 'r');
        sList += Frame(recordbuilders::BuildTicket(ticket));
    }
    TContentTicketList vecTickets;
    Zarn::CTicketCache::ParseContentTicketList(reinterpret_cast<const uint8_t*>(sList.data()),
                                               static_cast<uint32_t>(sList.size()), vecTickets);
    ASSERT_EQ(3u, vecTickets.size());
    EXPECT_EQ(27032, vecTickets[2]->GetContentServerListeningOnPort());

    testsupport::CMutationRun run("stored content-ticket list", cuBudget);
    run.Run<Zarn::CTicketCache::CDamagedTicketListException>(
        [&](testsupport::CMutant& mutant) {
            mutant.Bytes().assign(sList.begin(), sList.end());
            // Damage to the frames' lengths half of the time, anywhere otherwise.
            if (mutant.Random().OneIn(2))
                testsupport::MutateBytes(mutant, mutant.Bytes(), 0, 2, "first length");
            else
                testsupport::MutateBytes(mutant, mutant.Bytes());
        },
        [&](const uint8_t* p, uint32_t u) {
            TContentTicketList vecParsed;
            Zarn::CTicketCache::ParseContentTicketList(p, u, vecParsed);
            for (TContentTicketPtr& rcpTicket : vecParsed)
                rcpTicket->ValidateFields();
        });
}

} // namespace
