# The sources package, as the package manager's upload tool asks for:
# a zip of the source tree in a folder xq_soundfile/, with its .sha256 and
# objects list.  Takes the files git tracks, or without git the project's
# folders less anything a build or a run left there.
# Usage: cmake -DSOURCE=DIR -DSTAGE=DIR -DDEK=FILE.dek -DOBJECTS=objects.txt -P sources-dek.cmake
execute_process(COMMAND git -C "${SOURCE}" ls-files
  OUTPUT_VARIABLE xq_files RESULT_VARIABLE xq_git ERROR_QUIET)
if(xq_git EQUAL 0 AND xq_files)
  string(REPLACE "\n" ";" xq_files "${xq_files}")
else()
  file(GLOB_RECURSE xq_files RELATIVE "${SOURCE}"
    "${SOURCE}/src/*" "${SOURCE}/help/*" "${SOURCE}/examples/*.pd" "${SOURCE}/demo/*"
    "${SOURCE}/cmake/*" "${SOURCE}/scripts/*" "${SOURCE}/tests/*" "${SOURCE}/bench/*"
    "${SOURCE}/fuzz/*" "${SOURCE}/.ci/*")
  list(FILTER xq_files EXCLUDE REGEX "__pycache__")
  list(APPEND xq_files CMakeLists.txt README.md LICENSE BENCHMARKS.md examples/beat.wav)
endif()
file(REMOVE_RECURSE "${STAGE}")
foreach(xq_file ${xq_files})
  if(xq_file AND EXISTS "${SOURCE}/${xq_file}")
    get_filename_component(xq_dir "${STAGE}/xq_soundfile/${xq_file}" DIRECTORY)
    file(COPY "${SOURCE}/${xq_file}" DESTINATION "${xq_dir}")
  endif()
endforeach()
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${DEK}" --format=zip xq_soundfile
  WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE xq_zip)
if(NOT xq_zip EQUAL 0)
  message(FATAL_ERROR "cannot write ${DEK}")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/dek-files.cmake")
