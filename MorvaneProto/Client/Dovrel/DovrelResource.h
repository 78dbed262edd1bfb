// Resource ids and build settings of the client's start-up.
#pragma once

// The self-update program's two arguments: the update host, then "0".
#define IDS_UPDATE_HOST 102
#define IDS_UPDATE_SECOND_ARGUMENT 103

// Settings of the build.
#ifndef TAVON_UPDATE_HOST
#define TAVON_UPDATE_HOST "update.tavon.example"
#endif
#ifndef TAVON_SUPPORT_NEWS_URL
#define TAVON_SUPPORT_NEWS_URL "http://support.tavon.example/news"
#endif
