# The drive module's Zener THD and Decap E tables, generated from their models at build time.
add_executable(DriveTableGenerator ${CMAKE_SOURCE_DIR}/tools/DriveTableGenerator.cpp)
brizzer_warnings(DriveTableGenerator)

set(BRIZZER_DRIVE_TABLES ${CMAKE_BINARY_DIR}/generated/DriveTables.cpp)
add_custom_command(
    OUTPUT ${BRIZZER_DRIVE_TABLES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND DriveTableGenerator ${BRIZZER_DRIVE_TABLES}
    DEPENDS DriveTableGenerator
    COMMENT "Generating the drive tables"
    VERBATIM)
target_sources(brizzer_engine PRIVATE ${BRIZZER_DRIVE_TABLES})
set_source_files_properties(${BRIZZER_DRIVE_TABLES} PROPERTIES INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/modules)
