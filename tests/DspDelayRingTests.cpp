#include "../modules/DelayRing.h"

#include <gtest/gtest.h>

#include <vector>

namespace BRIZZER_TEST_FILE
{
// The runs give what a step per sample gives: the delayed samples and the ring left behind, for
// delays shorter and longer than the blocks, blocks of one sample and blocks past one run.
TEST(DelayRing, RunsEqualTheStepPerSample)
{
    for (int delay : {0, 1, 2, 5, 255, 300})
        for (int block : {1, 3, 256, 257, 700})
        {
            StereoRing runs, steps;
            runs.resize(delay);
            steps.resize(delay);
            const int n = 2000;
            std::vector<float> l(n), r(n);
            for (int i = 0; i < n; ++i)
            {
                l[(size_t)i] = (float)(i + 1);
                r[(size_t)i] = -(float)(i + 1) * 0.5f;
            }
            std::vector<float> sl = l, sr = r;
            for (int i = 0; i < n; ++i)
                steps.process(sl[(size_t)i], sr[(size_t)i]);
            for (int done = 0; done < n; done += block)
                runs.process(l.data() + done, r.data() + done, std::min(block, n - done));
            for (int i = 0; i < n; ++i)
            {
                ASSERT_EQ(l[(size_t)i], i >= delay ? (float)(i + 1 - delay) : 0.0f)
                    << "delay " << delay << " block " << block << " sample " << i;
                ASSERT_EQ(l[(size_t)i], sl[(size_t)i]) << "delay " << delay << " block " << block;
                ASSERT_EQ(r[(size_t)i], sr[(size_t)i]) << "delay " << delay << " block " << block;
            }
            EXPECT_EQ(runs.pos, steps.pos) << "delay " << delay << " block " << block;
            EXPECT_EQ(runs.l, steps.l) << "delay " << delay << " block " << block;
            EXPECT_EQ(runs.r, steps.r) << "delay " << delay << " block " << block;
        }
}

} // namespace BRIZZER_TEST_FILE
