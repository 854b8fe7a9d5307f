# Runs CTest on the probe's tests (run_result_probe.cpp) as the project
# registers them and checks how it counts each: a failed suite set-up is a
# failure whatever GoogleTest printed after it, a skip is a skip, and a
# missing installed program is a skip outside CI and a failure in CI; a test
# or suite that leaves a variable set fails with its name and both values.
#   cmake -DCTEST=<ctest> -DPROBE_DIR=<folder> -P check_run_results.cmake
set(expected_outside_ci
  "suite_setup_fails.counts_as_failed=Failed"
  "setup_skips.counts_as_skipped=Skipped"
  "run_result.a_skip_counts_as_skipped=Skipped"
  "run_result.a_missing_program_is_a_skip_outside_ci_and_a_failure_in_ci=Skipped"
  "run_result.a_failure_after_the_skip_marker_counts_as_failed=Failed"
  "run_result.a_pass_counts_as_passed=Passed"
  "run_result.a_variable_left_set_counts_as_failed=Failed"
  "suite_leaves_a_variable.counts_as_failed=Failed")

set(failures "")
foreach(mode outside_ci in_ci)
  if(mode STREQUAL "in_ci")
    set(env --unset=CI CI=true)
  else()
    set(env --unset=CI)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} ${CTEST} --test-dir ${PROBE_DIR} --no-tests=error --output-on-failure
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 120)
  if(status EQUAL 0)
    string(APPEND failures "${mode}: ctest passed although some of the tests fail\n")
  endif()
  foreach(entry ${expected_outside_ci})
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 name)
    list(GET pair 1 want)
    if(mode STREQUAL "in_ci" AND name MATCHES "a_missing_program")
      set(want Failed)
    endif()
    string(REPLACE "." "\\." name_re "${name}")
    if(NOT out MATCHES "run_result_probe\\.${name_re} [^\n]*(Passed|\\*\\*\\*Failed|\\*\\*\\*Skipped)")
      string(APPEND failures "${mode}: no result for ${name}\n")
      continue()
    endif()
    set(got "${CMAKE_MATCH_1}")
    string(REPLACE "***" "" got "${got}")
    if(NOT got STREQUAL want)
      string(APPEND failures "${mode}: ${name} counted ${got}, expected ${want}\n")
    endif()
  endforeach()
  foreach(variable QM_PROBE_LEFT_SET QM_PROBE_SUITE_LEFT_SET)
    if(NOT out MATCHES "\n${variable}: before \\(unset\\), after \"left\"")
      string(APPEND failures "${mode}: ${variable}, left set, is not named with both values\n")
    endif()
  endforeach()
  if(failures)
    string(APPEND failures "--- ctest output (${mode}) ---\n${out}${err}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "every probe test counted as expected, outside CI and in CI")
