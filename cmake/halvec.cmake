# halvec_folder(<target> [DEPS <targets>...])
#
# One library target per source folder. Every *.cpp of the folder that is not a
# *_test.cpp, *_bench.cpp or *_fuzz.cpp goes into the library; *_test.cpp files
# form the folder's GoogleTest executable (label "unit"), *_bench.cpp files its
# Google Benchmark executable, and each *_fuzz.cpp a libFuzzer target of its own
# when HALVEC_FUZZ is on (clang). New files need no CMake edit.
function(halvec_folder target)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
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

  if(test_sources)
    add_executable(${target}_test ${test_sources})
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}_test PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
  endif()

  if(HALVEC_FUZZ)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(name "${src}" NAME_WE)
      add_executable(${name} "${src}")
      target_link_libraries(${name} PRIVATE ${target} ${ARG_TEST_DEPS})
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    endforeach()
  endif()

  if(bench_sources)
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
