# cmake -DDIR=<dashboard> -DNPM=<npm> -DSTAMP=<file> -P dashboard_build.cmake
# Runs the dashboard's build when the hash of its sources differs from the
# one recorded with the committed dist, then records the new hash.
#
# cmake -DDIR=<dashboard> -DCHECK=ON -P dashboard_build.cmake
# Only compares: fails when the sources are not the ones dist was built from.
file(GLOB_RECURSE files RELATIVE "${DIR}" "${DIR}/src/*" "${DIR}/public/*")
list(APPEND files index.html package.json package-lock.json vite.config.ts tsconfig.json)
list(SORT files)
set(all "")
foreach(f IN LISTS files)
  file(SHA256 "${DIR}/${f}" h)
  string(APPEND all "${h}  ${f}\n")
endforeach()
string(SHA256 hash "${all}")

set(recorded "")
if(EXISTS "${DIR}/dist.sha256")
  file(READ "${DIR}/dist.sha256" recorded)
  string(STRIP "${recorded}" recorded)
endif()
if(CHECK)
  if(NOT recorded STREQUAL hash)
    message(FATAL_ERROR "dashboard: dist.sha256 (${recorded}) is not the hash of the sources (${hash}): "
                        "run `npm run build` in dashboard/ and commit dist/ and dist.sha256")
  endif()
  return()
endif()
if(NOT recorded STREQUAL hash OR NOT EXISTS "${DIR}/dist/index.html")
  message(STATUS "dashboard: sources changed, running npm run build")
  execute_process(COMMAND "${NPM}" run build --silent WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dashboard: npm run build failed (${rc})")
  endif()
  file(WRITE "${DIR}/dist.sha256" "${hash}\n")
endif()
file(TOUCH "${STAMP}")
