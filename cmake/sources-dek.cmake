# The sources package, as the package manager's upload tool asks for:
# a zip of the source tree in a folder xq_soundfile/, with its .sha256 and
# objects list.  Its files: those git tracks in a checkout; in an unpacked
# sources package (no checkout), the list it was made with, which it
# carries as cmake/sources-files.txt; else the project's folders less
# anything a build or a run left there.
# Usage: cmake -DSOURCE=DIR -DSTAGE=DIR -DDEK=FILE.dek -DOBJECTS=objects.txt -P sources-dek.cmake
#        cmake -DSOURCE=DIR -DLIST=FILE -P sources-dek.cmake   (writes the list of files only)
cmake_policy(SET CMP0007 NEW)
set(xq_list_name cmake/sources-files.txt)
execute_process(COMMAND git -C "${SOURCE}" ls-files
  OUTPUT_VARIABLE xq_files RESULT_VARIABLE xq_git ERROR_QUIET)
if(xq_git EQUAL 0 AND xq_files)
  string(REPLACE "\n" ";" xq_files "${xq_files}")
elseif(EXISTS "${SOURCE}/${xq_list_name}")
  file(STRINGS "${SOURCE}/${xq_list_name}" xq_files)
else()
  file(GLOB_RECURSE xq_files RELATIVE "${SOURCE}"
    "${SOURCE}/src/*" "${SOURCE}/help/*" "${SOURCE}/abstractions/*" "${SOURCE}/examples/*.pd"
    "${SOURCE}/examples/*.wav" "${SOURCE}/demo/*" "${SOURCE}/cmake/*" "${SOURCE}/scripts/*"
    "${SOURCE}/tests/*" "${SOURCE}/bench/*" "${SOURCE}/fuzz/*" "${SOURCE}/.ci/*" "${SOURCE}/*.md")
  list(FILTER xq_files EXCLUDE REGEX "__pycache__|\\.pyc$|^examples/(level|preroll|punch)\\.wav$")
  list(APPEND xq_files CMakeLists.txt LICENSE .gitignore)
endif()
list(FILTER xq_files EXCLUDE REGEX "^$")
list(REMOVE_ITEM xq_files ${xq_list_name})
list(APPEND xq_files ${xq_list_name})
list(REMOVE_DUPLICATES xq_files)
list(SORT xq_files)
string(REPLACE ";" "\n" xq_listing "${xq_files}")

if(DEFINED LIST)
  file(WRITE "${LIST}" "${xq_listing}\n")
  return()
endif()

file(REMOVE_RECURSE "${STAGE}")
foreach(xq_file ${xq_files})
  if(EXISTS "${SOURCE}/${xq_file}" AND NOT IS_DIRECTORY "${SOURCE}/${xq_file}")
    get_filename_component(xq_dir "${STAGE}/xq_soundfile/${xq_file}" DIRECTORY)
    file(COPY "${SOURCE}/${xq_file}" DESTINATION "${xq_dir}")
  endif()
endforeach()
file(WRITE "${STAGE}/xq_soundfile/${xq_list_name}" "${xq_listing}\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${DEK}" --format=zip xq_soundfile
  WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE xq_zip)
if(NOT xq_zip EQUAL 0)
  message(FATAL_ERROR "cannot write ${DEK}")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/dek-files.cmake")
