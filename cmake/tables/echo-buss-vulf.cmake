# The echo buss's tone impulse response and the vulf's impulse response and calibration table,
# generated from their models at build time.
foreach(table EchoBuss Vulf)
    add_executable(${table}TableGenerator ${CMAKE_SOURCE_DIR}/tools/${table}TableGenerator.cpp)
    brizzer_warnings(${table}TableGenerator)
    set(output ${CMAKE_BINARY_DIR}/generated/${table}Tables.cpp)
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
        COMMAND ${table}TableGenerator ${output}
        DEPENDS ${table}TableGenerator
        COMMENT "Generating the ${table} tables"
        VERBATIM)
    target_sources(brizzer_engine PRIVATE ${output})
    set_source_files_properties(${output} PROPERTIES INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/modules)
endforeach()
