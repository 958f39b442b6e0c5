# The cassette's 132 tape responses, written by their model at build time.
brizzer_add_tables(Cassette "Generating the cassette's tape responses")
