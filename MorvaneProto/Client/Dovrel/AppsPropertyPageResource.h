// Resource ids of the "My Games" page's template and controls. Its bitmaps and menu are the
// client's artwork (ClientArtworkResource.h).
#pragma once

#define IDD_APPS_PAGE 108

#define IDC_APPS_LIST 1001
#define IDC_APPS_REFRESH 1111
