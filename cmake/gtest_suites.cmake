# One ctest entry per GoogleTest suite instead of one per test: every test process of a
# sanitizer build pays about a second to start, which for hundreds of tests outweighs
# the tests themselves.
#
#   pendrel_add_test_suites(<target> [TIMEOUT <seconds>] [LABELS <label>...])
#
# After each build of <target> its suites are listed into <target>_suites.cmake, which
# ctest reads when it runs.
function(pendrel_add_test_suites target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -D "EXE=$<TARGET_FILE:${target}>" -D "OUT=${out}"
            -D "TIMEOUT=${ARG_TIMEOUT}" -D "LABELS=${ARG_LABELS}"
            -D "WORKDIR=${CMAKE_CURRENT_BINARY_DIR}"
            -P "${PROJECT_SOURCE_DIR}/cmake/gtest_suites_list.cmake"
    BYPRODUCTS "${out}"
    VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${out}")
endfunction()
