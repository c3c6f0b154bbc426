// What every disk-layout test shares: the trace collected instead of
// printed, and no geometry left current between cases.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "disklayout/partition_info.h"
#include "disklayout/trace.h"

namespace qb::disklayout::testing {

class DiskLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTraceEnabledForTesting(false);
    SetTraceSinkForTesting(&trace_);
  }
  void TearDown() override {
    DeleteCurrentPartitionInfo();
    SetTraceEnabledForTesting(false);
    SetTraceSinkForTesting(nullptr);
  }

  std::string trace_;
};

}  // namespace qb::disklayout::testing
