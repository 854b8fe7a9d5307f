# Helpers shared by every folder's CMakeLists.

set(QUILLMERE_WARNINGS -Wall -Wextra)

# GCC collects its garbage once its heap passes 128 MB and then at every
# doubling; a unity batch of our code takes 0.5 to 1 GB, so GCC spent 7 % of
# each compile collecting. From 512 MB it collects at most once, for up to
# a third more memory per compile; the generated code is the same.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:--param=ggc-min-heapsize=524288>)
endif()

# lld links the large test programs several times faster than the default
# linker (install-deps installs it); without it the default linker is used.
find_program(QUILLMERE_LLD ld.lld)
if(QUILLMERE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Without the time stamp in the precompiled header, ccache can reuse the
  # compiles that load it.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  # The Reed-Solomon tables are computed at compile time, past clang's default
  # constexpr step limit (GCC's is far higher).
  add_compile_options(-fconstexpr-steps=100000000)
endif()

# quillmere_precompile_tests(<target> <sources...>)
# With QUILLMERE_PCH (the -O0 sanitizer trees), precompiles the test programs'
# common headers (GoogleTest, GoogleMock, nlohmann/json, the standard library)
# for a target of four or more sources: each target makes its own, as the
# flags differ. At -O0 parsing them is a third of a test file's compile time;
# at -O2 code generation dominates and a precompiled header gains nothing, so
# the other trees go without.
# quillmere_test_program_code(<target>)
# A test program's own code (cases, fixtures) is compiled with -Og in the
# optimised builds: it halves the compile time of test code, the larger part
# of a clean build, and nothing it does is hot. The code under test, the
# support library and the benchmarks keep the build's optimisation. Its
# unity batches take up to sixteen sources (quillmere_unity).
#
# In the AddressSanitizer tree that code keeps AddressSanitizer but goes
# without UndefinedBehaviorSanitizer, whose checks cost more compile time at
# -O0 than AddressSanitizer's (a test unit: 57 s with both, 31.5 s with
# AddressSanitizer alone), and without the fuzzers' coverage, which only the
# code the fuzzers reach needs; the libraries under test keep all three.
function(quillmere_test_program_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
  set_target_properties(${target} PROPERTIES QUILLMERE_UNITY_MOST 16)
  if(QUILLMERE_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined,fuzzer-no-link)
  elseif(QUILLMERE_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

function(quillmere_precompile_tests target)
  list(LENGTH ARGN source_count)
  if(QUILLMERE_PCH AND source_count GREATER_EQUAL 4)
    target_precompile_headers(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/tests/support/precompiled.h>")
  endif()
endfunction()
if(QUILLMERE_FUZZ)
  # The fuzzers live in the AddressSanitizer tree (clang): its libraries
  # compile once, with coverage for libFuzzer as well, and serve both the
  # test programs and the fuzz targets. Only the fuzz targets link
  # libFuzzer's main (tests/fuzz); in the test programs the coverage
  # callbacks are the sanitizer runtime's empty defaults.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUILLMERE_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  set(QUILLMERE_SANITIZE ON)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(QUILLMERE_SANITIZE)
  # Undefined behaviour is an error, not a message the run goes past.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  # GCC names the sanitizer in __SANITIZE_ADDRESS__, clang 14 only through
  # __has_feature: the code asks this one name instead.
  add_compile_definitions(QUILLMERE_SANITIZE_ADDRESS)
  # The standard library's own bounds checks (operator[] of vectors and
  # strings, front/back of empty containers): an index one past the end that
  # AddressSanitizer cannot see inside a container's capacity aborts here.
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
  # GCC's sanitizer link specs turn Debian's default --as-needed off, and
  # clang never passes it; without it every library of every dependency is
  # loaded at start-up, which the tests of libraries loaded at run time
  # (dlopen) do not expect.
  add_link_options(-Wl,--as-needed)
  # Programs at fixed addresses: a position-independent one of this tree
  # carries 80 MB of relocations (a test program of 277 MB, 196 MB without),
  # and applying them costs every start a tenth of a CPU-second, paid by each
  # of about 2,000 test processes and host starts.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis gives false maybe-uninitialized warnings inside the
    # standard headers (std::regex, std::function) once ASan instruments them.
    list(APPEND QUILLMERE_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()
if(QUILLMERE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(QUILLMERE_SANITIZE_THREAD)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # ThreadSanitizer cannot see the fences Boost.Asio uses; GCC warns at
    # each of them.
    list(APPEND QUILLMERE_WARNINGS -Wno-tsan)
  endif()
endif()

# quillmere_unity(<target>)
# Batches of up to eight sources parse the shared heavy headers (Boost,
# FFmpeg, GoogleTest, the standard library) once per batch: a clean build
# costs a half to a quarter of the CPU time, which is what CI on two cores
# waits for. The test programs' own code takes batches of up to sixteen
# (quillmere_test_program_code): at -Og parsing and instantiating the shared
# headers is a larger part of its compile than at -O2, and sixteen cost the
# larger test programs a quarter to a third less CPU than eight, where the
# libraries gain little more than their batches' memory. The file-local names
# of one target's sources must therefore differ.
function(quillmere_unity target)
  if(QUILLMERE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
    # Sized once the folder has added all of the target's sources (a
    # deferred call reads its arguments when it runs, hence the EVAL).
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _quillmere_unity_batches ${target})")
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # A batch includes its sources, so GCC takes a test fixture in an
      # anonymous namespace for one in a header; within a batch it is not.
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
  endif()
endfunction()

# Batches of equal size, at most QUILLMERE_UNITY_MOST sources each (eight
# unless the target says otherwise): 9 sources make batches of 5 and 4, not 8
# and a lone file that parses every heavy header again for itself.
function(_quillmere_unity_batches target)
  get_target_property(most ${target} QUILLMERE_UNITY_MOST)
  if(NOT most)
    set(most 8)
  endif()
  get_target_property(sources ${target} SOURCES)
  set(count 0)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.(cpp|cxx|cc)$")
      # CMake compiles alone the sources it is told to and those with
      # flags of their own.
      set(alone OFF)
      foreach(property SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(value ${source} ${property})
        if(value)
          set(alone ON)
        endif()
      endforeach()
      if(NOT alone)
        math(EXPR count "${count} + 1")
      endif()
    endif()
  endforeach()
  set(size ${most})
  if(count GREATER most)
    math(EXPR batches "(${count} + ${most} - 1) / ${most}")
    math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${size})
endfunction()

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
  quillmere_unity(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QUILLMERE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# quillmere_discover_tests(<target> LABEL <label> [ENVIRONMENT <var=value...>] [PROPERTIES <more...>])
# Registers every GoogleTest case of <target> with CTest, one process each.
# A skip is read only from exit code 77, which tests/support/main returns
# when the run passed and everything it ran was skipped. GoogleTest's
# discovery also gives each test the skip pattern "[  SKIPPED ]", which
# matches the output of a run whose suite set-up failed and overrules its
# exit status, and a pattern cannot be taken back by setting another: so
# CTest reads the discovered tests through a file of ours that drops it
# (test_setup.* checks the result).
function(quillmere_discover_tests target)
  cmake_parse_arguments(ARG "" "LABEL" "ENVIRONMENT;PROPERTIES" ${ARGN})
  set(properties LABELS ${ARG_LABEL} SKIP_RETURN_CODE 77)
  if(ARG_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  get_property(includes_before DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  gtest_discover_tests(${target}
    PROPERTIES ${properties} ${ARG_PROPERTIES}
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${target}.")
  get_property(includes_after DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(POP_BACK includes_after gtest_include)
  # The discovery writes <base>_tests.cmake after each build; its
  # <base>_include.cmake reads it, or registers <target>_NOT_BUILT.
  string(REGEX REPLACE "_include\\.cmake$" "_tests.cmake" gtest_tests "${gtest_include}")
  set(our_include "${CMAKE_CURRENT_BINARY_DIR}/${target}_ctest_include.cmake")
  file(WRITE "${our_include}" "# ${target}'s discovered tests, without GoogleTest's skip pattern.
if(EXISTS \"${gtest_tests}\")
  file(READ \"${gtest_tests}\" discovered)
  string(REPLACE \"SKIP_REGULAR_EXPRESSION [==[\\\\[  SKIPPED \\\\]]==]\" \"\" discovered \"\${discovered}\")
  cmake_language(EVAL CODE \"\${discovered}\")
else()
  include(\"${gtest_include}\")
endif()
")
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${includes_before} "${our_include}")
  set_property(TARGET ${target} PROPERTY QUILLMERE_CTEST_INCLUDE "${our_include}")
endfunction()

# quillmere_whole_program_test(<target> [ENVIRONMENT <vars...>] [PROPERTIES <more...>])
# The program run whole in one process, in shuffled order, as the device
# guest, `--gtest_repeat` and a developer's run do: CTest runs each case in a
# process of its own, where a test that leaves the process changed goes
# unseen. Labelled `whole` (and nothing else), so `make test` leaves it out;
# CI runs it (.ci/run). GoogleTest prints the order's seed at the start.
# EXCLUDE names GoogleTest patterns left to CTest's process per case.
function(quillmere_whole_program_test target)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT;PROPERTIES;EXCLUDE" ${ARGN})
  set(filter)
  if(ARG_EXCLUDE)
    list(JOIN ARG_EXCLUDE ":" patterns)
    set(filter --gtest_filter=-${patterns})
  endif()
  add_test(NAME ${target}.whole_shuffled COMMAND ${target} --gtest_shuffle ${filter})
  set(properties LABELS whole SKIP_RETURN_CODE 77 TIMEOUT 2400)
  if(ARG_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  set_tests_properties(${target}.whole_shuffled PROPERTIES ${properties} ${ARG_PROPERTIES})
endfunction()

# quillmere_add_test_dir(<name> DIR <folder> [LABEL unit|integration] [DEPS <libs...>] [PROPERTIES <more...>]
#                        [WHOLE_EXCLUDE <patterns...>])
# One test program per tests/ folder, from its *_test.cpp files; PROPERTIES
# are set on each of its tests.
function(quillmere_add_test_dir name)
  cmake_parse_arguments(ARG "" "DIR;LABEL" "DEPS;PROPERTIES;WHOLE_EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${QUILLMERE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} quillmere_test_support quillmere_test_main GTest::gtest GTest::gmock)
  quillmere_precompile_tests(${name} ${sources})
  quillmere_unity(${name})
  quillmere_test_program_code(${name})
  # A configuration folder inside the build tree, so no test ever reads or
  # writes the home folder; tests that need a private one set their own.
  set(config_dir ${CMAKE_BINARY_DIR}/test-config/${name})
  file(MAKE_DIRECTORY ${config_dir})
  quillmere_discover_tests(${name} LABEL ${ARG_LABEL} ENVIRONMENT "CONFIGURATION_DIRECTORY=${config_dir}" PROPERTIES ${ARG_PROPERTIES})
  quillmere_whole_program_test(${name} ENVIRONMENT "CONFIGURATION_DIRECTORY=${config_dir}" PROPERTIES ${ARG_PROPERTIES}
    EXCLUDE ${ARG_WHOLE_EXCLUDE})
endfunction()
