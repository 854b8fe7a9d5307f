# The web console's pages (web/, Vue + Vite), built into <build>/web with the
# layout the host serves, installed into its web root.
include(GNUInstallDirs)
option(QUILLMERE_BUILD_WEB "Build the web console's pages (needs node and npm)" ON)
set(QUILLMERE_WEB_OUT ${CMAKE_BINARY_DIR}/web)
if(QUILLMERE_BUILD_WEB)
  file(GLOB_RECURSE quillmere_web_sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/web/src/*
    ${PROJECT_SOURCE_DIR}/web/public/*)
  add_custom_command(
    OUTPUT ${QUILLMERE_WEB_OUT}/v2/index.html
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-web build ${QUILLMERE_WEB_OUT}
    DEPENDS ${quillmere_web_sources}
      ${PROJECT_SOURCE_DIR}/web/index.html
      ${PROJECT_SOURCE_DIR}/web/package.json
      ${PROJECT_SOURCE_DIR}/web/package-lock.json
      ${PROJECT_SOURCE_DIR}/web/vite.config.ts
      ${PROJECT_SOURCE_DIR}/web/tsconfig.json
      ${PROJECT_SOURCE_DIR}/scripts/build-web
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/web
    COMMENT "Building the web console's pages"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(web ALL DEPENDS ${QUILLMERE_WEB_OUT}/v2/index.html)
  # Without node the folder is missing: the install leaves it out.
  install(DIRECTORY ${QUILLMERE_WEB_OUT}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/quillmere/web OPTIONAL)
endif()
if(QUILLMERE_BUILD_TESTS)
  # The pages' own logic (API client, option grouping, plots) under vitest.
  add_test(NAME web_unit_test COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-web test)
  set_tests_properties(web_unit_test PROPERTIES LABELS unit SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
