# Tests of the shared DSP building blocks, compiled into brizzer_tests.
set(BRIZZER_DSP_TEST_SOURCES)
