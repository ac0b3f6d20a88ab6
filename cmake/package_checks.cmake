# Run by cpack. A package whose dependencies cannot be read off the binary
# would install on a machine without libpng and then fail to start, so
# packaging stops instead.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(MORVALIN_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(MORVALIN_FILE_UTILITY file)
  if(NOT MORVALIN_DPKG_SHLIBDEPS OR NOT MORVALIN_FILE_UTILITY)
    message(FATAL_ERROR "the package's dependencies cannot be determined: install "
                        "dpkg-dev and file (scripts/setup.sh does) and run cpack again")
  endif()
endif()
