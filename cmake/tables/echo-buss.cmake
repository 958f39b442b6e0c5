# The echo buss's stored tone impulse response, generated from its model at build time.
add_executable(EchoBussTableGenerator ${CMAKE_SOURCE_DIR}/tools/EchoBussTableGenerator.cpp)
brizzer_warnings(EchoBussTableGenerator)

set(BRIZZER_ECHO_BUSS_TABLES ${CMAKE_BINARY_DIR}/generated/EchoBussTables.cpp)
add_custom_command(
    OUTPUT ${BRIZZER_ECHO_BUSS_TABLES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND EchoBussTableGenerator ${BRIZZER_ECHO_BUSS_TABLES}
    DEPENDS EchoBussTableGenerator
    COMMENT "Generating the echo buss tables"
    VERBATIM)
target_sources(brizzer_engine PRIVATE ${BRIZZER_ECHO_BUSS_TABLES})
set_source_files_properties(${BRIZZER_ECHO_BUSS_TABLES} PROPERTIES INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/modules)
