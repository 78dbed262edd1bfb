// Control ids of the skinned sheets' own buttons. Their images are in ClientArtworkResource.h.
#pragma once

#define IDC_SHEET_PAGE_GAMES 1106
#define IDC_SHEET_PAGE_SUBSCRIPTIONS 1100
#define IDC_SHEET_PAGE_CONFIGURE 1103
#define IDC_SHEET_PAGE_ACCOUNT 1102
#define IDC_SHEET_CLOSE 1109
#define IDC_SHEET_HOME 1113
#define IDC_SHEET_SUPPORT 1114
