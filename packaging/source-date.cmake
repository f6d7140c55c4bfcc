# Read by cpack before it builds a package: unless SOURCE_DATE_EPOCH is set
# already, sets it to the time of the last commit, so that the times in the
# package come from the source and not from the clock.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct
    WORKING_DIRECTORY "${CPACK_MARROWCASTER_SOURCE_DIR}"
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT epoch)
    message(FATAL_ERROR "cpack: not a git checkout; set SOURCE_DATE_EPOCH")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
