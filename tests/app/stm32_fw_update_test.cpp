// Which names of a package's co-processor image are opened: one safe file name component only.
#include "app/stm32_fw_update.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/unit_root.h"

namespace {

// The files behind the refused names ".hidden", "../outside.bin" and "firmware/stm32_V1.2-a.bin"
// are really written to disk, so a null handle for them comes from the check of the name and not
// from a missing file. Only "missing.bin" is a well-formed name with nothing behind it.
TEST(Stm32FwImageOpen, OpensOnlyOneSafeComponentInsideTheFolder)
{
    UnitRoot_Fixture root;
    root.WriteFile("/mnt/nand1-2/fwtemp/pkg/firmware/stm32_V1.2-a.bin", "image");
    root.WriteFile("/mnt/nand1-2/fwtemp/pkg/firmware/.hidden", "image");
    root.WriteFile("/mnt/nand1-2/fwtemp/pkg/outside.bin", "image");
    struct Row {
        const char* folder;
        const char* name;
        bool opens;
    };
    const Row rows[] = {
        {"/mnt/nand1-2/fwtemp/pkg/firmware", "stm32_V1.2-a.bin", true},
        {"/mnt/nand1-2/fwtemp/pkg/firmware/", "stm32_V1.2-a.bin", true},
        {"/mnt/nand1-2/fwtemp/pkg/firmware", "missing.bin", false},
        {"/mnt/nand1-2/fwtemp/pkg/firmware", "", false},
        {"/mnt/nand1-2/fwtemp/pkg/firmware", nullptr, false},
        {"/mnt/nand1-2/fwtemp/pkg/firmware", ".hidden", false},
        {"/mnt/nand1-2/fwtemp/pkg/firmware", "../outside.bin", false},
        {"/mnt/nand1-2/fwtemp/pkg", "firmware/stm32_V1.2-a.bin", false},
        {"/mnt/nand1-2/fwtemp/pkg/firmware", " stm32_V1.2-a.bin", false},  // the ini text after '=' is untrimmed
        {"/mnt/nand1-2/fwtemp/pkg/firmware", "stm32_V1.2-a.bin\r", false},
    };
    for (const Row& r : rows) {
        // Labels a failure with its row; the row with the null name needs a text to stand in for
        // it.
        SCOPED_TRACE(r.name ? r.name : "(null)");
        FILE* f = Stm32FwImage_Open(r.folder, r.name);
        EXPECT_EQ(f != nullptr, r.opens);
        if (f) {
            char buf[8] = {};
            // "image" is five bytes and the buffer holds eight, so a longer file would give
            // another count.
            EXPECT_EQ(fread(buf, 1, sizeof buf, f), 5u);  // the file under the unit root
            fclose(f);
        }
    }
}

}  // namespace
