# The Pd package: `cmake --install BUILD` lays out a folder xq_soundfile/
# (the library binary, help, meta, overview and example patches, the
# abstractions with their helps, README, LICENSE)
# under CMAKE_INSTALL_PREFIX, by default the user's Pd externals folder,
# where [declare -lib xq_soundfile] finds it without any -path.
# `cmake --build BUILD --target package` makes archives of that folder:
# a .dek for Pd's package manager (a zip named as it expects) and a .tar.gz.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND DEFINED ENV{HOME})
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local/lib/pd/extra" CACHE PATH
      "Folder that receives the xq_soundfile package folder" FORCE)
endif()

# Pd 0.53 looks for an architecture-specific extension before .pd_linux;
# naming the binary after its architecture lets the amd64 and the ARM
# binaries share one package folder.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" xq_cpu)
if(xq_cpu MATCHES "^(x86_64|amd64)$")
  set(xq_ext_default l_amd64)
  set(xq_dek_cpu amd64)
elseif(xq_cpu MATCHES "^(i.86|x86)$")
  set(xq_ext_default l_i386)
  set(xq_dek_cpu i386)
elseif(xq_cpu MATCHES "^(aarch64|arm64)$")
  set(xq_ext_default l_arm64)
  set(xq_dek_cpu arm64)
elseif(xq_cpu MATCHES "^arm")
  set(xq_ext_default l_arm)
  if(XQ_ARM_ARCH STREQUAL "armv6")
    set(xq_dek_cpu armv6)
  else()
    set(xq_dek_cpu armv7)
  endif()
else()
  set(xq_ext_default pd_linux)
  set(xq_dek_cpu ${xq_cpu})
endif()
set(XQ_PD_EXTENSION ${xq_ext_default} CACHE STRING
    "File extension of the installed library binary (l_amd64, l_arm, pd_linux, ...)")

set(XQ_PACKAGE_DIR xq_soundfile)

# The meta patch carries the project's version.
set(xq_meta_src ${CMAKE_SOURCE_DIR}/help/xq_soundfile-meta.pd)
set(xq_meta_out ${CMAKE_BINARY_DIR}/package/xq_soundfile-meta.pd)
if(EXISTS ${xq_meta_src})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${xq_meta_src})
  file(READ ${xq_meta_src} xq_meta)
  string(REGEX REPLACE "VERSION [^;]*;" "VERSION ${PROJECT_VERSION};" xq_meta "${xq_meta}")
  file(WRITE ${xq_meta_out} "${xq_meta}")
  install(FILES ${xq_meta_out} DESTINATION ${XQ_PACKAGE_DIR})
endif()

install(FILES $<TARGET_FILE:xq_soundfile>
        DESTINATION ${XQ_PACKAGE_DIR}
        RENAME xq_soundfile.${XQ_PD_EXTENSION})
# An installed binary carries no debug information (the build folder's
# one keeps it).
if(CMAKE_STRIP)
  install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${XQ_PACKAGE_DIR}/xq_soundfile.${XQ_PD_EXTENSION}\"
    RESULT_VARIABLE xq_strip_result)
if(NOT xq_strip_result EQUAL 0)
  message(FATAL_ERROR \"cannot strip the installed xq_soundfile.${XQ_PD_EXTENSION}\")
endif()")
endif()

# Pd looks for NAME-help.pd beside the binary that defined the class: the
# help patches and their sound sit next to the build folder's binary too,
# so that `pd -path BUILD` finds them.
# The abstractions ([xq_ftc_seconds], [xq_ftc_show], [xq_output~]) and
# their helps sit beside the binary as well: a patch that loads the library
# from that folder finds them there.
file(GLOB xq_help_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/help/*-help.pd
     ${CMAKE_SOURCE_DIR}/help/*.wav)
file(GLOB xq_abstraction_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/abstractions/*.pd)
set(xq_help_copies)
foreach(xq_file ${xq_help_files} ${xq_abstraction_files})
  get_filename_component(xq_name ${xq_file} NAME)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${xq_name}
    COMMAND ${CMAKE_COMMAND} -E copy ${xq_file} ${CMAKE_BINARY_DIR}/${xq_name}
    DEPENDS ${xq_file} VERBATIM)
  list(APPEND xq_help_copies ${CMAKE_BINARY_DIR}/${xq_name})
endforeach()
add_custom_target(xq_help ALL DEPENDS ${xq_help_copies})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/help/
        DESTINATION ${XQ_PACKAGE_DIR}
        FILES_MATCHING PATTERN "*.pd" PATTERN "*.wav" PATTERN "*.txt"
        PATTERN "xq_soundfile-meta.pd" EXCLUDE)
install(FILES ${xq_abstraction_files} DESTINATION ${XQ_PACKAGE_DIR})
# Only the examples' patches and the sounds they play ship: the examples
# record into the system's temporary folder, never into the package.
file(GLOB xq_examples CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*.pd
     ${CMAKE_SOURCE_DIR}/examples/*.wav)
install(FILES ${xq_examples} DESTINATION ${XQ_PACKAGE_DIR}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
        DESTINATION ${XQ_PACKAGE_DIR})

# The package manager's objects list: each object with the DESCRIPTION
# from the META subpatch of its help patch (the classes and the
# abstractions; the library's overview patch describes no object).
set(xq_objects_list ${CMAKE_BINARY_DIR}/package/objects.txt)
set(xq_objects "")
foreach(xq_file ${xq_help_files} ${xq_abstraction_files})
  get_filename_component(xq_name ${xq_file} NAME)
  file(STRINGS ${xq_file} xq_line REGEX "^#X text [0-9]+ [0-9]+ DESCRIPTION ")
  if(xq_name MATCHES "^(.*)-help\\.pd$" AND xq_line)
    set(xq_object ${CMAKE_MATCH_1})
    string(REGEX REPLACE "^#X text [0-9]+ [0-9]+ DESCRIPTION (.*)$" "\\1" xq_line "${xq_line}")
    string(REGEX REPLACE "[\\;]+$" "" xq_line "${xq_line}")
    string(REGEX REPLACE ", f [0-9]+$" "" xq_line "${xq_line}")
    string(REPLACE " \\," "," xq_line "${xq_line}")
    string(APPEND xq_objects "${xq_object}\t${xq_line}\n")
  endif()
endforeach()
file(WRITE ${xq_objects_list} "${xq_objects}")

# Archives, one per build: xq_soundfile[v0.1.0](Linux-amd64-32).dek holds
# the folder as Pd's package manager installs it; the .tar.gz is the same
# folder for unpacking by hand.  The "32" is Pd's float size.
set(xq_stage ${CMAKE_BINARY_DIR}/package/stage)
set(xq_dek "xq_soundfile[v${PROJECT_VERSION}](Linux-${xq_dek_cpu}-32).dek")
set(xq_tgz "xq_soundfile-${PROJECT_VERSION}-Linux-${xq_dek_cpu}.tar.gz")
set(xq_sources_dek "xq_soundfile[v${PROJECT_VERSION}](Sources).dek")
add_custom_target(package
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${xq_stage}
  COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${xq_stage} --strip
  COMMAND ${CMAKE_COMMAND} -E chdir ${xq_stage}
          ${CMAKE_COMMAND} -E tar cf ${CMAKE_BINARY_DIR}/${xq_dek} --format=zip ${XQ_PACKAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -E chdir ${xq_stage}
          ${CMAKE_COMMAND} -E tar czf ${CMAKE_BINARY_DIR}/${xq_tgz} ${XQ_PACKAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -DDEK=${CMAKE_BINARY_DIR}/${xq_dek} -DOBJECTS=${xq_objects_list}
          -P ${CMAKE_SOURCE_DIR}/cmake/dek-files.cmake
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR} -DSTAGE=${xq_stage}/sources
          -DDEK=${CMAKE_BINARY_DIR}/${xq_sources_dek} -DOBJECTS=${xq_objects_list}
          -P ${CMAKE_SOURCE_DIR}/cmake/sources-dek.cmake
  COMMAND ${CMAKE_COMMAND} -E echo "Pd package: ${CMAKE_BINARY_DIR}/${xq_dek}"
  COMMAND ${CMAKE_COMMAND} -E echo "Pd package: ${CMAKE_BINARY_DIR}/${xq_tgz}"
  COMMAND ${CMAKE_COMMAND} -E echo "Sources: ${CMAKE_BINARY_DIR}/${xq_sources_dek}"
  DEPENDS xq_soundfile
  VERBATIM)
