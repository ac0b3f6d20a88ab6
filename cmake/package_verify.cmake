# Run by cpack after it wrote the packages: each must name its dependencies.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.deb$")
    execute_process(COMMAND dpkg-deb -f "${package}" Depends
                    OUTPUT_VARIABLE depends RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0 OR NOT depends MATCHES "libpng")
      file(REMOVE "${package}")
      message(FATAL_ERROR "${package} names no dependency on libpng (Depends: '${depends}'); removed")
    endif()
  endif()
endforeach()
