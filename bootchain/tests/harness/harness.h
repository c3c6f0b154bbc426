#pragma once

// The QEMU boot-test harness; see README.md beside this file.

#include "bootchain/tests/harness/boot_chain.h"
#include "bootchain/tests/harness/disk_image.h"
#include "bootchain/tests/harness/process.h"
#include "bootchain/tests/harness/qemu.h"
#include "bootchain/tests/harness/screen.h"
