// CConfigurePropertyPage: the main window's Configure page. Five check boxes for the user's
// client options, each written through at once when clicked (four per-user settings of the
// account, and the client's run-at-log-on entry); the program's version line and its full
// path. There is no Apply step.
//
// Ownership: the account is the caller's and outlives the page. The page reads the options
// once, when it is made, and afterwards only its own handlers change its copies. Used on
// the thread of its window only.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "Framework/Button.h"
#include "Framework/PropertyPage.h"

#include <cstdint>
#include <string>

namespace Zarn {

class CAccount;

class CConfigurePropertyPage : public CPropertyPage
{
public:
    // Only for dynamic creation, which the client does not use: an assertion.
    CConfigurePropertyPage();
    explicit CConfigurePropertyPage(CAccount* pAccount);
    ~CConfigurePropertyPage() override;

    // "version <product major.minor.revision.build>/<file major.minor.revision.build>".
    static std::string FormatVersion(const uint32_t (&au32Product)[4], const uint32_t (&au32File)[4]);

    BOOL OnSetActive() override;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    BOOL OnCmdMsg(UINT nID, int nCode) override;

    CButton m_DoNotRunAtStartup;
    CButton m_AcceptDefaultCacheSizeCheckBox;
    CButton m_EnableSmShortcuts;
    CButton m_EnableDtShortcuts;
    CButton m_PreventDefaultLoadingCheckBox;
    std::string m_sVersion;
    std::string m_sProgramPath;

private:
    CConfigurePropertyPage(const CConfigurePropertyPage&) = delete;
    CConfigurePropertyPage& operator=(const CConfigurePropertyPage&) = delete;

    // A box was clicked: its new state goes to the setting, then to the page's copy.
    void OnOptionClicked(CButton& rBox, int nID);

    class CImpl;
    CImpl* m_pImpl;
};

} // namespace Zarn
