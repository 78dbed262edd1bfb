// Resource id of the self-update program that the client carries (type "BINDATA"); shared by
// code and resource script.
#pragma once

#define IDR_PELLORN_PROGRAM 447
