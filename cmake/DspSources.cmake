# Shared DSP building blocks and the platform vector/FFT layer, compiled into brizzer_engine.
set(BRIZZER_DSP_SOURCES
    ${CMAKE_SOURCE_DIR}/modules/FirKernel.cpp
    ${CMAKE_SOURCE_DIR}/modules/PartitionedConvolver.cpp
    ${CMAKE_SOURCE_DIR}/modules/FirDesign.cpp
    ${CMAKE_SOURCE_DIR}/modules/ImpulseResampler.cpp
    ${CMAKE_SOURCE_DIR}/modules/MatchedOnePole.cpp
    ${CMAKE_SOURCE_DIR}/platform/VectorDsp.cpp
)
