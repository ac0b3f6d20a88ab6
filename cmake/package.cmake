# Debian package: `cpack -G DEB` in the build directory writes
# morvalin_<version>_<arch>.deb, installing under /usr. The Windows build
# packs morvalin-<version>-win64.zip instead.
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME morvalin-${PROJECT_VERSION}-win64)
  # Unzipped in Downloads, it makes one folder rather than scattering files.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_NAME morvalin)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  include(CPack)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvalin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "morvalin maintainers <maintainers@morvalin.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Reads one Windows or OS/2 bitmap (1 to 32 bits per pixel, bit fields, RLE) and
writes it as a PNG file through libpng. Pictures of at most 256 distinct
pixel values become palette PNGs ordered by colour frequency.")
# The runtime dependencies (libpng, zlib, the C and C++ libraries) are read
# off the binary by dpkg-shlibdeps, so they always name what it links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_checks.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_verify.cmake)
include(CPack)
