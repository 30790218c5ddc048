// A test suite that needs only the PC device drivers behind a unit root: one root for the
// whole suite (making one takes seconds), the device layer fresh for every test.
#pragma once

#include <gtest/gtest.h>

#include "board/dev_layer.h"
#include "board/unit_path.h"
#include "support/unit_root.h"

class DevDriverSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { root_ = new UnitRoot_Fixture; }
    static void TearDownTestSuite()
    {
        delete root_;
        root_ = nullptr;
    }
    void SetUp() override
    {
        UnitPath_Reload();
        DevLayer_ResetForTest();
    }
    void TearDown() override { DevLayer_ResetForTest(); }
    static inline UnitRoot_Fixture* root_ = nullptr;
};
