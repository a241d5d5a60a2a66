cmake_minimum_required(VERSION 3.25)
# The Windows executable is one self-contained file: the DLLs it imports are
# all part of the system (no compiler runtime, no zlib1.dll, no
# libwinpthread-1.dll beside it).
execute_process(COMMAND "${OBJDUMP}" -p "${EXE}"
  RESULT_VARIABLE result OUTPUT_VARIABLE dump ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed: ${result}\n${err}")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "no imported DLL found in ${EXE}:\n${dump}")
endif()
set(system_dlls kernel32.dll msvcrt.dll ucrtbase.dll ntdll.dll advapi32.dll user32.dll)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" name)
  if(NOT name IN_LIST system_dlls AND NOT name MATCHES "^api-ms-win-[a-z0-9-]+\\.dll$")
    message(FATAL_ERROR "${EXE} imports ${dll}, which is not a system DLL")
  endif()
  message(STATUS "imports ${dll}")
endforeach()
