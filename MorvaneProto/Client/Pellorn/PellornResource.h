// Resource ids of the self-update program; shared by code and resource scripts.
#pragma once

// The update key's public half (type "BINDATA"): DER, a build input.
#define IDR_PELLORN_UPDATE_PUBLIC_KEY 101
