// Resource ids of the licence-agreement dialog. Its bitmaps and the licence text are the
// client's artwork (ClientArtworkResource.h).
#pragma once

#define IDD_EULA_DLG 154

#define IDC_EULA_AGREED 1068
#define IDC_EULA_TEXT 1069
