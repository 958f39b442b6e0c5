# The cassette's 132 tape responses, written by their model at build time.
brizzer_add_tables(Cassette "Generating the cassette's tape responses")

# The cassette's colour bank for 48 kHz, compiled in from its stored bits (the generator's
# `design` mode writes them, by hand, with the set-up's own minimum-phase design).
set(BRIZZER_COLOUR_BANK ${CMAKE_SOURCE_DIR}/resources/cassette/colour-bank-48k.f64)
set(BRIZZER_COLOUR_TABLES ${CMAKE_BINARY_DIR}/generated/CassetteColourTables.cpp)
add_executable(CassetteColourTableGenerator ${CMAKE_SOURCE_DIR}/tools/CassetteColourTableGenerator.cpp
    ${CMAKE_SOURCE_DIR}/modules/FirDesign.cpp
    ${CMAKE_SOURCE_DIR}/platform/VectorDsp.cpp
    ${CMAKE_SOURCE_DIR}/platform/SplitFft.cpp
    ${CMAKE_SOURCE_DIR}/platform/WidePath.cpp
    ${CMAKE_BINARY_DIR}/generated/CassetteTables.cpp)
brizzer_warnings(CassetteColourTableGenerator)
target_include_directories(CassetteColourTableGenerator PRIVATE ${CMAKE_SOURCE_DIR}/modules)
target_link_libraries(CassetteColourTableGenerator PRIVATE brizzer_fftw)
add_custom_command(
    OUTPUT ${BRIZZER_COLOUR_TABLES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${BRIZZER_RUN_GENERATOR} $<TARGET_FILE:CassetteColourTableGenerator> embed 48000 ${BRIZZER_COLOUR_BANK} ${BRIZZER_COLOUR_TABLES}
    DEPENDS CassetteColourTableGenerator ${BRIZZER_COLOUR_BANK}
    COMMENT "Compiling in the cassette's colour bank for 48 kHz"
    VERBATIM)
target_sources(brizzer_engine PRIVATE ${BRIZZER_COLOUR_TABLES})
set_source_files_properties(${BRIZZER_COLOUR_TABLES} PROPERTIES INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/modules)
