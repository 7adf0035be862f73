# What differs between the 32-bit and the 64-bit build, for every CMakeLists.txt of the project.
# A 32-bit host loads "*.SPI" plug-ins, a 64-bit host "*.SPH" ones built for x86_64; the sources are
# the same. The .def files are written for 32-bit, where a stdcall export is named after its
# decorated symbol (IsSupported = IsSupported@8); x64 has one calling convention and no decoration.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ZEMU_64BIT ON)
  set(ZEMU_PLUGIN_SUFFIX ".SPH")
  set(ZEMU_TEST_PREFIX "x64.")  # both trees' tests run in one ctest run
else()
  set(ZEMU_64BIT OFF)
  set(ZEMU_PLUGIN_SUFFIX ".SPI")
  set(ZEMU_TEST_PREFIX "")
endif()
string(TOLOWER ${ZEMU_PLUGIN_SUFFIX} ZEMU_PLUGIN_SUFFIX_LOWER)

# Sets out to the .def file to link for this build: def itself on 32-bit; on 64-bit a copy in the
# current binary folder with the decorations dropped and the LIBRARY name's .SPI (.spi) made .SPH (.sph).
function(zemu_arch_def out def)
  get_filename_component(def ${def} ABSOLUTE)
  if(NOT ZEMU_64BIT)
    set(${out} ${def} PARENT_SCOPE)
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  file(READ ${def} text)
  string(REGEX REPLACE "([A-Za-z_][A-Za-z0-9_]*)[ \t]*=[ \t]*[A-Za-z_][A-Za-z0-9_]*@[0-9]+" "\\1"
    text "${text}")
  string(REGEX REPLACE "(LIBRARY[ \t]+\"?[^ \t\r\n\".]+\\.)SPI" "\\1SPH" text "${text}")
  string(REGEX REPLACE "(LIBRARY[ \t]+\"?[^ \t\r\n\".]+\\.)spi" "\\1sph" text "${text}")
  get_filename_component(name ${def} NAME)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/x64-def/${name})
  file(CONFIGURE OUTPUT ${copy} CONTENT "${text}" @ONLY)
  set(${out} ${copy} PARENT_SCOPE)
endfunction()
