// Resource ids of the Subscriptions page's template and controls. Its bitmaps, the held
// mark and the menu are the client's artwork (ClientArtworkResource.h).
#pragma once

#define IDD_SUBSCRIPTIONS_PAGE 107

#define IDC_SUBSCRIPTIONS_LIST 1067
#define IDC_SUBSCRIPTIONS_SUBSCRIBE 1087
#define IDC_SUBSCRIPTIONS_UNSUBSCRIBE 1088
// The same number as the main sheet's Close button, which is a child of the sheet, not of
// the page: commands of the two never meet.
#define IDC_SUBSCRIPTIONS_REFRESH 1109
