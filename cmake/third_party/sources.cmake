# Where the build finds the Debian source packages of tools/debian-sources.txt: third_party/ of
# the build folder, except that the 64-bit tree, which lies inside the 32-bit one (build/x64),
# compiles the sources fetched there. Sets ZEMU_THIRD_PARTY and ZEMU_THIRD_PARTY_SOURCES.
set(ZEMU_THIRD_PARTY ${CMAKE_BINARY_DIR}/third_party)
get_filename_component(zemu_outer_third_party ${CMAKE_BINARY_DIR}/../third_party ABSOLUTE)
if(ZEMU_64BIT AND EXISTS ${zemu_outer_third_party}/sources/libarchive/.debian-version)
  set(ZEMU_THIRD_PARTY ${zemu_outer_third_party})
endif()
set(ZEMU_THIRD_PARTY_SOURCES ${ZEMU_THIRD_PARTY}/sources)
