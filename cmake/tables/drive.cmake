# The drive module's Zener THD and Decap E tables, generated from their models at build time.
brizzer_add_tables(Drive "Generating the drive tables")
