# Precomputed tables files, written at build time by write_tables and
# installed beside the module: the first use of an encoding then maps and
# checks its tables instead of building them (six to eight times faster), and
# processes share them. The module works the same without them.
set(PRECOMPUTED_TABLES
  ${CMAKE_CURRENT_BINARY_DIR}/precomputed_cl100k.bin
  ${CMAKE_CURRENT_BINARY_DIR}/precomputed_o200k.bin)
add_custom_command(
  OUTPUT ${PRECOMPUTED_TABLES}
  COMMAND write_tables ${CMAKE_CURRENT_BINARY_DIR}
  DEPENDS write_tables
  COMMENT "Writing the precomputed tables files")
add_custom_target(precomputed_tables ALL DEPENDS ${PRECOMPUTED_TABLES})
install(FILES ${PRECOMPUTED_TABLES} DESTINATION quillon)
