# Shared target set-up. JUCE is compiled once, inside brizzer_engine; everything else links it
# and sees the same module headers and configuration through brizzer_engine_usage.

set(BRIZZER_JUCE_DEFINITIONS
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_CHECK_MEMORY_LEAKS=1
    JUCE_MODAL_LOOPS_PERMITTED=1) # tests pump the message loop; the plug-ins never do

# A logged assertion builds a string and writes it out, on whatever thread failed it: that has no
# place on a host's audio thread, and the checks alone keep the framework's lookup tables (the
# ladder's saturation) out of line, a seventh of the product's instructions. So a Release build, the
# one that ships, checks nothing; the others (the sanitizers' builds among them) log every
# assertion, and their tests fail on it.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
    set(brizzer_log_assertions_default OFF)
else()
    set(brizzer_log_assertions_default ON)
endif()
option(BRIZZER_LOG_ASSERTIONS "Log the framework's assertions in an optimised build"
    ${brizzer_log_assertions_default})
if(BRIZZER_LOG_ASSERTIONS)
    list(APPEND BRIZZER_JUCE_DEFINITIONS JUCE_LOG_ASSERTIONS=1)
endif()

function(brizzer_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers -ffp-contract=off)
endfunction()

# Nearly all of our sources see the framework through the audio-processors module, and with clang
# its headers and their template instances are most of each file's compile time: each of the large
# targets compiles them once. g++ would instantiate the templates again in every file, which is
# most of its time, so it gains too little to be worth the precompiled header. The framework's own
# module sources are compiled with their own configuration and take none.
option(BRIZZER_PCH "Precompile the framework's headers for the large targets (clang)" ON)
function(brizzer_framework_pch target)
    if(BRIZZER_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        target_precompile_headers(${target} PRIVATE
            <juce_audio_processors/juce_audio_processors.h> <juce_dsp/juce_dsp.h>)
    endif()
endfunction()

# Every test file costs g++ some seconds for the framework's headers alone, more than most of its
# tests: the test program compiles its files eight to a unit. Each file keeps its names in a
# namespace of its own, BRIZZER_TEST_FILE, which is anonymous when the files are compiled alone.
option(BRIZZER_UNITY_TESTS "Compile the test files several to a unit" ON)
function(brizzer_test_files_together target)
    if(BRIZZER_UNITY_TESTS)
        set_target_properties(${target} PROPERTIES
            UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8 UNITY_BUILD_UNIQUE_ID BRIZZER_TEST_FILE)
    else()
        target_compile_definitions(${target} PRIVATE BRIZZER_TEST_FILE=)
    endif()
endfunction()

function(brizzer_configure_juce_library target)
    # Hidden symbols: two of our plug-ins in one host process must not share JUCE's symbols.
    set_target_properties(${target} PROPERTIES
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN TRUE)
    target_link_libraries(${target}
        PRIVATE
            juce::juce_audio_utils
            juce::juce_dsp
        PUBLIC
            juce::juce_recommended_config_flags)
    target_compile_definitions(${target} PUBLIC ${BRIZZER_JUCE_DEFINITIONS})
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
        # Debian's JUCE decodes images with the system libraries; juce_add_* targets get them
        # automatically, a plain library has to ask.
        target_link_libraries(${target} PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
    endif()

    add_library(${target}_usage INTERFACE)
    target_include_directories(${target}_usage INTERFACE
        $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target}_usage INTERFACE
        $<TARGET_GENEX_EVAL:${target},$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>>)
    target_link_libraries(${target}_usage INTERFACE ${target})
endfunction()

# The framework with plug-in hosting switched on, for the programs that load the built bundles
# (the hosted tests and the host benches), so that the bundles themselves never contain host code.
# Hosting changes only the audio-processors module: that one is compiled again with it, and every
# other module's objects are the plug-ins' own (from `library`, built with the same settings).
function(brizzer_add_host_framework library)
    set(moduleObjects "$<FILTER:$<TARGET_OBJECTS:${library}>,INCLUDE,/juce_[a-z_]+/juce_[a-z0-9_]+\\.cpp\\.o$>")
    get_target_property(processorSources juce::juce_audio_processors INTERFACE_SOURCES)
    add_library(brizzer_host_framework STATIC
        ${processorSources}
        "$<FILTER:${moduleObjects},EXCLUDE,/juce_audio_processors/>")
    add_dependencies(brizzer_host_framework ${library})
    target_include_directories(brizzer_host_framework PUBLIC $<TARGET_PROPERTY:${library},INCLUDE_DIRECTORIES>)
    target_compile_definitions(brizzer_host_framework PUBLIC
        $<TARGET_GENEX_EVAL:${library},$<TARGET_PROPERTY:${library},COMPILE_DEFINITIONS>>
        JUCE_PLUGINHOST_VST3=1
        JUCE_PLUGINHOST_LV2=1)
    target_link_libraries(brizzer_host_framework
        PUBLIC juce::juce_recommended_config_flags juce::pkgconfig_JUCE_IMG_LINUX_DEPS
        INTERFACE $<LINK_ONLY:juce::juce_audio_utils> $<LINK_ONLY:juce::juce_dsp>)
endfunction()

# A plug-in's shared code links the library instead of compiling JUCE again.
function(brizzer_configure_plugin target lv2uri library)
    target_link_libraries(${target} PUBLIC ${library}_usage)
    target_compile_definitions(${target} PUBLIC "JucePlugin_LV2URI=\"${lv2uri}\"")
    brizzer_warnings(${target})
endfunction()

# One of our audio-effect plug-ins: stereo, no MIDI, its entry point compiled into its own
# shared code (each plug-in defines createPluginFilter) and everything else from a library.
function(brizzer_add_plugin target name code lv2uri entry library)
    juce_add_plugin(${target}
        PRODUCT_NAME "${name}"
        COMPANY_NAME "Ostrel"
        BUNDLE_ID "example.ostrel.${code}"
        PLUGIN_MANUFACTURER_CODE Ostr
        PLUGIN_CODE ${code}
        FORMATS ${BRIZZER_FORMATS}
        IS_SYNTH FALSE
        NEEDS_MIDI_INPUT FALSE
        NEEDS_MIDI_OUTPUT FALSE
        IS_MIDI_EFFECT FALSE
        EDITOR_WANTS_KEYBOARD_FOCUS TRUE
        VST3_CATEGORIES Fx
        AU_MAIN_TYPE kAudioUnitType_Effect
        LV2URI "${lv2uri}"
        COPY_PLUGIN_AFTER_BUILD FALSE)
    target_sources(${target} PRIVATE ${entry})
    target_link_libraries(${target} PRIVATE ${library})
    brizzer_configure_plugin(${target} "${lv2uri}" brizzer_engine)

    if(TARGET ${target}_LV2)
        brizzer_fix_lv2_scale_points(${target}_LV2)
    endif()

    # Release bundles ship without a symbol table (about 2.4 MB of each); the exported entry points
    # stay, and the tests, the benches and the other configurations keep their symbols.
    if(NOT APPLE)
        foreach(format IN ITEMS VST3 LV2)
            if(TARGET ${target}_${format})
                target_link_options(${target}_${format} PRIVATE $<$<CONFIG:Release>:LINKER:--strip-all>)
            endif()
        endforeach()
    endif()
endfunction()

# JUCE 7.0.5's LV2 wrapper writes the scale points of choice and toggle parameters at normalised
# values while their range and the values it accepts are plain. A step after JUCE's own manifest
# step (post-build steps run in the order they were added) rewrites them to plain values.
function(brizzer_fix_lv2_scale_points lv2target)
    if(NOT TARGET Lv2ScalePoints)
        add_executable(Lv2ScalePoints ${PROJECT_SOURCE_DIR}/tools/Lv2ScalePoints.cpp)
        brizzer_warnings(Lv2ScalePoints)
    endif()
    add_dependencies(${lv2target} Lv2ScalePoints)
    # A change of the tool relinks the bundle, so both manifest steps run again.
    set_property(TARGET ${lv2target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:Lv2ScalePoints>)
    add_custom_command(TARGET ${lv2target} POST_BUILD
        COMMAND Lv2ScalePoints "$<TARGET_FILE_DIR:${lv2target}>/dsp.ttl"
        VERBATIM)
endfunction()

# Tables that a generator in tools/ (<name>TableGenerator.cpp, standalone, with any framework-free
# engine sources given after the comment) writes at build time into <name>Tables.cpp, compiled
# into the engine. Only the generated file gets modules/ on its include path, so the engine's own
# flags stay as they are.
function(brizzer_add_tables name comment)
    set(generator ${name}TableGenerator)
    set(output ${CMAKE_BINARY_DIR}/generated/${name}Tables.cpp)
    add_executable(${generator} ${CMAKE_SOURCE_DIR}/tools/${generator}.cpp ${ARGN})
    brizzer_warnings(${generator})
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
        COMMAND ${BRIZZER_RUN_GENERATOR} $<TARGET_FILE:${generator}> ${output}
        DEPENDS ${generator}
        COMMENT "${comment}"
        VERBATIM)
    target_sources(brizzer_engine PRIVATE ${output})
    set_source_files_properties(${output} PROPERTIES INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/modules)
endfunction()
