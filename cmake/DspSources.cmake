# The platform layer, compiled into brizzer_engine: the CPU dispatch and the vector/FFT layer. The
# shared DSP building blocks are units in modules/ and come in with the modules.
set(BRIZZER_DSP_SOURCES
    ${CMAKE_SOURCE_DIR}/platform/WidePath.cpp
    ${CMAKE_SOURCE_DIR}/platform/VectorDsp.cpp
    ${CMAKE_SOURCE_DIR}/platform/SplitFft.cpp
    ${CMAKE_SOURCE_DIR}/platform/WorkerPool.cpp
)
