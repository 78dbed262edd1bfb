/*
 * Builds the demo's icon and catalogue in memory and joins the authentication peer and the content
 * server into one service. ServeDemo loads the content folder, hands the result to the content
 * server, enters the account and the server's address in the account store, publishes the
 * catalogue and installs the ticket lookup last. The account store, reached through WithAccounts,
 * is what both sides share: issued tickets recorded there are what the lookup searches. The
 * content server must be listening beforehand, because its port is read once and copied into the
 * store.
 */
#include "Peer/DemoService.h"

#include "Peer/ContentServerPeer.h"
#include "Peer/Peer.h"
#include "Peer/PeerAccounts.h"
#include "Support/ContentBuilder.h"
#include "Support/RecordBuilders.h"

#include <cryptopp/sha.h>


#include <stdexcept>

namespace tavonpeer {

const char* const cszDemoUser = "demo@example.net";
const char* const cszDemoPassphrase = "quillet-demo";
const char* const cszDemoAppName = "Quillet Demo";
const char* const cszDemoSubscriptionName = "Quillet Pass";
const char* const cszDemoProgram = "quillet.exe";

namespace {

// A 32 x 32 icon of 32-bit colour: a teal tile with a light diagonal stroke, so that the
// pages' lists show something of the application's own.
std::string DemoIconBytes()
{
    using recordbuilders::U16;
    using recordbuilders::U32;
    const uint32_t uSide = 32;
    const uint32_t uPixels = uSide * uSide * 4;
    const uint32_t uMask = uSide * 4; // rows of 4 bytes
    // With a side of 32 the pixels take 4096 bytes and the mask 128 (32 bits a row, already a
    // multiple of 4 bytes), so the image is 40 + 4096 + 128 = 4264 bytes.
    const uint32_t uImage = 40 + uPixels + uMask;
    std::string s;
    s += U16(0) + U16(1) + U16(1);
    // The explicit length keeps the two zero bytes; without it the string would end after the
    // second \x20.
    s += std::string("\x20\x20\x00\x00", 4) + U16(1) + U16(32);
    s += U32(uImage) + U32(6 + 16);
    // The image's height counts the mask too.
    s += U32(40) + U32(uSide) + U32(2 * uSide) + U16(1) + U16(32) + U32(0) + U32(uPixels) + U32(0) + U32(0) +
         U32(0) + U32(0);
    // Rows of such an image are stored bottom-up, so y = 0 is the lowest row and the stroke rises
    // from left to right.
    for (uint32_t y = 0; y < uSide; ++y)
    {
        for (uint32_t x = 0; x < uSide; ++x)
        {
            const bool bEdge = x == 0 || y == 0 || x == uSide - 1 || y == uSide - 1;
            // Both comparisons add instead of subtracting, since y - 2 would wrap for the unsigned
            // y below 2. Row 10 gets the stroke at x = 8 to 12.
            const bool bStroke = x + 2 >= y && x <= y + 2 && x > 4 && x < uSide - 5;
            const char chBlue = bStroke ? '\xF0' : bEdge ? '\x40' : '\x90';
            const char chGreen = bStroke ? '\xF8' : bEdge ? '\x50' : '\x90';
            const char chRed = bStroke ? '\xE8' : bEdge ? '\x10' : '\x20';
            s += std::string{chBlue, chGreen, chRed, '\xFF'};
        }
    }
    // A mask of zeros masks no pixel out.
    s += std::string(uMask, '\0');
    return s;
}

} // namespace

// Version 2 yields the label "2.0"; the rest of the catalogue does not depend on the argument.
std::string DemoCatalogue(uint32_t u32VersionId)
{
    recordbuilders::SApp app;
    app.u32AppId = cu32DemoAppId;
    app.sName = cszDemoAppName;
    app.u32VersionId = u32VersionId;
    app.sVersionLabel = std::to_string(u32VersionId) + ".0";
    app.sInstallDirName = "quillet";
    app.u32MinCacheFileSizeMB = 8;
    app.u32MaxCacheFileSizeMB = 32;
    recordbuilders::SLaunchOption play;
    play.u32Idx = 0;
    // "My Games" captions an application with its first option's description.
    play.sDescription = cszDemoAppName;
    play.sCommandLine = cszDemoProgram;
    play.u32IconIdx = 0;
    app.vecLaunchOptions = {play};
    app.vecIcons = {{0, DemoIconBytes()}};
    app.u32OnFirstLaunch = 0xFFFFFFFFu;

    recordbuilders::SSubscription pass;
    pass.u32SubscriptionId = cu32DemoSubscriptionId;
    pass.sName = cszDemoSubscriptionName;
    pass.u64Duration = recordbuilders::cu64FourWeeks;
    pass.u32CostInCents = 0;
    pass.vecAppIds = {cu32DemoAppId};
    pass.u32OnSubscribeRunAppId = 0xFFFFFFFFu;
    pass.u32OnSubscribeRunLaunchOptionIdx = 0xFFFFFFFFu;

    recordbuilders::SContentDescription catalogue;
    catalogue.vecApps = {app};
    catalogue.vecSubscriptions = {pass};
    catalogue.u64LastChangedTime = recordbuilders::TimeOf(2026, 12, 1);
    return recordbuilders::BuildContentDescriptionRecord(catalogue);
}

// Both refusals come before either server is changed, so a bad folder leaves them as they were.
void ServeDemo(CPeer& peer, CContentServerPeer& contentServer, const std::string& sContentFolder)
{
    testcontent::CContentBuilder content(cu32DemoAppId, cu32DemoAppVersion);
    if (!content.AddFolderTree(sContentFolder))
        throw std::runtime_error("cannot read the demo content folder " + sContentFolder);
    // The program is what a launch copies out of the cache before starting it.
    if (!content.SetFileFlags(cszDemoProgram, testcontent::CContentBuilder::cuRequiredForLaunch))
        throw std::runtime_error(std::string("the demo content folder holds no ") + cszDemoProgram);
    // One constant feeds the builder and the server, so the manifest and the fingerprint announced
    // with it cannot differ.
    const uint32_t u32Fingerprint = 0x51u;
    content.SetFingerPrint(u32Fingerprint);
    contentServer.SetManifest(content.BuildManifest(), u32Fingerprint);
    contentServer.SetChecksumTable(content.BuildChecksumTable());
    contentServer.SetFiles(content.GetFileContents());

    AddAccountCommands(peer.Commands());
    const uint16_t u16ContentPort = contentServer.GetPort();
    WithAccounts(peer, [&](SAccountStore& store) {
        // A kept demo account keeps its subscriptions; one deleted through the client comes back.
        if (store.mapAccounts.count(cszDemoUser) == 0)
            store.AddAccount(cszDemoUser, cszDemoPassphrase);
        SContentServerAddr server;
        server.u32Addr = CContentServerPeer::LoopbackAddr();
        server.u16Port = u16ContentPort;
        // Assigning replaces the whole list, so an address from an earlier run with another port
        // does not stay beside this one.
        store.ticketGranting.vecServers = {server};
    });
    ServeDemoCatalogue(peer, cu32DemoAppVersion);

    // The lookup keeps this pointer after ServeDemo returns, so the peer must outlive the content
    // server's use of it.
    CPeer* pPeer = &peer;
    contentServer.SetTicketLookup([pPeer](const std::string& sServerPart, SIssuedTicket& ticket) {
        bool bFound = false;
        WithAccounts(*pPeer, [&](SAccountStore& store) {
            for (const SIssuedContentTicket& issued : store.vecIssuedContentTickets)
            {
                // A key of another length is passed over, as the content server's ticket holds a
                // 16-byte key. Comparing whole strings also covers zero bytes inside the server
                // part.
                if (issued.vecSessionKey.size() != 16 ||
                    std::string(issued.vecServerPart.begin(), issued.vecServerPart.end()) != sServerPart)
                    continue;
                ticket.sServerReadablePart = sServerPart;
                ticket.sSessionKey.assign(issued.vecSessionKey.begin(), issued.vecSessionKey.end());
                ticket.sAccountName = issued.sAccountName;
                ticket.sUserName = issued.sUserName;
                ticket.u32ClientExternalIPAddr = issued.u32ClientExternalIPAddr;
                ticket.u32ClientLocalIPAddr = issued.u32ClientLocalIPAddr;
                bFound = true;
                break;
            }
        });
        return bFound;
    });
}

void ServeDemoCatalogue(CPeer& peer, uint32_t u32VersionId)
{
    const std::string sCatalogue = DemoCatalogue(u32VersionId);
    Bytes vecDigest(CryptoPP::SHA1::DIGESTSIZE);
    CryptoPP::SHA1().CalculateDigest(vecDigest.data(), reinterpret_cast<const uint8_t*>(sCatalogue.data()),
                                     sCatalogue.size());
    // The image and its SHA-1 digest change within one WithAccounts call, to keep them a matching
    // pair.
    WithAccounts(peer, [&](SAccountStore& store) {
        store.vecBlob.assign(sCatalogue.begin(), sCatalogue.end());
        store.vecBlobDigest = vecDigest;
    });
}

} // namespace tavonpeer
