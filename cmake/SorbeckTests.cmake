# gtest_discover_tests flattens a list given in PROPERTIES, so a test cannot get two
# labels ("unit;asan") that way with CMake 3.25. This registers the tests with all the
# labels by setting them after discovery, from the discovered test list.
#   sorbeck_gtest(<target> <label>...)
function(sorbeck_gtest target)
  set(labels ${ARGN})
  gtest_discover_tests(${target} TEST_LIST ${target}_TESTS)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${script}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
