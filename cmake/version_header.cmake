# Writes quillmere_version.h with the version and the git commit of the source
# tree; rewritten only when the text changes, so an unchanged commit rebuilds nothing.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
# The release time is the commit's time in UTC.
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC git -C ${SOURCE_DIR} log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ
  OUTPUT_VARIABLE released OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT released MATCHES "^[0-9T:-]+Z$")
  set(released "1970-01-01T00:00:00Z")
endif()
set(text "// Generated at build time.\n#pragma once\n#define QUILLMERE_VERSION \"${VERSION}\"\n#define QUILLMERE_COMMIT \"${commit}\"\n#define QUILLMERE_RELEASE_DATE \"${released}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
