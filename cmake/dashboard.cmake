# The dashboard's web app: dashboard/ holds its sources, dashboard/dist the
# built files the gateway serves. dist is committed, so a machine without
# Node.js still serves a working dashboard; with npm the build remakes dist
# when the sources changed (content, not timestamps: a fresh checkout whose
# sources match dist.sha256 builds nothing). CI turns HALVEC_DASHBOARD_REBUILD
# off: it never writes into the source tree, and scripts/lint fails instead
# when dist does not match its sources.
option(HALVEC_DASHBOARD_REBUILD "Rebuild dashboard/dist when its sources changed" ON)
set(HALVEC_DASHBOARD_DIR "${CMAKE_SOURCE_DIR}/dashboard")
find_program(HALVEC_NPM npm)
find_program(HALVEC_NODE node)

file(GLOB_RECURSE dashboard_sources CONFIGURE_DEPENDS
  "${HALVEC_DASHBOARD_DIR}/src/*" "${HALVEC_DASHBOARD_DIR}/public/*")
list(APPEND dashboard_sources
  "${HALVEC_DASHBOARD_DIR}/index.html" "${HALVEC_DASHBOARD_DIR}/package.json"
  "${HALVEC_DASHBOARD_DIR}/package-lock.json" "${HALVEC_DASHBOARD_DIR}/vite.config.ts"
  "${HALVEC_DASHBOARD_DIR}/tsconfig.json")

if(HALVEC_NPM AND HALVEC_NODE)
  # npm ci whenever the lock file is newer than the installed tree (or there
  # is none). Nothing here downloads a browser: playwright-core has none.
  set(dashboard_modules "${HALVEC_DASHBOARD_DIR}/node_modules/.package-lock.json")
  add_custom_command(OUTPUT "${dashboard_modules}"
    COMMAND ${CMAKE_COMMAND} -E env PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
            ${HALVEC_NPM} ci --no-audit --no-fund --loglevel=error
    DEPENDS "${HALVEC_DASHBOARD_DIR}/package-lock.json" "${HALVEC_DASHBOARD_DIR}/package.json"
    WORKING_DIRECTORY "${HALVEC_DASHBOARD_DIR}"
    COMMENT "Installing the dashboard's npm packages"
    VERBATIM)
  add_custom_target(dashboard_modules ALL DEPENDS "${dashboard_modules}")

  if(HALVEC_DASHBOARD_REBUILD)
    set(dashboard_stamp "${CMAKE_BINARY_DIR}/dashboard.stamp")
    add_custom_command(OUTPUT "${dashboard_stamp}"
      COMMAND ${CMAKE_COMMAND} -DDIR=${HALVEC_DASHBOARD_DIR} -DNPM=${HALVEC_NPM} -DSTAMP=${dashboard_stamp}
              -P "${CMAKE_SOURCE_DIR}/cmake/dashboard_build.cmake"
      DEPENDS ${dashboard_sources} "${dashboard_modules}" "${CMAKE_SOURCE_DIR}/cmake/dashboard_build.cmake"
      COMMENT "Building the dashboard (when its sources changed)"
      VERBATIM)
    add_custom_target(dashboard ALL DEPENDS "${dashboard_stamp}")
  endif()

  # The page's parsing and arithmetic (dashboard/test), in Node without a browser.
  add_test(NAME dashboard_helpers COMMAND ${HALVEC_NPM} test --silent WORKING_DIRECTORY "${HALVEC_DASHBOARD_DIR}")
  set_tests_properties(dashboard_helpers PROPERTIES LABELS unit)
else()
  message(STATUS "npm not found: the dashboard is served as committed in dashboard/dist and not rebuilt")
endif()
