# The cassette's 132 tape responses, written by their model at build time.
add_executable(CassetteTableGenerator ${CMAKE_SOURCE_DIR}/tools/CassetteTableGenerator.cpp)
brizzer_warnings(CassetteTableGenerator)

set(BRIZZER_CASSETTE_TABLES ${CMAKE_BINARY_DIR}/generated/CassetteTables.cpp)
add_custom_command(
    OUTPUT ${BRIZZER_CASSETTE_TABLES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND CassetteTableGenerator ${BRIZZER_CASSETTE_TABLES}
    DEPENDS CassetteTableGenerator
    COMMENT "Generating the cassette's tape responses"
    VERBATIM)
target_sources(brizzer_engine PRIVATE ${BRIZZER_CASSETTE_TABLES})
# Only the generated file needs the header's folder; the engine's own include paths stay as they are.
set_source_files_properties(${BRIZZER_CASSETTE_TABLES} PROPERTIES INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/modules)
