# qn_message_catalog(<target>
#     SOURCE <message source>          e.g. msgs/Morvane.msg
#     CATALOG <catalogue file name>    e.g. Quor.Morvane.cat
#     [SET <n> TABLE <name> [COUNT <n>]]
#     [TEST_ONLY])                      built for tests, never installed
#
# Compiles a message source into the catalogue <CATALOG> with gencat at build
# time, written to ${CMAKE_BINARY_DIR}/msgs/C/<CATALOG> and installed to
# <prefix>/usr/sbin/moxa/msgs/C, so that `cmake --install <build> --prefix
# <node root>` puts it where cu_catopen_1 looks under that path root.
#
# With TABLE, <target> is a static library holding the compiled default texts
# of set <SET>: `cu_mesgtbl_<TABLE>` (index = message number, COUNT entries,
# by default the highest number plus one; a number without a message holds
# the bad-id text) and `cu_badid_<TABLE>` ("Bad message id for message set
# <TABLE>"), declared in the generated header "cu_mesgtbl_<TABLE>.h". Without
# TABLE, <target> is a target that builds the catalogue only.
#
# The target's property QN_CATALOG_FILE holds the path of the built catalogue.
#
# The source is the gencat form, checked strictly: "$set <n>", "$quote <c>",
# "$ comment" lines, messages "<number> <text>" (quoted once $quote is given),
# escapes \n \t \v \b \r \f \\ \<quote> \ooo, a trailing backslash to go on in
# the next line. Every text must be a usable message text (printf conversions
# all positional or all plain; "%%" for a percent sign). Message 0 goes into
# the table only.
function(qn_message_catalog target)
  cmake_parse_arguments(A "TEST_ONLY" "SOURCE;CATALOG;SET;TABLE;COUNT" "" ${ARGN})
  if(NOT A_SOURCE OR NOT A_CATALOG)
    message(FATAL_ERROR "qn_message_catalog(${target}): SOURCE and CATALOG are required")
  endif()
  if(A_CATALOG MATCHES "/" OR A_CATALOG MATCHES "^\\.")
    message(FATAL_ERROR "qn_message_catalog(${target}): CATALOG is a plain file name")
  endif()
  find_program(QN_GENCAT gencat REQUIRED)

  get_filename_component(source ${A_SOURCE} ABSOLUTE)
  set(gendir ${CMAKE_CURRENT_BINARY_DIR}/${target}_msgs)
  set(catdir ${CMAKE_BINARY_DIR}/msgs/C)
  set(plain ${gendir}/${A_CATALOG}.msg)
  set(catalog ${catdir}/${A_CATALOG})

  set(tool_args --source ${source} --gencat ${plain})
  set(tool_outputs ${plain})
  if(A_TABLE)
    if(NOT A_SET)
      message(FATAL_ERROR "qn_message_catalog(${target}): TABLE needs SET")
    endif()
    set(table_c ${gendir}/cu_mesgtbl_${A_TABLE}.c)
    set(table_h ${gendir}/cu_mesgtbl_${A_TABLE}.h)
    list(APPEND tool_args --set ${A_SET} --table ${A_TABLE} --c ${table_c} --h ${table_h})
    if(A_COUNT)
      list(APPEND tool_args --count ${A_COUNT})
    endif()
    list(APPEND tool_outputs ${table_c} ${table_h})
  endif()

  add_custom_command(
    OUTPUT ${tool_outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gendir}
    COMMAND qn_msgtable ${tool_args}
    DEPENDS ${source} qn_msgtable
    COMMENT "Checking message source ${A_SOURCE}"
    VERBATIM)
  # gencat merges into a catalogue that exists: always build a new one, and
  # replace the old one only when the new one is complete.
  add_custom_command(
    OUTPUT ${catalog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${catdir}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${catalog}.tmp
    COMMAND ${QN_GENCAT} --new -o ${catalog}.tmp ${plain}
    COMMAND ${CMAKE_COMMAND} -E rename ${catalog}.tmp ${catalog}
    DEPENDS ${plain}
    COMMENT "Compiling message catalogue ${A_CATALOG}"
    VERBATIM)
  add_custom_target(${target}_catalog ALL DEPENDS ${catalog})

  if(A_TABLE)
    add_library(${target} STATIC ${table_c})
    target_include_directories(${target} PUBLIC ${gendir})
    # A generated C table that links nothing: below every library.
    qn_layer(${target} 5 C_ONLY)
    add_dependencies(${target} ${target}_catalog)
  else()
    add_custom_target(${target} ALL DEPENDS ${target}_catalog)
  endif()
  set_property(TARGET ${target} PROPERTY QN_CATALOG_FILE ${catalog})
  if(NOT A_TEST_ONLY)
    install(FILES ${catalog} DESTINATION usr/sbin/moxa/msgs/C)
  endif()
endfunction()
