// CAccountPropertyPage: the main window's Account page. LOGOUT logs the user out and closes
// the main window; DELETE asks, has the account deleted on the server and then closes the
// main window. A refusal (an application in use, a server's rejection) is shown with the
// account's own text after a blank line, and the main window stays.
//
// Ownership: the account is the caller's and outlives the page. Used on the thread of its
// window only.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "Framework/BitmapButton.h"
#include "Framework/PropertyPage.h"

namespace Zarn {

class CAccount;

// Texts of the page's boxes; the account's own text follows each.
extern const char* const cszLogoutErrorPrefix;
extern const char* const cszDeleteQuestion;
extern const char* const cszDeleteRejectedPrefix;

class CAccountPropertyPage : public CPropertyPage
{
public:
    // Dynamic creation makes the page without an account; the buttons then assert.
    CAccountPropertyPage();
    explicit CAccountPropertyPage(CAccount* pAccount);
    ~CAccountPropertyPage() override;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    BOOL OnCmdMsg(UINT nID, int nCode) override;

    void OnLogout();
    void OnDelete();

    CBitmapButton m_btnLogout;
    CBitmapButton m_btnDelete;
    CAccount* m_pWeakRefAccount;

private:
    CAccountPropertyPage(const CAccountPropertyPage&) = delete;
    CAccountPropertyPage& operator=(const CAccountPropertyPage&) = delete;

    // The main window: the sheet that holds the page.
    void DestroySheet();
};

} // namespace Zarn
