# cmake -DCHECK=<check_layers.cmake> -DWORK=<scratch directory> -P check_layers_test.cmake
cmake_minimum_required(VERSION 3.25)
#
# Runs the layer check over small trees made here, one per case: a source
# with one include, under a map of three layers (base, the engine, reporting
# above the engine), and what the check must say of it. A case passes when the
# check fails exactly when it should and names the fault.

set(three_layers
    "halvec/base|halvec/base|halvec/base,halvec/testing"
    "halvec|halvec,halvec/base|halvec,halvec/base,halvec/testing"
    "halvec/summary|halvec/summary,halvec,halvec/base|halvec/summary,halvec,halvec/base,halvec/testing")
# The same, but with the engine linking reporting back (a cycle of static libraries).
set(cycle
    "halvec/base|halvec/base|halvec/base,halvec/testing"
    "halvec|halvec,halvec/base,halvec/summary|halvec,halvec/base,halvec/summary,halvec/testing"
    "halvec/summary|halvec/summary,halvec,halvec/base|halvec/summary,halvec,halvec/base,halvec/testing")

# name | map | file | the line it includes | "" when the check passes, else what it says
set(cases
    "core_uses_base|three_layers|halvec/room.cpp|halvec/base/error.h|"
    "core_uses_reporting|three_layers|halvec/room.cpp|halvec/summary/summary.h|halvec/room.cpp includes halvec/summary/summary.h: halvec does not build on halvec/summary"
    "core_header_uses_reporting|three_layers|halvec/room.h|halvec/summary/metrics.h|halvec/room.h includes halvec/summary/metrics.h: halvec does not build on halvec/summary"
    "core_test_uses_reporting|three_layers|halvec/room_test.cpp|halvec/summary/summary.h|halvec/room_test.cpp includes halvec/summary/summary.h: halvec does not build on halvec/summary"
    "reporting_uses_core|three_layers|halvec/summary/summary.cpp|halvec/room.h|"
    "base_uses_core|three_layers|halvec/base/logger.cpp|halvec/room.h|halvec/base/logger.cpp includes halvec/room.h: halvec/base does not build on halvec"
    "test_uses_testing|three_layers|halvec/room_test.cpp|halvec/testing/media.h|"
    "library_uses_testing|three_layers|halvec/room.cpp|halvec/testing/media.h|halvec/room.cpp includes halvec/testing/media.h: halvec does not build on halvec/testing"
    "outside_header|three_layers|halvec/room.cpp|fmt/format.h|"
    "linked_both_ways|cycle|halvec/room.cpp|halvec/base/error.h|halvec and halvec/summary build on each other")

set(failed 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(LENGTH parts n)
  list(GET parts 0 name)
  list(GET parts 1 map)
  list(GET parts 2 file)
  list(GET parts 3 header)
  set(want "")
  if(n GREATER 4)
    list(GET parts 4 want)
  endif()

  set(root "${WORK}/${name}")
  file(REMOVE_RECURSE "${root}")
  foreach(folder halvec/base halvec halvec/summary halvec/testing)
    file(MAKE_DIRECTORY "${root}/${folder}")
  endforeach()
  file(WRITE "${root}/${file}" "#include \"${header}\"\n\nint x = 0;\n")
  list(JOIN ${map} "\n" map_text)
  file(WRITE "${root}/layers.txt" "${map_text}\n")

  execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${root} -DMAP=${root}/layers.txt -P "${CHECK}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(want STREQUAL "")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: the check failed, it should pass:\n${out}")
      math(EXPR failed "${failed} + 1")
    endif()
  else()
    string(FIND "${out}" "${want}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "${name}: want a failure saying \"${want}\", got status ${rc}:\n${out}")
      math(EXPR failed "${failed} + 1")
    endif()
  endif()
endforeach()
list(LENGTH cases total)
math(EXPR passed "${total} - ${failed}")
message(STATUS "layer check cases: ${passed} passed, ${failed} failed")
