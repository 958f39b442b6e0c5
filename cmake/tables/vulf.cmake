# The vulf's impulse response and calibration table, generated from their models at build time.
add_executable(VulfTableGenerator ${CMAKE_SOURCE_DIR}/tools/VulfTableGenerator.cpp)
brizzer_warnings(VulfTableGenerator)

set(BRIZZER_VULF_TABLES ${CMAKE_BINARY_DIR}/generated/VulfTables.cpp)
add_custom_command(
    OUTPUT ${BRIZZER_VULF_TABLES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND VulfTableGenerator ${BRIZZER_VULF_TABLES}
    DEPENDS VulfTableGenerator
    COMMENT "Generating the vulf tables"
    VERBATIM)
target_sources(brizzer_engine PRIVATE ${BRIZZER_VULF_TABLES})
set_source_files_properties(${BRIZZER_VULF_TABLES} PROPERTIES INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/modules)
