// The account facade's implementation, shared by its units: Account.cpp (state, records,
// logons, account operations, recent users), AccountSubscriptions.cpp (the value types,
// the held applications and their caches) and AccountShortcuts.cpp (shortcuts and per-user
// settings). Nothing outside the facade includes it.
#pragma once

#include "Common/Misc/MallocedBlock.h"
#include "MorvaneProto/Client/Dovrel/Account.h"
#include "MorvaneProto/Client/Dovrel/CacheManager.h"
#include "MorvaneProto/Client/Dovrel/CacheUserInterface.h"
#include "MorvaneProto/Client/Dovrel/OneFileCacheProvider.h"

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Zarn {

class CSubscriberAccountRecord;
class CContentDescriptionRecord;

// A step that an action of the user's owes when it does not reach its end: an undo (eOnLeaving),
// run when its scope is left before Dismiss (by an exception, mostly); or a completion
// (eAtSessionEndOnly), owed only should the session end. The end of the session that comes in
// one of the action's waits runs every step the action owes then, the innermost first, before
// it logs the user out, while the action waits beneath it (CAccount::CImpl::SettleActionBeneath):
// the server's list and the client's keys then agree, and the action, called off, unwinds
// touching nothing. A step runs at most once at the session's end, and never again after it.
class CActionStep
{
public:
    enum EWhen
    {
        eOnLeaving,
        eAtSessionEndOnly
    };
    CActionStep(CAccount::CImpl& rImpl, EWhen eWhen, std::function<void()> fnStep);
    ~CActionStep();
    void Dismiss() { m_fnStep = nullptr; }
    // The step now, its failure swallowed; dismissed afterwards.
    void RunNow();

private:
    CActionStep(const CActionStep&) = delete;
    CActionStep& operator=(const CActionStep&) = delete;
    CAccount::CImpl& m_rImpl;
    const EWhen m_eWhen;
    std::function<void()> m_fnStep;
};

class CAccount::CImpl
{
public:
    CImpl(CAccount* pOwner, const TServices& Services);
    virtual ~CImpl();
    virtual void Invariant() const;

    // State and records (Account.cpp).
    void Init(const std::string& sRootRegKey, const std::string& sRootDirPath);
    void RefreshContent();
    std::string GetAccountFilePath() const;
    void LoadAccountRecordFile();
    void StoreAccountRecord(CMallocedBlock& mbRecord);
    std::unique_ptr<CSubscriberAccountRecord> GetAccountRecord();
    bool IsAdministrator(const std::string& sUser);
    bool AddSubscribedApp(const TApp& App, const std::string& sSubscription);
    TApp& GetSubscribedApp(uint32_t uAppId);
    bool RemoveAppSubscription(const TApp& App, const std::string& sSubscription);
    void RemoveSubscriptionName(const TSubscription& Subscription);
    TSubscription& GetSubscription(const std::string& sName);
    void FillAllSubscriptions(CContentDescriptionRecord& record);

    // Logons and account operations (Account.cpp).
    bool LoginWithSavedPassphrase(const std::string& sUser);
    void Login(const std::string& sUser, const std::string& sPassphrase, bool bRemember, int64_t* pi64ClockOffset,
               int64_t* pi64AllowedSkew);
    bool EnsureUserTicket();
    // At the automatic logon: asks the server for the account record with the saved ticket.
    // False when the server refuses the ticket and no kept passphrase gets a new one. True
    // when it accepts the ticket or gives no answer that reads (the block stays empty), or when
    // the kept passphrase got a new ticket (the block holds the record that came with it).
    bool ConfirmSavedTicket(CMallocedBlock& mbRecord);
    bool RefreshAccountRecord();
    // bToExit: LogoutToExit's way, fnOnTheWayOut run before the tickets' removal.
    void Logout(bool bToExit = false, const std::function<void()>& fnOnTheWayOut = std::function<void()>());
    void LogoutAtSessionEnd();
    // At the session's end, in a wait of an action under way: waits for its disk work, runs the
    // steps it owes (CActionStep) and calls it off.
    void SettleActionBeneath();
    bool HoldLogon(const std::string& sUser);
    void ReleaseLogon();
    void DropUnheldLogon();
    // Ends the ticket cache's selection of the user after a logon that did not complete: a
    // refusal by the server drops the stored ticket and passphrase, anything else only forgets
    // them in memory, so that the next start that reaches the server logs on by itself.
    void ReleaseTicketCacheUser(bool bRefused);
    bool CreateAccount(const std::string& sAccountName, const std::string& sPassphrase);
    bool DeleteAccount();
    void GetMRUUsers(std::list<std::string>& lUsers);
    void AddUserToMRU(std::list<std::string>& lUsers, const std::string& sUser);
    void RemoveFirstMRUUser(bool bShiftUp);
    void GetMRUValueNames(std::list<std::string>& lNames);
    void SaveMRU(const std::list<std::string>& lUsers);
    void ClearUserState();
    // Deletes a key tree on the disk worker, trying a refused delete again; "" once the key
    // is gone, else why it stays.
    std::string DeleteKeyQuietly(const std::string& sKey);
    std::string GetMRUKeyName() const;
    int ShowMessage(const std::string& sText, uint32_t uStyle);

    // Subscribing and the launch entry (AccountSubscriptions.cpp).
    bool Subscribe(const std::string& sSubscription);
    bool Unsubscribe(const std::string& sSubscription);
    void UnsubscribeOnServer(uint32_t uSubscriptionId);
    // The server's account record, under the authentication server's wait.
    void FetchAccountRecord(CMallocedBlock* pmbRecord);
    // The server's side alone, under the authentication server's wait (AuthServerWait.h).
    void SubscribeOnServer(const TSubscription& Subscription, CMallocedBlock* pmbRecord);
    void UnsubscribeOnServer(uint32_t uSubscriptionId, const std::string& sName, CMallocedBlock* pmbRecord);
    void RollBackSubscribe(uint32_t uSubscriptionId, const std::vector<TApp>* pApps, const std::string& sSubscription,
                           const std::vector<uint32_t>& vecAnnounced);
    bool ChangeAfterLostConnection(const TSubscription& Subscription, bool bSubscribe);
    void WelcomeApp(const TApp& App);
    void ForgetApp(const TApp& App, bool bNotify);
    void ReconcileHeldApps(const std::map<uint32_t, TSubscribedApp>& Before);
    void Launch(uint32_t uAppId, uint32_t uLaunchOptionIdx, const std::string& sArgs);

    // Held applications and their caches (AccountSubscriptions.cpp).
    void RemoveAppsOfSubscription(const std::vector<TApp>* pApps, const std::string& sSubscription, bool bNotify);
    void RemoveAppCacheFolder(const TApp& App);
    void StartCacheLoaders();
    CCacheManager& CacheManager();

    // Shortcuts and settings (AccountShortcuts.cpp).
    void CreateShortcuts(const TApp& App);
    void RemoveShortcuts(const TApp& App);
    bool IsSubscribedAppName(const std::string& sName) const;
    void RemoveStaleStartMenuFolders();
    std::string GetDesktopPath() const;
    std::string GetProgramsPath() const;
    std::string GetClientProgramPath() const;
    bool GetUserSetting(const char* szName, bool bDefault) const;
    void SetUserSetting(const char* szName, bool bValue);

    CAccount* m_pOwner;
    bool m_bInitialized;
    bool m_bRememberPassphrase;
    std::string m_sZarnRootRegKey;
    std::string m_sZarnRootDirPath;
    registry::RegistryHandle m_pRegistry;
    std::string m_sUserName;
    std::string m_sUserKeyName;
    CThreadSafeRefCountedPtr<CTicketCache> m_rcpTicketCache;
    std::vector<TSubscription> m_vecAllSubscriptions;
    std::vector<std::string> m_vecSubscribedSubscriptionNames;
    std::map<uint32_t, TSubscribedApp> m_SubscribedAppsMap;
    struct
    {
        PFNSubscribeCallback m_pf;
        void* m_pContext;
    } m_SubscribeCallbackInfo;
    CMallocedBlock m_mbSerializedStrippedDownAccountRecord;
    // This process's hold on the logged-on user's logon (see HoldLogon); null when none.
    HANDLE m_hLogonHold = nullptr;
    // The steps the actions under way owe (CActionStep), the innermost last.
    std::vector<CActionStep*> m_vecActionSteps;

    // What the facade works with, the process's own where the caller named none.
    TServices m_Services;
    std::unique_ptr<COneFileCacheProvider> m_pOwnCacheProvider;
    std::unique_ptr<CCacheDialogs> m_pOwnCacheUserInterface;
    std::unique_ptr<CAccountDialogs> m_pOwnUserInterface;
    // Last, so that it goes first and its loaders stop before anything they use. Made by
    // Init, once the registry is known.
    std::unique_ptr<CCacheManager> m_pCacheManager;
};

} // namespace Zarn
