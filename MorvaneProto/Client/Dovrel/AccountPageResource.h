// Resource ids of the Account page's template and controls. The buttons' bitmaps are the
// client's artwork (ClientArtworkResource.h).
#pragma once

#define IDD_ACCOUNT_PAGE 117

#define IDC_ACCOUNT_LOGOUT 1011
#define IDC_ACCOUNT_DELETE 1050
