# Tests of the shared DSP building blocks, compiled into brizzer_tests.
set(BRIZZER_DSP_TEST_SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/DspFirKernelTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/DspVectorTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/DspConvolverTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/DspFirDesignTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/DspResamplerTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/DspMatchedOnePoleTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/DspFrameworkFftTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/DspDelayRingTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/DspDesignCacheTests.cpp
)
