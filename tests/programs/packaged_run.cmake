# Makes the Debian package of the CPU device, unpacks it into PREFIX and runs KERNEL and
# STATIC_KERNEL (the same program with the static runtime) with the packaged launcher: the
# package must carry run-on-cpu and the libraries it finds, and no more.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND cpack --config "${BUILD_DIR}/CPackConfig.cmake" -B "${PREFIX}/out"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed with ${status}\n${out}\n${err}")
endif()
file(GLOB packages "${PREFIX}/out/cpu-device_*.deb")
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one cpu-device package, found: ${packages}")
endif()
execute_process(COMMAND dpkg-deb --field ${packages} Package Depends
                OUTPUT_VARIABLE fields RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT fields MATCHES "Package: cpu-device" OR NOT fields MATCHES "libzstd1")
  message(FATAL_ERROR "package fields: ${fields}")
endif()
execute_process(COMMAND dpkg-deb -x ${packages} "${PREFIX}/root" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -x failed with ${status}")
endif()
foreach(file IN ITEMS usr/bin/run-on-cpu usr/lib/cpu-device/libcudart.so.13
                      usr/lib/cpu-device/libcudart.so.12 usr/lib/cpu-device/libcuda.so.1
                      usr/lib/cpu-device/libcpu-device-static-runtime.so)
  if(NOT EXISTS "${PREFIX}/root/${file}")
    message(FATAL_ERROR "the package lacks ${file}")
  endif()
endforeach()
if(EXISTS "${PREFIX}/root/usr/bin/kernel")
  message(FATAL_ERROR "the package carries the kernel test program")
endif()
file(READ "${EXPECTED}" expected)
foreach(program IN ITEMS "${KERNEL}" "${STATIC_KERNEL}")
  execute_process(COMMAND "${PREFIX}/root/usr/bin/run-on-cpu" "${program}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out STREQUAL expected)
    message(FATAL_ERROR "packaged run of ${program}: status ${status}\n${out}\n${err}")
  endif()
endforeach()
