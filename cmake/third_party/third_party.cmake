# libarchive and the compressors it reads with, from Debian's source packages (pinned in
# tools/debian-sources.txt, unpacked by tools/debian-sources.sh into third_party/sources/),
# cross-compiled once per target architecture into third_party/<arch>/ of the build folder and kept
# there: a rebuild of the project or a fresh configure of the same folder reuses them. zlib is the
# static library of Debian's libz-mingw-w64-dev. The result is the interface target zemu_libarchive.
# Only what a reader needs is built: static libraries, no programs (bsdtar.exe for the benchmark
# only on request, below), no tests, no crypto library (zip's AES and its key derivation use
# Windows' own CNG, bcrypt.dll, a system library: the member loads it on first use), no
# iconv (libarchive converts names with the Windows API), no threads of libarchive's own.
include(ExternalProject)

include(${CMAKE_CURRENT_LIST_DIR}/sources.cmake)
# The target architecture comes from the project's toolchain: i686 today, x86_64 for the 64-bit
# build, each with a folder of its own.
set(ZEMU_ARCH ${CMAKE_SYSTEM_PROCESSOR})
get_filename_component(compiler_name ${CMAKE_C_COMPILER} NAME)
string(REGEX REPLACE "-gcc(-posix|-win32)?$" "" ZEMU_TRIPLET ${compiler_name})
set(ZEMU_THIRD_PARTY_PREFIX ${ZEMU_THIRD_PARTY}/${ZEMU_ARCH})

# The pinned versions; the sources are fetched here when tools/setup.sh has not done it.
file(STRINGS ${CMAKE_SOURCE_DIR}/tools/debian-sources.txt pins REGEX "^[a-z]")
set(ZEMU_THIRD_PARTY_VERSIONS "")
foreach(pin ${pins})
  string(REGEX REPLACE " +" ";" pin "${pin}")
  list(GET pin 0 package)
  list(GET pin 1 version)
  set(stamp ${ZEMU_THIRD_PARTY_SOURCES}/${package}/.debian-version)
  set(have "")
  if(EXISTS ${stamp})
    file(STRINGS ${stamp} have LIMIT_COUNT 1)
  endif()
  if(NOT have STREQUAL version)
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/tools/debian-sources.sh ${ZEMU_THIRD_PARTY}
                    RESULT_VARIABLE fetched)
    if(NOT fetched EQUAL 0)
      message(FATAL_ERROR "Debian source package ${package} ${version} is missing: "
                          "run tools/setup.sh (it runs tools/debian-sources.sh)")
    endif()
  endif()
  string(APPEND ZEMU_THIRD_PARTY_VERSIONS "${package}=${version},")
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake.in
               ${ZEMU_THIRD_PARTY_PREFIX}/toolchain.cmake @ONLY)
file(MAKE_DIRECTORY ${ZEMU_THIRD_PARTY_PREFIX}/include ${ZEMU_THIRD_PARTY_PREFIX}/lib)

if(NOT ZEMU_ZLIB_STATIC OR NOT ZEMU_ZLIB_INCLUDE)
  message(FATAL_ERROR "zlib for mingw-w64 is missing: run tools/setup.sh (libz-mingw-w64-dev)")
endif()

set(src ${ZEMU_THIRD_PARTY_SOURCES})
set(prefix ${ZEMU_THIRD_PARTY_PREFIX})
set(lib ${prefix}/lib)
# ZEMU_SOURCE_VERSIONS changes the configure command when a pin changes, so the library is
# configured and built again from the new sources.
set(common_args
  -DCMAKE_TOOLCHAIN_FILE=${prefix}/toolchain.cmake
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX=${prefix}
  -DCMAKE_INSTALL_LIBDIR=lib
  -DBUILD_SHARED_LIBS=OFF
  -DBUILD_TESTING=OFF
  "-DZEMU_SOURCE_VERSIONS=${ZEMU_THIRD_PARTY_VERSIONS}")
# A custom build command gets no share of make's job server: it is given the machine's cores.
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
set(quiet LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)

ExternalProject_Add(third_party_bzip2
  SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/bzip2
  PREFIX ${prefix}/work/bzip2
  CMAKE_ARGS ${common_args} -DBZIP2_SOURCE_DIR=${src}/bzip2
  BUILD_BYPRODUCTS ${lib}/libbz2.a
  ${quiet})

# liblzma only, with Windows threads (the xz program and its tools are not built).
ExternalProject_Add(third_party_xz
  SOURCE_DIR ${src}/xz-utils
  PREFIX ${prefix}/work/xz
  CMAKE_ARGS ${common_args}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target liblzma --parallel ${cores}
  INSTALL_COMMAND ${CMAKE_COMMAND} --install <BINARY_DIR> --component liblzma_Development
  BUILD_BYPRODUCTS ${lib}/liblzma.a
  ${quiet})

ExternalProject_Add(third_party_zstd
  SOURCE_DIR ${src}/libzstd
  SOURCE_SUBDIR build/cmake
  PREFIX ${prefix}/work/zstd
  CMAKE_ARGS ${common_args} -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_SHARED=OFF
    -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF
    -DZSTD_LEGACY_SUPPORT=OFF
  BUILD_BYPRODUCTS ${lib}/libzstd.a
  ${quiet})

ExternalProject_Add(third_party_lz4
  SOURCE_DIR ${src}/lz4
  SOURCE_SUBDIR build/cmake
  PREFIX ${prefix}/work/lz4
  CMAKE_ARGS ${common_args} -DLZ4_BUILD_CLI=OFF -DLZ4_BUILD_LEGACY_LZ4C=OFF
    -DBUILD_STATIC_LIBS=ON
  BUILD_BYPRODUCTS ${lib}/liblz4.a
  ${quiet})

# libarchive is built from a copy of Debian's tree with the project's patches applied
# (cmake/third_party/patches/libarchive-*.patch, in name order; each says where it comes from and
# why), one copy per architecture, so the unpacked source package stays as dpkg-source made it. A
# new pin or a changed patch makes a fresh copy, and the patches' hash in the configure command
# builds libarchive again.
find_program(ZEMU_PATCH patch REQUIRED)
file(GLOB libarchive_patches CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_LIST_DIR}/patches/libarchive-*.patch)
list(SORT libarchive_patches)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${libarchive_patches})
set(patch_id "${ZEMU_THIRD_PARTY_VERSIONS}")
foreach(patch ${libarchive_patches})
  file(SHA256 ${patch} hash)
  string(APPEND patch_id ",${hash}")
endforeach()
string(SHA256 patch_id "${patch_id}")
set(libarchive_src ${prefix}/libarchive-patched)
set(have "")
if(EXISTS ${libarchive_src}/.zemu-patches)
  file(STRINGS ${libarchive_src}/.zemu-patches have LIMIT_COUNT 1)
endif()
if(NOT have STREQUAL patch_id)
  file(REMOVE_RECURSE ${libarchive_src})
  file(COPY ${src}/libarchive/ DESTINATION ${libarchive_src})
  foreach(patch ${libarchive_patches})
    execute_process(COMMAND ${ZEMU_PATCH} -p1 --batch --forward --quiet -i ${patch}
                    WORKING_DIRECTORY ${libarchive_src} RESULT_VARIABLE patched)
    if(NOT patched EQUAL 0)
      message(FATAL_ERROR "${patch} does not apply to Debian's libarchive in ${src}/libarchive")
    endif()
  endforeach()
  file(WRITE ${libarchive_src}/.zemu-patches "${patch_id}\n")
endif()

# libarchive's static library and its two headers. pthread.h exists in mingw-w64's headers but a
# plug-in must not use winpthreads, so libarchive is told it is absent. Its check whether zlib
# needs ZLIB_WINAPI runs a program, which a cross build cannot (CMake 3.25 crashes trying for
# x86_64): the answer for Debian's mingw zlib, no, is given.
ExternalProject_Add(third_party_libarchive
  SOURCE_DIR ${libarchive_src}
  PREFIX ${prefix}/work/libarchive-patched
  DEPENDS third_party_bzip2 third_party_xz third_party_zstd third_party_lz4
  CMAKE_ARGS ${common_args} -DZEMU_PATCHES=${patch_id}
    -DCMAKE_C_FLAGS=-DBZ_EXPORT
    -DZLIB_INCLUDE_DIR=${ZEMU_ZLIB_INCLUDE} -DZLIB_LIBRARY=${ZEMU_ZLIB_STATIC}
    -DZLIB_WINAPI:INTERNAL= -DZLIB_WINAPI_WITH_LIB:INTERNAL=${ZEMU_ZLIB_STATIC}
    -DHAVE_PTHREAD_H=0
    -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=ON
    -UHAVE_BCRYPT_H  # looked for again: a tree configured before the header's name was mended
    -DENABLE_LIBB2=OFF -DENABLE_LZO=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF
    -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF -DPOSIX_REGEX_LIB=NONE -DENABLE_ICONV=OFF -DENABLE_ACL=OFF
    -DENABLE_XATTR=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF
    -DENABLE_WERROR=OFF -DENABLE_INSTALL=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target archive_static --parallel ${cores}
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy <BINARY_DIR>/libarchive/libarchive_static.a
      ${lib}/libarchive_static.a
    COMMAND ${CMAKE_COMMAND} -E copy <SOURCE_DIR>/libarchive/archive.h
      <SOURCE_DIR>/libarchive/archive_entry.h ${prefix}/include/
  BUILD_BYPRODUCTS ${lib}/libarchive_static.a
  ${quiet})

# bsdtar.exe, libarchive's own program, for the archive benchmark (bench/peer_bench.py): compiled
# from the same patched tree with the config.h of the library's build and linked against the same
# static libraries as ARC00AM, so the two read archives with the very same code. Built only on
# request (bench/run.sh builds it with the benchmarks) into bench/ of the build tree. The flags are
# libarchive's own for mingw (its CMakeLists adds __USE_MINGW_ANSI_STDIO); its warnings are
# libarchive's business, not the project's.
set(libarchive_build ${prefix}/work/libarchive-patched/src/third_party_libarchive-build)
add_executable(zemu_bsdtar EXCLUDE_FROM_ALL
  ${libarchive_src}/tar/bsdtar.c ${libarchive_src}/tar/cmdline.c
  ${libarchive_src}/tar/creation_set.c ${libarchive_src}/tar/read.c ${libarchive_src}/tar/subst.c
  ${libarchive_src}/tar/util.c ${libarchive_src}/tar/write.c ${libarchive_src}/tar/bsdtar_windows.c
  ${libarchive_src}/libarchive_fe/err.c ${libarchive_src}/libarchive_fe/line_reader.c
  ${libarchive_src}/libarchive_fe/passphrase.c)
add_dependencies(zemu_bsdtar third_party_libarchive)
target_include_directories(zemu_bsdtar PRIVATE ${libarchive_build} ${libarchive_src}/libarchive
  ${libarchive_src}/libarchive_fe)
target_compile_definitions(zemu_bsdtar PRIVATE HAVE_CONFIG_H LIBARCHIVE_STATIC __USE_MINGW_ANSI_STDIO)
target_compile_options(zemu_bsdtar PRIVATE -w)
target_link_libraries(zemu_bsdtar PRIVATE
  ${lib}/libarchive_static.a ${lib}/liblzma.a ${lib}/libzstd.a ${lib}/liblz4.a ${lib}/libbz2.a
  ${ZEMU_ZLIB_STATIC} bcrypt)
set_target_properties(zemu_bsdtar PROPERTIES OUTPUT_NAME bsdtar
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

# What a member links: libarchive first, then what it calls.
add_library(zemu_libarchive INTERFACE)
add_dependencies(zemu_libarchive third_party_libarchive)
target_include_directories(zemu_libarchive INTERFACE ${prefix}/include)
target_compile_definitions(zemu_libarchive INTERFACE LIBARCHIVE_STATIC)
# libarchive's CNG calls are not linked to bcrypt.dll's import library: the member takes them
# from bcrypt.dll on first use (tools/members/arc/arc_bcrypt.cpp).
target_link_libraries(zemu_libarchive INTERFACE
  ${lib}/libarchive_static.a ${lib}/liblzma.a ${lib}/libzstd.a ${lib}/liblz4.a ${lib}/libbz2.a
  ${ZEMU_ZLIB_STATIC})
