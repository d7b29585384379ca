// The fixture of the kernel-level tests: a test host whose buffers must all be given back by the
// end of each test.
#pragma once

#include <gtest/gtest.h>

#include "kernel/Types.h"
#include "support/MallocHost.h"

namespace testsupport {

template <class Host = MallocHost>
class LeakChecked : public ::testing::Test {
protected:
    void SetUp() override { KERNEL::initModeTables(); }
    void TearDown() override { EXPECT_EQ(host.liveBuffers(), 0u) << "host buffers leaked"; }

    Host host;
};

}  // namespace testsupport
