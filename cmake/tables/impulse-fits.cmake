# The echo buss's and the vulf's responses fitted to the common rates above 44.1 kHz, made by the
# resampler's own fit at build time from their generated 44.1 kHz responses.
brizzer_add_tables(ImpulseFit "Fitting the echo buss and vulf responses to the common rates"
    ${CMAKE_SOURCE_DIR}/modules/ImpulseResampler.cpp
    ${CMAKE_BINARY_DIR}/generated/EchoBussTables.cpp
    ${CMAKE_BINARY_DIR}/generated/VulfTables.cpp)
target_include_directories(ImpulseFitTableGenerator PRIVATE ${CMAKE_SOURCE_DIR}/modules)
