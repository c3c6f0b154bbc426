#pragma once

// The QEMU boot-test harness; see README.md beside this file.

#include "testbed/qemu/bochs.h"
#include "testbed/qemu/boot_chain.h"
#include "testbed/qemu/disk_image.h"
#include "testbed/qemu/process.h"
#include "testbed/qemu/qmp.h"
#include "testbed/qemu/qemu.h"
#include "testbed/qemu/screen.h"
