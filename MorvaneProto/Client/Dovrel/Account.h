// CAccount: the client's one object for the account and the logged-on user. It holds the
// shared registry and the cache root handed to it at start-up, logs on and off through the
// process's ticket cache, keeps the stored account record and its file current with the
// authentication server, builds the lists of offered subscriptions and of held subscriptions
// and applications, keeps the per-user settings, the application shortcuts and the list of
// recently used user names, and owns the cache manager with one loader per held application.
//
// Ownership: the application object creates one CAccount, owns it and deletes it at exit;
// windows keep a plain pointer. Deleting it stops every loader before anything else goes.
//
// Threads: every operation belongs to the user-interface thread. The five cache callbacks are
// only stored here; the cache manager calls them from its loader threads.
//
// What the facade shows the user (boxes, the logon dialog for a ticket renewal) goes through
// IAccountUserInterface; the client uses CAccountDialogs, tests script the answers.
#pragma once

// Before the classes: the system's GetUserName macro then renames them the same way everywhere.
#include <winsock2.h>
#include <windows.h>

#include "Common/Misc/ThreadSafeRefCountedPtr.h"
#include "Common/Registry/Registry.h"
#include "MorvaneProto/Client/Dovrel/AppTypes.h"
#include "MorvaneProto/Client/Dovrel/CacheAccount.h"
#include "MorvaneProto/Client/Src/TicketCache.h"

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

namespace Zarn {

class CAppRecord;
class CAllAppsRecord;
class CSubscriptionRecord;
class CContentDescriptionRecordFile;
class ICacheProvider;
class ICacheUserInterface;

// One subscription the service offers, in plain form.
struct TSubscription
{
    uint32_t SubscriptionId = 0;
    std::string Name;
    // As stored: the length of one period in microseconds.
    uint8_t SubscriptionDuration[8] = {};
    uint32_t CostInCents = 0;
    bool IsAutoRenewing = false;
    std::vector<TApp> Apps;
    // 0xFFFFFFFF when none; kept, not acted on.
    uint32_t OnSubscribeRunAppId = 0xFFFFFFFF;
    uint32_t OnSubscribeRunLaunchOptionIdx = 0xFFFFFFFF;

    TSubscription() {}
    // Each application of the subscription is built from the all-apps record.
    TSubscription(CSubscriptionRecord& record, CAllAppsRecord& allApps);

    uint32_t GetSubscriptionId() const { return SubscriptionId; }
    const std::string& GetName() const { return Name; }
};

// An application the account holds, with the names of the held subscriptions that include
// it, in the order they were added. Such an entry exists only while that list is not empty.
struct TSubscribedApp
{
    TApp App;
    std::vector<std::string> SubscriptionNames;
};

// An application in plain form from its record. Hands the record to the icon cache, which
// writes the application's icon files once per process.
TApp BuildApp(CAppRecord& record);

// What the facade shows the user.
class IAccountUserInterface
{
public:
    virtual ~IAccountUserInterface() {}
    // The error box with message-box style flags; the pressed button's id (IDOK, IDCANCEL,
    // IDYES, IDNO), or -1 when the box could not be shown.
    virtual int ShowMessage(const std::string& sText, uint32_t uStyle) = 0;
    // The logon dialog over the recent users, asking for the passphrase again; IDOK (1) with
    // the name, passphrase and remember choice typed, anything else when the user left it.
    virtual int RunLogonDialog(const std::list<std::string>& lRecentUsers, std::string& sUser,
                               std::string& sPassphrase, bool& bRemember) = 0;
};

// The real windows, without owner. The logon dialog belongs to the application's windows:
// until a derived class supplies it, RunLogonDialog answers IDCANCEL.
class CAccountDialogs : public IAccountUserInterface
{
public:
    int ShowMessage(const std::string& sText, uint32_t uStyle) override;
    int RunLogonDialog(const std::list<std::string>& lRecentUsers, std::string& sUser, std::string& sPassphrase,
                       bool& bRemember) override;
};

class CAccount : public ICacheAccount
{
public:
    // What the facade works with; an empty or null member takes the process's own.
    struct TServices
    {
        // The client's shared registry file (GetClientRegistry, taken by Init).
        registry::RegistryHandle Registry;
        // The process-wide ticket cache.
        CThreadSafeRefCountedPtr<CTicketCache> TicketCache;
        // The process-wide holder of "ContentDescriptionRecord.blob".
        CContentDescriptionRecordFile* pContentDescriptionFile = nullptr;
        // The folder of the account record files (GetInstallPath).
        std::string sInstallPath;
        // The desktop and the Start menu's programs folder (the shell's).
        std::string sDesktopPath;
        std::string sProgramsPath;
        // The program the shortcuts start (this program).
        std::string sClientProgramPath;
        // The cache manager's files and windows (one-file caches, the real dialogs).
        ICacheProvider* pCacheProvider = nullptr;
        ICacheUserInterface* pCacheUserInterface = nullptr;
        // The facade's boxes and logon dialog (CAccountDialogs).
        IAccountUserInterface* pUserInterface = nullptr;
        // Starts an application from its cache folder once the launch entry's checks passed
        // (empty: the launcher).
        std::function<void(CAccount* pAccount, const TApp& App, uint32_t uLaunchOption, const std::string& sArgs,
                           const std::string& sAppDir)>
            fnLaunch;
    };

    // The subscribe callback: called with the application that became held (true) or was
    // given up (false).
    typedef void (*PFNSubscribeCallback)(void* pContext, const TApp* pApp, bool bSubscribed);

    CAccount();
    // The objects named must outlive the facade.
    explicit CAccount(const TServices& Services);
    ~CAccount() override;

    // Once, before anything else: the root key ("Client") and the cache root. Fetches the
    // content description record from the authentication server and builds the offered list;
    // CUserCancelledException when the user ended the wait for the server.
    void Init(const std::string& sRootRegKey, const std::string& sRootDirPath);

    // The recent users, most recent first ("MRU_0" to "MRU_3" of the key "MRU").
    void AddUserToMRU(std::list<std::string>& lUsers, const std::string& sUser);
    void GetMRUUsers(std::list<std::string>& lUsers);
    // With true the list moves up one place and its last filled place goes; false does nothing.
    void RemoveFirstMRUUser(bool bShiftUp);

    // Logs on with the passphrase the ticket cache keeps; false when there is none, when the
    // server refuses the saved ticket or passphrase (both are then dropped), or when the
    // stored record or the registry fails (the user is then logged out again). Other failures
    // are thrown; a server that cannot be reached or gives no answer leaves the saved ticket
    // and passphrase for the next start. A ticket of a user whose passphrase is not kept is
    // taken up only while another client process is logged on with it; otherwise it is
    // dropped (locally and at the server) and false comes.
    bool LoginWithSavedPassphrase(const std::string& sUser);
    // True when the server created the account, false when it refused it. The exchange runs
    // under the authentication server's wait: CUserCancelledException when the user ended it.
    bool CreateAccount(const std::string& sUniqueAccountName, const std::string& sPassphrase);
    // Asks first; true when the account was deleted.
    bool DeleteAccount();
    bool IsLoggedIn() const;
    // Failures are exceptions; a failure after the server accepted the logon leaves the user
    // logged out, with the new ticket (and the passphrase, when remembered) still stored
    // unless the server refused them. The clock values are microseconds.
    void Login(const std::string& sUser, const std::string& sPassphrase, bool bRememberPassphrase,
               int64_t* pi64ClockOffset, int64_t* pi64AllowedClockSkew);
    // Throws std::runtime_error, changing nothing, while an application's cache is in use;
    // otherwise logs out, showing what failed on the way.
    void Logout();
    // Logout for the client's Exit, with the same checks, steps and boxes. The window is on its
    // way out, so nothing waits on it: once the loaders have stopped, fnOnTheWayOut (which
    // hides the window; it must not throw) and the tickets' removal run on this thread while
    // the server is told, with no disk work's thread or dialog of their own.
    void LogoutToExit(const std::function<void()>& fnOnTheWayOut);
    // The Windows session ends: logs out whatever is in use (it ends with the session), the
    // ticket leaving the machine before the server is told, each socket step of that kept
    // short, and nothing shown. Does nothing when nobody is logged on. When the end came in a
    // wait of an action under way (a subscription change in its disk work, say), the action
    // is settled first: its disk work waited for (bounded), what it owes done or undone at the
    // server and here, so that the server's list and the client's keys agree; then it is
    // called off, and it unwinds without working on with the empty user.
    void LogoutAtSessionEnd();
    // At the end of the Windows session with the passphrase remembered (no log-out): an action
    // under way beneath, in one of its waits, is settled as LogoutAtSessionEnd settles it, and
    // called off.
    void SettleActionAtSessionEnd();
    // sUserName must be empty on entry.
    void GetUserName(std::string& sUserName) const;
    std::string GetUserName() const override;

    // Only an administrator may; anyone else gets a box and nothing is sent. True when the
    // account's subscription changed as asked (a server that cannot be reached, or that turns
    // out to hold the change already, is asked again once after a refresh); false when the user
    // left the renewal of the ticket, was refused, or the change did not take. Failures are
    // exceptions; a subscribe that fails after the server accepted it is undone there.
    bool Subscribe(const std::string& sSubscription);
    // Throws, changing nothing, while one of the subscription's applications runs. Removes the
    // applications no other held subscription includes: their loader, cache folder, shortcuts
    // and key.
    bool Unsubscribe(const std::string& sSubscription);
    bool IsSubscribed(const std::string& sSubscription) const;
    void Launch(uint32_t uAppId, uint32_t uLaunchOptionIdx, const std::string& sArgs);
    void Convert(uint32_t uAppId);

    // Apps must be empty on entry; a copy of every held application, by ascending id.
    void GetSubscribedApps(std::vector<TApp>& Apps) const;
    uint32_t GetSubscribedAppCount() const;
    const std::vector<TSubscription>& GetSubscriptionList() const;
    std::string GetRootRegKey() const override;

    void SetSubscribeCallback(PFNSubscribeCallback pf, void* pContext);
    void StartCacheLoaders();
    void SetCacheIsLoadingCallback(TCallbackInfo::PFNCallback pf, void* pContext);
    void SetAppWentActiveCallback(TCallbackInfo::PFNCallback pf, void* pContext);
    void SetAppWentInactiveCallback(TCallbackInfo::PFNCallback pf, void* pContext);
    void SetAppCacheLoadingStartedCallback(TCallbackInfo::PFNCallback pf, void* pContext);
    void SetAppCacheLoadingStoppedCallback(TCallbackInfo::PFNCallback pf, void* pContext);
    // Clears the subscribe and cache callbacks registered with that context: a window calls it
    // before it goes, so that no loader thread calls into it afterwards.
    void WithdrawCallbacks(const void* pContext);
    bool IsCacheLoadingEnabled(uint32_t uAppId);
    void EnableCacheLoading(uint32_t uAppId);
    void DisableCacheLoading(uint32_t uAppId);
    void ShowCacheProperties(uint32_t uAppId);

    // Fetches the account record and rebuilds the lists; shows the expired-logon box when the
    // server cannot be reached.
    void RefreshAccountRecord();

    std::string GetRootDirPath() const override;
    // Asks the authentication server for the content description record, on any thread.
    TCurrentVersionQuery GetCurrentVersionQuery() const override;
    bool IsPassphraseRemembered() const;

    // Per-user settings, under the logged-on user's key.
    bool GetAcceptDefaultCacheSize() const override;
    void SetAcceptDefaultCacheSize(bool bValue);
    bool GetPreventCacheLoading() const;
    void SetPreventCacheLoading(bool bValue);
    bool GetEnableDesktopShortcuts() const;
    void SetEnableDesktopShortcuts(bool bValue);
    bool GetEnableStartMenuShortcuts() const;
    void SetEnableStartMenuShortcuts(bool bValue);
    bool GetPreventOverwriteMFP() const;
    void SetPreventOverwriteMFP(bool bValue);

    virtual void Invariant() const;

    class CImpl;

private:
    CAccount(const CAccount&) = delete;
    CAccount& operator=(const CAccount&) = delete;

    CImpl* m_pImpl;
};

// Per-user setting names and the names of the recent-users list.
extern const char* const g_szPreventOverwriteMFP;
extern const char* const g_szAcceptDefaultCacheSize;
extern const char* const g_szPreventCacheLoading;
extern const char* const g_szEnableDesktopShortcuts;
extern const char* const g_szEnableStartMenuShortcuts;
extern const char* const g_szRunOnFirstLaunch;
extern const char* const g_szMRUKey;

} // namespace Zarn
