# Each conversion kernel file is built for its own instruction set; the
# library picks among them at run time, so the rest of the code assumes
# only the baseline processor (x86-64 SSE2, ARMv6 with VFP).  The NEON file
# keeps the build's architecture (ARMv6 included) and only adds NEON.
# srcdir: the folder of the kernel files (src/convert).
function(xq_conversion_flags srcdir)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set_property(SOURCE ${srcdir}/xq_convert_sse41.cpp APPEND PROPERTY COMPILE_OPTIONS -msse4.1)
    set_property(SOURCE ${srcdir}/xq_convert_avx2.cpp APPEND PROPERTY COMPILE_OPTIONS -mavx2)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set_property(SOURCE ${srcdir}/xq_convert_neon.cpp APPEND PROPERTY COMPILE_OPTIONS -mfpu=neon)
  endif()
endfunction()
