# The link order of the project's libraries, checked when the build is
# configured. Each library names its layer where it is declared
# (qn_library(... LAYER <n>)); a library may link only libraries of a lower
# layer, and a library declared C_ONLY may link only other C_ONLY libraries.
# A link against a library of the same or a higher layer, or a C library
# linking C++, is a configure error that names both ends. docs/architecture.md
# lists the layers.

define_property(TARGET PROPERTY QN_LAYER BRIEF_DOCS "Link layer" FULL_DOCS "Link layer of a qn library")
define_property(TARGET PROPERTY QN_C_ONLY BRIEF_DOCS "Plain C" FULL_DOCS "A library that links C only")

# The direct qn link dependencies of a target, public and private.
function(_qn_direct_deps target out)
  get_target_property(type ${target} TYPE)
  set(deps)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(l ${target} LINK_LIBRARIES)
    if(l)
      list(APPEND deps ${l})
    endif()
  endif()
  get_target_property(i ${target} INTERFACE_LINK_LIBRARIES)
  if(i)
    list(APPEND deps ${i})
  endif()
  set(result)
  set(missing)
  foreach(d IN LISTS deps)
    # $<LINK_ONLY:x> wraps the private deps of static libraries.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
    if(TARGET ${d})
      list(APPEND result ${d})
    elseif(d MATCHES "^qn_")
      list(APPEND missing ${d})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} ${result} PARENT_SCOPE)
  set(${out}_missing ${missing} PARENT_SCOPE)
endfunction()

# Checks every library that declared a layer; called once, at the end of the
# top-level CMakeLists.txt.
function(qn_check_layers)
  get_property(libs GLOBAL PROPERTY QN_LAYERED_LIBRARIES)
  set(errors)
  foreach(lib IN LISTS libs)
    get_target_property(layer ${lib} QN_LAYER)
    get_target_property(c_only ${lib} QN_C_ONLY)
    _qn_direct_deps(${lib} deps)
    foreach(gone IN LISTS deps_missing)
      list(APPEND errors "${lib} links ${gone}, which is not a library of this build (is its room in QN_DIRS?)")
    endforeach()
    foreach(dep IN LISTS deps)
      get_target_property(dep_layer ${dep} QN_LAYER)
      if(dep_layer AND NOT dep_layer LESS layer)
        list(APPEND errors "${lib} (layer ${layer}) links ${dep} (layer ${dep_layer}), which is not below it")
      endif()
      if(c_only)
        get_target_property(dep_c ${dep} QN_C_ONLY)
        get_target_property(dep_imported ${dep} IMPORTED)
        if(NOT dep_c AND NOT dep_imported)
          list(APPEND errors "${lib} is plain C but links ${dep}, which is not")
        endif()
      endif()
    endforeach()
  endforeach()
  if(errors)
    list(JOIN errors "\n  " text)
    message(FATAL_ERROR "Link order broken:\n  ${text}")
  endif()
endfunction()

# Declares a library's layer (and, with C_ONLY, that it is plain C). Called by
# qn_library; a library made with add_library calls it directly.
function(qn_layer target layer)
  cmake_parse_arguments(A "C_ONLY" "" "" ${ARGN})
  set_target_properties(${target} PROPERTIES QN_LAYER ${layer})
  if(A_C_ONLY)
    set_target_properties(${target} PROPERTIES QN_C_ONLY TRUE)
  endif()
  set_property(GLOBAL APPEND PROPERTY QN_LAYERED_LIBRARIES ${target})
endfunction()
