// The demo service that tools/run-client.sh shows the client against: one account, a
// catalogue of one subscription holding one small application, and a content server that
// serves that application's files from a folder (the build puts the demo program there).
//
// The authentication server hands out content tickets for the content server, which learns
// of each ticket from the account store the moment it is issued: the client goes to the
// content server straight after the ticket's answer, so telling it any later would race.
#pragma once

#include <cstdint>
#include <string>

namespace tavonpeer {

class CPeer;
class CContentServerPeer;

// The demo account (the README names it) and what the catalogue offers.
extern const char* const cszDemoUser;
extern const char* const cszDemoPassphrase;
extern const char* const cszDemoAppName;
extern const char* const cszDemoSubscriptionName;
// The program the launch option starts, a file of the content folder.
extern const char* const cszDemoProgram;
// The subscription carries the application's id: the peer's account record derives the
// held applications from the subscription ids.
const uint32_t cu32DemoAppId = 7301;
const uint32_t cu32DemoSubscriptionId = cu32DemoAppId;
const uint32_t cu32DemoAppVersion = 1;

// Sets the peer and the started content server up as the demo service, with the files of
// sContentFolder as the application's content; the demo account is added unless the peer's
// store (restored from a kept state) holds it already. Throws std::runtime_error when the folder
// cannot be read or does not hold the demo program.
void ServeDemo(CPeer& peer, CContentServerPeer& contentServer, const std::string& sContentFolder);

// The catalogue ServeDemo serves, as a plain record image; with another version id, the same
// catalogue after the application's version changed on the server.
std::string DemoCatalogue(uint32_t u32VersionId = cu32DemoAppVersion);

// Has the authentication server hand out the catalogue at that version from now on, as a
// service does when it publishes a new version of the application.
void ServeDemoCatalogue(CPeer& peer, uint32_t u32VersionId);

} // namespace tavonpeer
