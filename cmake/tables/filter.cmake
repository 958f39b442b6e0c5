# The filter's compensation fits for the common rates above 44.1 kHz, made by the engine's own fit
# at build time.
brizzer_add_tables(Filter "Fitting the filter's compensation for the common rates" ${CMAKE_SOURCE_DIR}/modules/FilterFit.cpp)
