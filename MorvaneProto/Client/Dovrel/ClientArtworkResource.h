// Resource ids of the client's artwork, menus and licence text (ClientArtwork.rc), made by
// res/MakeClientArtwork.sh. The cache dialogs and the error box declare their own images
// (CachePropertiesDlgResource.h, ErrorDlgResource.h); the logon dialog and the wizard
// reuse the error box's large Cancel images (IDB_LARGE_CANCEL_UP, IDB_LARGE_CANCEL_DOWN)
// for their Exit and Cancel buttons.
#pragma once

// Main sheet (533 x 352) and new-account wizard sheet (515 x 345).
#define IDB_SHEET_BACKGROUND 318
#define IDB_ACCT_SHEET_BACKGROUND 356

// Page buttons of the main sheet: tabs whose masks are black where the button is.
#define IDB_PAGE_GAMES_NORMAL 328
#define IDB_PAGE_GAMES_DOWN 330
#define IDB_PAGE_GAMES_MASK 329
#define IDB_PAGE_SUBSCRIPTIONS_NORMAL 333
#define IDB_PAGE_SUBSCRIPTIONS_DOWN 319
#define IDB_PAGE_SUBSCRIPTIONS_MASK 332
#define IDB_PAGE_CONFIGURE_NORMAL 322
#define IDB_PAGE_CONFIGURE_DOWN 324
#define IDB_PAGE_CONFIGURE_MASK 323
#define IDB_PAGE_ACCOUNT_NORMAL 331
#define IDB_PAGE_ACCOUNT_DOWN 321
#define IDB_PAGE_ACCOUNT_MASK 320

// Close (26 x 25), home page (89 x 13) and support (99 x 13) buttons of the main sheet.
#define IDB_SHEET_CLOSE_UP 338
#define IDB_SHEET_CLOSE_DOWN 337
#define IDB_HOME_NORMAL 303
#define IDB_HOME_OVER 304
#define IDB_HOME_MASK 311
#define IDB_SUPPORT_NORMAL 302
#define IDB_SUPPORT_OVER 306
#define IDB_SUPPORT_MASK 310

// Wizard buttons, 115 x 27 (Cancel uses the error box's).
#define IDB_WIZARD_FINISH_UP 195
#define IDB_WIZARD_FINISH_DOWN 364
#define IDB_WIZARD_NEXT_UP 190
#define IDB_WIZARD_NEXT_DOWN 362
#define IDB_WIZARD_BACK_UP 192
#define IDB_WIZARD_BACK_DOWN 358
#define IDB_WIZARD_BACK_DISABLED 361

// Logon dialog: background 355 x 360, buttons 115 x 27 (Exit uses the error box's Cancel).
#define IDB_LOGON_BACKGROUND 366
#define IDB_LOGON_OK_UP 271
#define IDB_LOGON_OK_DOWN 374
#define IDB_NEW_ACCOUNT_UP 373
#define IDB_NEW_ACCOUNT_DOWN 372

// Licence dialog: background 530 x 355, buttons 115 x 27.
#define IDB_EULA_BACKGROUND 376
#define IDB_AGREE_UP 176
#define IDB_AGREE_DOWN 380
#define IDB_AGREE_DISABLED 379
#define IDB_DISAGREE_UP 378
#define IDB_DISAGREE_DOWN 377

// Buttons of the pages, 115 x 27.
#define IDB_REFRESH_UP 315
#define IDB_REFRESH_DOWN 415
#define IDB_SUBSCRIBE_UP 215
#define IDB_SUBSCRIBE_DOWN 352
#define IDB_SUBSCRIBE_DISABLED 355
#define IDB_UNSUBSCRIBE_UP 218
#define IDB_UNSUBSCRIBE_DOWN 383
#define IDB_UNSUBSCRIBE_DISABLED 385
#define IDB_LOGOUT_UP 223
#define IDB_LOGOUT_DOWN 411
#define IDB_DELETE_UP 221
#define IDB_DELETE_DOWN 412

// Icons (32 x 32 and 16 x 16): the application, the subscribed mark, and the tray's
// loading animation, 23 frames with consecutive ids.
#define IDI_TAVON 130
#define IDI_SUBSCRIBED_TICK 278
#define IDI_LOADING_FIRST 279
#define IDI_LOADING_LAST 301

// Menus; each has one pop-up whose items carry these commands.
#define IDR_TRAY_MENU 136
#define IDR_APP_MENU 141
#define IDR_SUBSCRIPTION_MENU 142

#define ID_TRAY_EXIT 32771
#define ID_TRAY_RESTORE 32772
#define ID_TRAY_HIDE 32773
#define ID_SUBSCRIPTION_UNSUBSCRIBE 32774
#define ID_SUBSCRIPTION_SUBSCRIBE 32775
#define ID_APP_ENABLE_CACHE_LOADING 32776
#define ID_APP_DISABLE_CACHE_LOADING 32777
#define ID_APP_CACHE_PROPERTIES 32778

// The licence text: single-byte text with CR LF line ends and no terminating zero, of
// the resource type below; its length is the resource's size.
#define IDR_LICENCE_TEXT 160
#define RT_CLIENT_BINDATA "BINDATA"
