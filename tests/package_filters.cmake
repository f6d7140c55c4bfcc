# cmake -DBINARY=TESTS -DPATTERNS=A:B:... -P tests/package_filters.cmake
# Fails unless each of the GoogleTest filter's patterns names at least one
# test of the binary TESTS, so that a check made of the patterns cannot
# pass by running nothing.
string(REGEX REPLACE "^:" "" patterns "${PATTERNS}")
string(REPLACE ":" ";" patterns "${patterns}")
if(NOT patterns)
  message(FATAL_ERROR "package_filters: no patterns given")
endif()
set(missing "")
foreach(pattern IN LISTS patterns)
  execute_process(COMMAND "${BINARY}" --gtest_list_tests "--gtest_filter=${pattern}"
    OUTPUT_VARIABLE listed RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "package_filters: ${BINARY} --gtest_list_tests failed: ${failed}")
  endif()
  # A test is listed on a line of its own, indented under its suite.
  if(NOT listed MATCHES "\n  [A-Za-z]")
    list(APPEND missing "${pattern}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "package_filters: no test is called ${missing}")
endif()
list(LENGTH patterns count)
message(STATUS "package_filters: each of the ${count} patterns names a test")
