# The echo buss's tone impulse response and the vulf's impulse response and calibration table,
# written by their models at build time.
brizzer_add_tables(EchoBuss "Generating the echo buss's tone impulse response")
brizzer_add_tables(Vulf "Generating the vulf's impulse response and calibration table")
