# Helpers shared by every folder's CMakeLists.

set(QUILLMERE_WARNINGS -Wall -Wextra)
if(QUILLMERE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# quillmere_add_library(<name> DIR <folder> [EXCLUDE <subfolders...>] [DEPS <libs...>])
# One static library per source folder: every .cpp below <folder> except main.cpp
# files and the listed subfolders (which are libraries of their own). New files
# are picked up at the next configure (CONFIGURE_DEPENDS).
function(quillmere_add_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp ${ARG_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  foreach(sub ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${ARG_DIR}/${sub}/")
  endforeach()
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QUILLMERE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# quillmere_add_test_dir(<name> DIR <folder> [LABEL unit|integration] [DEPS <libs...>])
# One test program per tests/ folder, from its *_test.cpp files.
function(quillmere_add_test_dir name)
  cmake_parse_arguments(ARG "" "DIR;LABEL" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${QUILLMERE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} quillmere_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # A configuration folder inside the build tree, so no test ever reads or
  # writes the home folder; tests that need a private one set their own.
  set(config_dir ${CMAKE_BINARY_DIR}/test-config/${name})
  file(MAKE_DIRECTORY ${config_dir})
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL}
      ENVIRONMENT "CONFIGURATION_DIRECTORY=${config_dir}"
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${name}.")
endfunction()
