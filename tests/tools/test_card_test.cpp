// The test card maker and the still pictures of a unit root.
#include <gtest/gtest.h>

#include <string>

#include "support/jpeg_judge.h"
#include "support/unit_root.h"

namespace {

const std::string kCard = STATION_BINARY_DIR "/bin/test_card";

// Both still pictures are baseline 640 x 480 test cards; their labels tell them apart.
TEST(TestCard, UnitRootCarriesBothStillPictures)
{
    UnitRoot_Fixture root;
    const JudgedJpeg bg = Judge_DecodeJpegFile(root.Path("/mnt/nand1-2/res/background.jpg"));
    const JudgedJpeg inner = Judge_DecodeJpegFile(root.Path("/mnt/nand1-2/Video_InnerPlay.jpg"));
    for (const JudgedJpeg* j : {&bg, &inner}) {
        ASSERT_TRUE(j->ok);
        EXPECT_EQ(j->w, 640);
        EXPECT_EQ(j->h, 480);
        EXPECT_FALSE(j->progressive);
    }
    EXPECT_NE(bg.px, inner.px);
}

TEST(TestCard, SizesProgressionAndUsage)
{
    UnitRoot_Fixture root;
    const std::string out = root.Path("/tmp/card.jpg");
    ASSERT_EQ(Test_RunProgram({kCard, "--size", "320x240", "--progressive", "SMALL", out}), 0);
    JudgedJpeg j = Judge_DecodeJpegFile(out);
    ASSERT_TRUE(j.ok);
    EXPECT_EQ(j.w, 320);
    EXPECT_EQ(j.h, 240);
    EXPECT_TRUE(j.progressive);
    EXPECT_EQ(Test_RunProgram({kCard, "ONLY_A_LABEL"}), 2);
    EXPECT_EQ(Test_RunProgram({kCard, "--size", "4x4", "X", out}), 2);
    EXPECT_EQ(Test_RunProgram({kCard, "X", root.Path("/no/such/folder/card.jpg")}), 1);
}

}  // namespace
