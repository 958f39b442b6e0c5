# Shared DSP building blocks and the platform vector/FFT layer, compiled into brizzer_engine.
set(BRIZZER_DSP_SOURCES)
