# halvec_folder(<target> [DEPS <targets>...])
#
# One library target per source folder. Every *.cpp of the folder that is not a
# *_test.cpp, *_bench.cpp or *_fuzz.cpp goes into the library; *_test.cpp files
# form the folder's GoogleTest executable (label "unit"), *_bench.cpp files its
# Google Benchmark executable, and each *_fuzz.cpp a libFuzzer target of its own
# when HALVEC_FUZZ is on (clang). New files need no CMake edit. HALVEC_TESTS and
# HALVEC_BENCHMARKS off leave out the test and benchmark executables.
#
# Every fuzz target has a seed corpus beside it, corpus/<target>/ (a few small
# real inputs); the test fuzz_<target> (label "fuzz") runs each seed once, so a
# target that no longer builds or crashes on its seeds fails ctest.
function(halvec_folder target)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  halvec_record_layer(${target} "${ARG_DEPS}" "${ARG_TEST_DEPS}")
  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(lib_sources "")
  set(test_sources "")
  set(bench_sources "")
  set(fuzz_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources "${src}")
    elseif(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
    elseif(src MATCHES "_bench\\.cpp$")
      list(APPEND bench_sources "${src}")
    else()
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()

  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  if(test_sources AND HALVEC_TESTS)
    add_executable(${target}_test ${test_sources})
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    # Parametrised cases are named by their table rows (halvec/testing/case_name.h);
    # without NO_PRETTY_VALUES the names would also carry the row's bytes, pointers
    # included, and change from one build to the next.
    gtest_discover_tests(${target}_test NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
    set_property(GLOBAL APPEND PROPERTY HALVEC_TEST_TARGETS ${target}_test)
  endif()

  if(HALVEC_FUZZ)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(name "${src}" NAME_WE)
      add_executable(${name} "${src}")
      target_link_libraries(${name} PRIVATE ${target} ${ARG_TEST_DEPS})
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
      file(GLOB seeds CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}/*")
      if(NOT seeds)
        message(FATAL_ERROR "${name}: no seed inputs in ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}/")
      endif()
      # Given files rather than a directory, libFuzzer runs each once and stops.
      add_test(NAME fuzz_${name} COMMAND ${name} ${seeds})
      set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 300)
      set_property(GLOBAL APPEND PROPERTY HALVEC_TEST_TARGETS ${name})
    endforeach()
  endif()

  if(bench_sources AND HALVEC_BENCHMARKS)
    add_executable(${target}_bench ${bench_sources})
    target_link_libraries(${target}_bench PRIVATE ${target} ${ARG_TEST_DEPS} benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()

# halvec_plugin(<target> [DEPS ...]): a plugin folder. Plugins register themselves
# from static initialisers, so the server links them whole.
function(halvec_plugin target)
  halvec_folder(${target} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY HALVEC_PLUGINS ${target})
endfunction()

# The layer check. Every folder library records its own folder and the folder
# libraries it links; halvec_check_layers() then writes, for each folder, the
# folders whose headers it may include (itself and everything it links, directly
# or not) and makes the build run cmake/check_layers.cmake over the sources, so
# that an include of a higher layer's header fails the build, and so does a
# pair of folders linked both ways (the engine and the reporting above it, say).
function(halvec_record_layer target deps test_deps)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY HALVEC_LAYER_TARGETS ${target})
  set_property(GLOBAL PROPERTY HALVEC_LAYER_FOLDER_${target} "${folder}")
  set_property(GLOBAL PROPERTY HALVEC_LAYER_DEPS_${target} "${deps}")
  set_property(GLOBAL PROPERTY HALVEC_LAYER_TEST_DEPS_${target} "${test_deps}")
endfunction()

# Folders reachable from the given targets through recorded DEPS.
function(halvec_layer_closure out)
  set(seen "")
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen)
      continue()
    endif()
    get_property(folder GLOBAL PROPERTY HALVEC_LAYER_FOLDER_${t})
    if(NOT folder)
      continue()  # an outside library
    endif()
    list(APPEND seen ${t})
    get_property(deps GLOBAL PROPERTY HALVEC_LAYER_DEPS_${t})
    list(APPEND todo ${deps})
  endwhile()
  set(folders "")
  foreach(t IN LISTS seen)
    get_property(folder GLOBAL PROPERTY HALVEC_LAYER_FOLDER_${t})
    list(APPEND folders "${folder}")
  endforeach()
  set(${out} "${folders}" PARENT_SCOPE)
endfunction()

function(halvec_check_layers)
  get_property(targets GLOBAL PROPERTY HALVEC_LAYER_TARGETS)
  set(map "")
  set(sources "")
  foreach(t IN LISTS targets)
    get_property(folder GLOBAL PROPERTY HALVEC_LAYER_FOLDER_${t})
    get_property(test_deps GLOBAL PROPERTY HALVEC_LAYER_TEST_DEPS_${t})
    halvec_layer_closure(allowed ${t})
    halvec_layer_closure(test_allowed ${t} ${test_deps})
    list(JOIN allowed "," allowed)
    list(JOIN test_allowed "," test_allowed)
    string(APPEND map "${folder}|${allowed}|${test_allowed},halvec/testing\n")
    file(GLOB folder_sources "${PROJECT_SOURCE_DIR}/${folder}/*.cpp" "${PROJECT_SOURCE_DIR}/${folder}/*.h")
    list(APPEND sources ${folder_sources})
  endforeach()
  set(map_file "${CMAKE_BINARY_DIR}/layers.txt")
  file(WRITE "${map_file}" "${map}")
  set(stamp "${CMAKE_BINARY_DIR}/layers.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DMAP=${map_file} -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS ${sources} "${map_file}" "${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake"
    COMMENT "Checking that no library includes a higher layer's header"
    VERBATIM)
  add_custom_target(halvec_layers ALL DEPENDS "${stamp}")
  if(HALVEC_TESTS)
    # The check itself, on small trees that break the rule in each way it knows.
    add_test(NAME check_layers COMMAND ${CMAKE_COMMAND} -DCHECK=${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
                                       -DWORK=${CMAKE_BINARY_DIR}/check_layers_test
                                       -P ${PROJECT_SOURCE_DIR}/cmake/check_layers_test.cmake)
    set_tests_properties(check_layers PROPERTIES LABELS unit)
  endif()
endfunction()

# halvec_tests: every unit test executable and fuzz target, without the server,
# the benchmarks and the load tool, for builds that only run `ctest -L unit` and
# `ctest -L fuzz` (the sanitizer build).
function(halvec_test_target)
  get_property(targets GLOBAL PROPERTY HALVEC_TEST_TARGETS)
  add_custom_target(halvec_tests DEPENDS ${targets})
endfunction()
