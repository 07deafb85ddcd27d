// Test entry for the client: every test runs headless unless the caller chose
// other drivers. Set here rather than through ctest, so a test binary started
// by hand or under a debugger behaves the same.
#include <gtest/gtest.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    setenv("SDL_VIDEO_DRIVER", "offscreen", 0);
    setenv("SDL_AUDIO_DRIVER", "dummy", 0);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
