# Removes what `cmake --install` put in place from this build tree, as its
# install_manifest.txt lists it: cmake --build BUILD --target uninstall.
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing was installed from this build tree (no ${MANIFEST})")
endif()
file(STRINGS "${MANIFEST}" installed)
foreach(path IN LISTS installed)
  if(EXISTS "$ENV{DESTDIR}${path}" OR IS_SYMLINK "$ENV{DESTDIR}${path}")
    message(STATUS "Removing $ENV{DESTDIR}${path}")
    file(REMOVE "$ENV{DESTDIR}${path}")
  endif()
endforeach()
# The directory that holds only this program's files goes too, once empty;
# the shared ones that the install may have made (share/man/man1,
# share/bash-completion/completions) stay, as other programs use them.
foreach(path IN LISTS installed)
  get_filename_component(directory "$ENV{DESTDIR}${path}" DIRECTORY)
  get_filename_component(name "${directory}" NAME)
  if(name STREQUAL "marrowcaster" AND IS_DIRECTORY "${directory}")
    file(GLOB left "${directory}/*")
    if(NOT left)
      message(STATUS "Removing ${directory}")
      file(REMOVE_RECURSE "${directory}")
    endif()
  endif()
endforeach()
