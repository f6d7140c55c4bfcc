# The program's bounds and its port, read from the one header that states
# them (src/connection_rules.hpp), for the manual page: each becomes a
# MARROWCASTER_* variable, a duration as a phrase ("45 seconds", "5 ms").
# A change to the header configures the build again.
set(bounds_header ${CMAKE_CURRENT_SOURCE_DIR}/src/connection_rules.hpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${bounds_header})
file(STRINGS ${bounds_header} bounds_lines REGEX "^constexpr std::u?int[0-9]+_t [a-z_]+ = [0-9']+;")
foreach(line IN LISTS bounds_lines)
  string(REGEX MATCH "([a-z_]+) = ([0-9']+);" matched "${line}")
  string(REPLACE "'" "" value "${CMAKE_MATCH_2}")
  set(bound_${CMAKE_MATCH_1} ${value})
endforeach()

# Sets var to the header's constant name; stops the configuration when the
# header has none.
function(header_constant var name)
  if(NOT DEFINED bound_${name})
    message(FATAL_ERROR "${bounds_header} states no ${name}")
  endif()
  set(${var} ${bound_${name}} PARENT_SCOPE)
endfunction()

# Sets var to a duration of ns nanoseconds as the manual page writes it:
# whole seconds ("45 seconds", and one in the singular), else whole
# milliseconds ("5 ms"); stops the configuration for any other.
function(duration_phrase var ns)
  math(EXPR seconds "${ns} / 1000000000")
  math(EXPR whole_seconds "${seconds} * 1000000000")
  math(EXPR milliseconds "${ns} / 1000000")
  math(EXPR whole_milliseconds "${milliseconds} * 1000000")
  if(seconds GREATER 0 AND ns EQUAL whole_seconds)
    if(seconds EQUAL 1)
      set(${var} "1 second" PARENT_SCOPE)
    else()
      set(${var} "${seconds} seconds" PARENT_SCOPE)
    endif()
  elseif(milliseconds GREATER 0 AND ns EQUAL whole_milliseconds)
    set(${var} "${milliseconds} ms" PARENT_SCOPE)
  else()
    message(FATAL_ERROR "${ns} ns is neither whole seconds nor whole milliseconds")
  endif()
endfunction()

header_constant(MARROWCASTER_PORT server_port)
foreach(bound silence_bound least_answer_window longest_backoff close_bound least_grace longest_look)
  header_constant(ns ${bound}_ns)
  string(TOUPPER ${bound} name)
  duration_phrase(MARROWCASTER_${name} ${ns})
endforeach()
# The give-up at its latest after the host's last answer: the silence, the
# kernel's longest gap between two attempts, and the least time an attempt
# is given for its answer.
math(EXPR ns "${bound_silence_bound_ns} + ${bound_longest_backoff_ns} + ${bound_least_answer_window_ns}")
duration_phrase(MARROWCASTER_WORST_GIVE_UP ${ns})

# The same for C (bench/fgets_loop.c): generated/marrowcaster_bounds.h, the
# port and each bound in microseconds as enumeration constants.
set(bounds_c "/* Written by CMake from src/connection_rules.hpp; edit that instead. */\n")
string(APPEND bounds_c "#ifndef MARROWCASTER_BOUNDS_H\n#define MARROWCASTER_BOUNDS_H\n")
string(APPEND bounds_c "enum {\n\tmarrowcaster_server_port = ${bound_server_port},\n")
foreach(bound silence_bound least_answer_window longest_backoff close_bound least_grace longest_look)
  math(EXPR us "${bound_${bound}_ns} / 1000")
  string(APPEND bounds_c "\tmarrowcaster_${bound}_us = ${us},\n")
endforeach()
string(APPEND bounds_c "};\n#endif\n")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/marrowcaster_bounds.h CONTENT "${bounds_c}" @ONLY)
