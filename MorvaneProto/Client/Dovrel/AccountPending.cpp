// Built only while the account facade's own sources are not in the tree: every operation the
// start-up uses fails plainly, so that the program and its tests link meanwhile.
#include "MorvaneProto/Client/Dovrel/Account.h"
#include "MorvaneProto/Client/Src/TicketCache.h"

#include <stdexcept>

namespace Zarn {

namespace {
void Missing()
{
    throw std::runtime_error("The account facade is not part of this build");
}
} // namespace

int CAccountDialogs::ShowMessage(const std::string&, uint32_t)
{
    return IDOK;
}

int CAccountDialogs::RunLogonDialog(const std::list<std::string>&, std::string&, std::string&, bool&)
{
    return IDCANCEL;
}

CAccount::CAccount(const TServices&) : m_pImpl(nullptr) {}
CAccount::~CAccount() {}
void CAccount::Init(const std::string&, const std::string&) { Missing(); }
void CAccount::AddUserToMRU(std::list<std::string>&, const std::string&) { Missing(); }
void CAccount::GetMRUUsers(std::list<std::string>&) { Missing(); }
bool CAccount::LoginWithSavedPassphrase(const std::string&) { Missing(); return false; }
void CAccount::Login(const std::string&, const std::string&, bool, int64_t*, int64_t*) { Missing(); }
std::string CAccount::GetUserName() const { return std::string(); }
std::string CAccount::GetRootRegKey() const { return std::string(); }
std::string CAccount::GetRootDirPath() const { return std::string(); }
bool CAccount::GetAcceptDefaultCacheSize() const { return true; }
void CAccount::Invariant() const {}

} // namespace Zarn
