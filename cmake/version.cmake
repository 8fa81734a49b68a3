# cmake -DSOURCE=<tree> -DOUT=<file.cpp> -DVERSION=<x.y.z> -P version.cmake
#
# Writes the version and the commit the binary is built from, rewriting the
# file only when they changed so that an unchanged tree relinks nothing.
execute_process(COMMAND git -C "${SOURCE}" rev-parse --short=12 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
else()
  execute_process(COMMAND git -C "${SOURCE}" status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT dirty STREQUAL "")
    string(APPEND commit "-modified")
  endif()
endif()
set(text "// Made by cmake/version.cmake at build time.\nextern const char* const kHalvecVersion;\nextern const char* const kHalvecCommit;\nconst char* const kHalvecVersion = \"${VERSION}\";\nconst char* const kHalvecCommit = \"${commit}\";\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
