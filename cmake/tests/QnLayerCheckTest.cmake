# The layer check refuses what it is there to refuse: each planted link
# fails the configure step with its own message, and the project without
# one configures. Run as `cmake -DQN_SOURCE_DIR=<tree> -DWORK=<dir> -P`.
cmake_minimum_required(VERSION 3.25)
set(cases
  "ok\;"
  "upward\;mid \\(layer 20\\) links high \\(layer 30\\), which is not below it"
  "same_layer\;mid \\(layer 20\\) links mid2 \\(layer 20\\), which is not below it"
  "c_links_cxx\;low is plain C but links low_cxx, which is not"
  "missing\;high links qn_not_in_this_build, which is not a library of this build")
set(failures 0)
foreach(c IN LISTS cases)
  list(GET c 0 name)
  list(GET c 1 expected)
  set(dir ${WORK}/${name})
  file(REMOVE_RECURSE ${dir})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${QN_SOURCE_DIR}/cmake/tests/layer_check -B ${dir}
            -DQN_SOURCE_DIR=${QN_SOURCE_DIR} -DCASE=${name}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: a project without a planted link was refused:\n${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(rc EQUAL 0)
    message(SEND_ERROR "${name}: the planted link was not refused")
    math(EXPR failures "${failures} + 1")
  elseif(NOT err MATCHES "Link order broken" OR NOT err MATCHES "${expected}")
    message(SEND_ERROR "${name}: refused, but not for the planted link:\n${err}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "${name}: refused as it should be")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer-check cases wrong")
endif()
