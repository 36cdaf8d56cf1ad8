# SPDX-License-Identifier: MIT
# Vardek programs without CMake: vardek-cc and vardek-c++ (gcc and g++ with
# a Vardek program's options, headers, runtime and linker script) and
# vardek.pc (the same flags for pkg-config), each twice: pointing into this
# build (bin/, lib/pkgconfig/) and, installed, into their own prefix. The
# runtime goes in as one archive linked whole, the way vardek_program links
# its objects.
add_library(vardek_runtime_archive STATIC $<TARGET_OBJECTS:vardek_runtime>)
set_target_properties(vardek_runtime_archive PROPERTIES OUTPUT_NAME vardek_runtime
  LINKER_LANGUAGE C ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

# vardek_wrapper_flags(OUT_PREFIX INCLUDES SCRIPT RUNTIME EXT ABI HEADER_MAP):
# the compile options of C (OUT_PREFIX_c) and C++ (OUT_PREFIX_cxx) and the
# link options (OUT_PREFIX_link) of a program whose headers are INCLUDES,
# named in its objects as the -ffile-prefix-map HEADER_MAP writes them, and
# whose linker script and archives are the other arguments.
function(vardek_wrapper_flags out includes script runtime ext abi header_map)
  set(common ${VARDEK_COMPILE_OPTIONS} ${VARDEK_PROGRAM_OPTIONS} -ffile-prefix-map=${header_map})
  foreach(dir ${includes})
    list(APPEND common -I${dir})
  endforeach()
  set(c ${common})
  foreach(dir ${_vardek_c_includes})
    list(APPEND c -isystem${dir})
  endforeach()
  # C++20, as the tree's own C++, unless a later -std says otherwise.
  set(cxx ${common} ${VARDEK_CXX_OPTIONS} -std=c++20)
  foreach(dir ${_vardek_cxx_includes})
    list(APPEND cxx -isystem${dir})
  endforeach()
  set(${out}_c ${c} PARENT_SCOPE)
  set(${out}_cxx ${cxx} PARENT_SCOPE)
  set(${out}_link ${VARDEK_LINK_OPTIONS} -Wl,-T,${script} -Wl,--whole-archive ${runtime}
      -Wl,--no-whole-archive ${ext} ${abi} PARENT_SCOPE)
endfunction()

# Each flag in double quotes: the installed wrappers expand $prefix in them.
function(vardek_shell_words out)
  list(TRANSFORM ARGN PREPEND "\"")
  list(TRANSFORM ARGN APPEND "\"")
  list(JOIN ARGN " " words)
  set(${out} "${words}" PARENT_SCOPE)
endfunction()

# vardek_write_wrappers(DIR PREFIX_LINE FLAGS_PREFIX C_DRIVER CXX_DRIVER):
# vardek-cc and vardek-c++ in DIR, running the two compiler drivers.
function(vardek_write_wrappers dir prefix_line flags c_driver cxx_driver)
  set(WRAPPER_PREFIX "${prefix_line}")
  vardek_shell_words(WRAPPER_LINK ${${flags}_link})
  foreach(form "vardek-cc;${c_driver};c;C" "vardek-c++;${cxx_driver};cxx;C++")
    list(GET form 0 WRAPPER_NAME)
    list(GET form 1 WRAPPER_DRIVER)
    list(GET form 2 lang)
    list(GET form 3 WRAPPER_LANGUAGE)
    vardek_shell_words(WRAPPER_COMPILE ${${flags}_${lang}})
    file(READ ${CMAKE_SOURCE_DIR}/cmake/vardek-cc.in template)
    string(CONFIGURE "${template}" script @ONLY)
    file(GENERATE OUTPUT ${dir}/${WRAPPER_NAME} CONTENT "${script}"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
  endforeach()
endfunction()

# vardek_write_pc(FILE PREFIX_LINE FLAGS_PREFIX): vardek.pc.
function(vardek_write_pc file prefix_line flags)
  set(PC_PREFIX "${prefix_line}")
  list(JOIN ${flags}_c " " PC_CFLAGS)
  list(JOIN ${flags}_cxx " " PC_CXXFLAGS)
  list(JOIN ${flags}_link " " PC_LIBS)
  file(READ ${CMAKE_SOURCE_DIR}/cmake/vardek.pc.in template)
  string(CONFIGURE "${template}" text @ONLY)
  file(GENERATE OUTPUT ${file} CONTENT "${text}")
endfunction()

# This build: absolute paths into the tree and the build.
vardek_wrapper_flags(tree
  "${CMAKE_SOURCE_DIR}/ext/include;${CMAKE_SOURCE_DIR}/lib/include;${CMAKE_SOURCE_DIR}/lib;${CMAKE_SOURCE_DIR}/lib/user"
  ${VARDEK_LINKER_SCRIPT} $<TARGET_FILE:vardek_runtime_archive> $<TARGET_FILE:vardek_ext>
  $<TARGET_FILE:vardek_abi> ${CMAKE_SOURCE_DIR}/=../)
vardek_write_wrappers(${CMAKE_BINARY_DIR}/bin "" tree ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
vardek_write_pc(${CMAKE_BINARY_DIR}/lib/pkgconfig/vardek.pc "" tree)

# Installed: paths below the prefix, which each file finds from where it lies,
# and the compilers the package depends on (as the toolchain file).
set(inc ${CMAKE_INSTALL_INCLUDEDIR})
set(lib ${CMAKE_INSTALL_LIBDIR}/vardek)
foreach(form shell pc)
  if(form STREQUAL "shell")
    set(p "$prefix")
  else()
    set(p "\${prefix}")
  endif()
  vardek_wrapper_flags(${form} "${p}/${inc}/vardek-ext;${p}/${inc}/vardek" ${p}/${lib}/program.ld
    ${p}/${lib}/libvardek_runtime.a ${p}/${lib}/libvardek_ext.a ${p}/${lib}/libvardek_abi.a
    ${p}/=)
endforeach()
vardek_write_wrappers(${CMAKE_BINARY_DIR}/install/bin
  "prefix=$(CDPATH= cd -- \"$(dirname -- \"$0\")/..\" && pwd)" shell gcc g++)
vardek_write_pc(${CMAKE_BINARY_DIR}/install/vardek.pc "prefix=\${pcfiledir}/../.." pc)

install(TARGETS vardek_runtime_archive ARCHIVE DESTINATION ${lib})
install(PROGRAMS ${CMAKE_BINARY_DIR}/install/bin/vardek-cc ${CMAKE_BINARY_DIR}/install/bin/vardek-c++
        DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/install/vardek.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
