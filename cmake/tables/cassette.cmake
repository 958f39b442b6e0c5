# The cassette's 132 tape responses, written by their model at build time.
brizzer_add_tables(Cassette "Generating the cassette's tape responses")
# The cassette's colour banks for 44.1 and 48 kHz, designed by the set-up's own minimum-phase
# design at build time from the generated tape responses.
brizzer_add_tables(CassetteColour "Designing the cassette's colour banks for the common rates"
    ${CMAKE_SOURCE_DIR}/modules/FirDesign.cpp
    ${CMAKE_SOURCE_DIR}/platform/VectorDsp.cpp
    ${CMAKE_SOURCE_DIR}/platform/SplitFft.cpp
    ${CMAKE_SOURCE_DIR}/modules/WidePath.cpp
    ${CMAKE_BINARY_DIR}/generated/CassetteTables.cpp)
target_include_directories(CassetteColourTableGenerator PRIVATE ${CMAKE_SOURCE_DIR}/modules)
target_link_libraries(CassetteColourTableGenerator PRIVATE PkgConfig::FFTW3)
